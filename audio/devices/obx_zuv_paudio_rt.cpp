/*
 * Starts PortAudio, copies the devices of the permitted host APIs into an input and an output
 * list, and answers name lookups from those copies. The constructor fills both lists and
 * BuildDeviceLists can refill them; lookups read only the stored records, so an index they return
 * is as current as the last build. The destructor clears the lists and balances the
 * initialisation.
 */
#include "audio/devices/obx_zuv_paudio_rt.h"

#include <mutex>

#include "audio/devices/obx_pa_backend.h"
#include "audio/devices/obx_portaudio.h"
#include "audio/devices/obx_stderr_redirect.h"
#include "foundation/base/obx_exception.h"
#include "foundation/text/obx_strutils.h"
#include "foundation/text/obx_types.h"
#include "radio/names/obx_zuv_ifc_line_names.h"

namespace {

const char* const kAllowedHostApis[] = {"OSS", "ALSA"};

// PortAudio counts its initialisations in a plain integer: two instances
// starting or ending in two threads at once must take turns.
std::mutex& LibraryLock() {
  // A function-local static is constructed on first use, so the mutex is ready even for an
  // instance created during static initialisation.
  static std::mutex m;
  return m;
}

bool AllowedHostApi(const char* name) {
  if (name == nullptr) return false;
  for (const char* allowed : kAllowedHostApis) {
    if (std::string(name) == allowed) return true;
  }
  return false;
}

std::u16string Decode(const char* utf8) {
  return utf8 != nullptr ? Utf8DecodeU(utf8) : std::u16string();
}

// The input device's first trimming: only characters below 33.
std::u16string TrimControls(const std::u16string& s) {
  // The two ends close in without crossing, so a name made only of such characters gives an empty
  // string. A plain space (32) goes, a no-break space (160) stays.
  size_t b = 0, e = s.size();
  while (b < e && s[b] < 33) ++b;
  while (e > b && s[e - 1] < 33) --e;
  return s.substr(b, e - b);
}

int32_t Find(const std::vector<TZUVAudioDevice>& list, const std::u16string& name,
             TZUVDeviceLookup how) {
  // The key is normalised once, before the scan. Exact and trimmed lookups both take the name
  // unchanged and differ only in the field they compare.
  std::u16string key;
  switch (how) {
    case dl_Collapsed: key = CollapseSpacesU(name); break;
    case dl_CollapsedTrimmed: key = CollapseSpacesU(TrimU(name)); break;
    // "ALSA:card  hw" becomes "ALSA:card - hw". FullName may repeat within a list, in which case
    // the first record wins.
    case dl_Replaced: key = ReplaceSubstrU(name, u"  ", u" - ", rfReplaceAll); break;
    default: key = name; break;
  }
  for (const TZUVAudioDevice& d : list) {
    bool match = false;
    switch (how) {
      case dl_Exact: match = d.ListedName == key; break;
      case dl_Trimmed: match = d.FullTrimmedName == key; break;
      case dl_Collapsed: match = CollapseSpacesU(d.ListedName) == key; break;
      case dl_CollapsedTrimmed: match = CollapseSpacesU(d.FullTrimmedName) == key; break;
      case dl_Replaced: match = d.FullName == key; break;
    }
    if (match) return d.DeviceIndex;
  }
  return -1;
}

int32_t Resolve(const std::vector<TZUVAudioDevice>& list, const std::u16string& name,
                const std::u16string& trimmed) {
  // Stricter comparisons come first, so a looser one counts only when no record met those before
  // it. Testing for a negative result keeps device index 0 a valid hit.
  int32_t i = Find(list, name, dl_Exact);
  if (i < 0) i = Find(list, trimmed, dl_Trimmed);
  if (i < 0) i = Find(list, name, dl_Collapsed);
  // Find applies TrimU to this name as well, so blanks that TrimControls left on an input name are
  // removed here.
  if (i < 0) i = Find(list, trimmed, dl_CollapsedTrimmed);
  if (i < 0) i = Find(list, name, dl_Replaced);
  return i;
}

void MakeUnique(std::vector<TZUVAudioDevice>& list) {
  std::vector<std::u16string> names;
  names.reserve(list.size());
  for (const TZUVAudioDevice& d : list) names.push_back(d.FullName);
  const std::vector<std::u16string> unique = MakeLineNamesUnique(names);
  // Names are assigned back by position, so MakeLineNamesUnique has to return one name per entry
  // in the same order.
  for (size_t i = 0; i < list.size(); ++i) list[i].ListedName = unique[i];
}

std::vector<std::u16string> Names(const std::vector<TZUVAudioDevice>& list) {
  std::vector<std::u16string> names;
  names.reserve(list.size());
  for (const TZUVAudioDevice& d : list) names.push_back(d.ListedName);
  return names;
}

}  // namespace

TZUVAudioRT::TZUVAudioRT(const std::string& stderrFile) {
  {
    // Leaving this block restores standard error first and then releases the library lock, so
    // another instance cannot start while this redirect is still in place.
    std::lock_guard<std::mutex> library(LibraryLock());
    TStderrRedirect quiet(stderrFile);
    try {
      initResult_ = PaBackend().Initialize();
    } catch (...) {
      throw Exception(
          "Here could be PulseAudio problem: you have to disable PulseAudio in "
          "/usr/share/alsa/alsa.conf.d");
    }
  }
  // A failed start needs no Terminate; PortAudio asks for one only after a successful Initialize.
  if (initResult_ != paNoError) throw EPortAudioException::CreateFromCode(initResult_);
  try {
    BuildDeviceLists();
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the matching Terminate has to
    // happen here. The lock can be taken again because the block above has released it.
    std::lock_guard<std::mutex> library(LibraryLock());
    PaBackend().Terminate();
    throw;
  }
}

TZUVAudioRT::~TZUVAudioRT() {
  input_.clear();
  output_.clear();
  if (initResult_ == paNoError) {
    std::lock_guard<std::mutex> library(LibraryLock());
    PaBackend().Terminate();
  }
  initResult_ = kNotInitialized;
}

void TZUVAudioRT::BuildDeviceLists() {
  // If a device record is missing midway, the exception leaves the devices gathered so far in the
  // lists, with ListedName still empty.
  input_.clear();
  output_.clear();
  TZUVPaBackend& pa = PaBackend();
  // PortAudio reports a failure here as a negative count, which skips the loop and leaves both
  // lists empty.
  const PaHostApiIndex hosts = pa.GetHostApiCount();
  for (PaHostApiIndex h = 0; h < hosts; ++h) {
    const PaHostApiInfo* host = pa.GetHostApiInfo(h);
    if (host == nullptr || !AllowedHostApi(host->name) || host->deviceCount < 1) continue;
    const std::u16string hostName = Decode(host->name);
    for (int j = 0; j < host->deviceCount; ++j) {
      const PaDeviceIndex index = pa.HostApiDeviceIndexToDeviceIndex(h, j);
      const PaDeviceInfo& info = GetPaDeviceInfo(index);
      TZUVAudioDevice d;
      d.HostApiIndex = static_cast<int16_t>(h);
      d.HostApiDevice = static_cast<int16_t>(j);
      d.DeviceIndex = static_cast<int16_t>(index);
      d.HostApiName = hostName;
      d.DeviceName = Decode(info.name);
      d.TrimmedName = TrimU(d.DeviceName);
      d.FullName = hostName + u":" + d.DeviceName;
      d.FullTrimmedName = hostName + u":" + d.TrimmedName;
      // A device with both directions enters both lists. Each list is made unique on its own, so
      // its ListedName can differ between them.
      if (info.maxInputChannels > 0) input_.push_back(d);
      if (info.maxOutputChannels > 0) output_.push_back(d);
    }
  }
  MakeUnique(input_);
  MakeUnique(output_);
}

std::vector<std::u16string> TZUVAudioRT::InputNames() const { return Names(input_); }
std::vector<std::u16string> TZUVAudioRT::OutputNames() const { return Names(output_); }

int32_t TZUVAudioRT::FindInputDevice(const std::u16string& name, TZUVDeviceLookup how) const {
  return Find(input_, name, how);
}

int32_t TZUVAudioRT::FindOutputDevice(const std::u16string& name, TZUVDeviceLookup how) const {
  return Find(output_, name, how);
}

int32_t TZUVAudioRT::ResolveInputDevice(const std::u16string& name) const {
  return Resolve(input_, name, TrimControls(name));
}

int32_t TZUVAudioRT::ResolveOutputDevice(const std::u16string& name) const {
  return Resolve(output_, name, TrimU(name));
}
