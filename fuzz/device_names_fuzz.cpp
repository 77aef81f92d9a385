// A configured audio-device name matched against device lists built from
// arbitrary device names (any bytes where UTF-8 is expected): the lists and
// the five lookups never crash; every listed name finds the first device
// listed under it; any other name finds a device of its list or nothing.
//
// Input: byte 0 sets the host APIs (bit 0: a second, "OSS", bit 1: a third
// one the lists skip), then NUL-separated pieces: devices while a piece
// starts with a channel byte below 8 (bit 0 input, bit 1 output, bit 2
// the second host API), the rest are configured names to look up.
#include <portaudio.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "audio/devices/obx_pa_backend.h"
#include "audio/devices/obx_zuv_paudio_rt.h"
#include "foundation/text/obx_types.h"
#include "fuzz/fuzz_check.h"

namespace {

// The device records of one input, served as PortAudio would.
class TListBackend : public TZUVPaBackend {
 public:
  std::deque<std::string> Names;  // storage behind the records
  std::vector<PaHostApiInfo> Hosts;
  std::vector<PaDeviceInfo> Devices;
  std::vector<std::vector<PaDeviceIndex>> HostDevices;

  PaError Initialize() override { return paNoError; }
  PaError Terminate() override { return paNoError; }
  PaHostApiIndex GetHostApiCount() override { return static_cast<PaHostApiIndex>(Hosts.size()); }
  const PaHostApiInfo* GetHostApiInfo(PaHostApiIndex h) override {
    return h >= 0 && static_cast<size_t>(h) < Hosts.size() ? &Hosts[static_cast<size_t>(h)]
                                                           : nullptr;
  }
  PaHostApiIndex HostApiTypeIdToHostApiIndex(PaHostApiTypeId) override { return paHostApiNotFound; }
  PaDeviceIndex HostApiDeviceIndexToDeviceIndex(PaHostApiIndex h, int j) override {
    if (h < 0 || static_cast<size_t>(h) >= HostDevices.size()) return paInvalidHostApi;
    const auto& list = HostDevices[static_cast<size_t>(h)];
    return j >= 0 && static_cast<size_t>(j) < list.size() ? list[static_cast<size_t>(j)]
                                                          : paInvalidDevice;
  }
  const PaDeviceInfo* GetDeviceInfo(PaDeviceIndex d) override {
    return d >= 0 && static_cast<size_t>(d) < Devices.size() ? &Devices[static_cast<size_t>(d)]
                                                             : nullptr;
  }
  PaError OpenStream(PaStream**, const PaStreamParameters*, const PaStreamParameters*, double,
                     unsigned long, PaStreamFlags) override {
    return paInternalError;
  }
  PaError StartStream(PaStream*) override { return paInternalError; }
  PaError StopStream(PaStream*) override { return paInternalError; }
  PaError AbortStream(PaStream*) override { return paInternalError; }
  PaError CloseStream(PaStream*) override { return paInternalError; }
  const PaStreamInfo* GetStreamInfo(PaStream*) override { return nullptr; }
  PaError ReadStream(PaStream*, void*, unsigned long) override { return paInternalError; }
  PaError WriteStream(PaStream*, const void*, unsigned long) override { return paInternalError; }
  const char* GetErrorText(PaError) override { return "error"; }
  const PaHostErrorInfo* GetLastHostErrorInfo() override { return nullptr; }

  void AddHost(const char* name) {
    PaHostApiInfo h{};
    h.structVersion = 1;
    h.name = name;
    Hosts.push_back(h);
    HostDevices.emplace_back();
  }
  void AddDevice(size_t host, const std::string& name, int in, int out) {
    Names.push_back(name);
    PaDeviceInfo d{};
    d.structVersion = 2;
    d.name = Names.back().c_str();
    d.hostApi = static_cast<PaHostApiIndex>(host);
    d.maxInputChannels = in;
    d.maxOutputChannels = out;
    d.defaultSampleRate = 48000;
    HostDevices[host].push_back(static_cast<PaDeviceIndex>(Devices.size()));
    Devices.push_back(d);
    Hosts[host].deviceCount = static_cast<int>(HostDevices[host].size());
  }
};

void CheckList(const TZUVAudioRT& rt, const std::vector<TZUVAudioDevice>& list, bool input) {
  for (size_t i = 0; i < list.size(); ++i) {
    size_t first = 0;
    while (list[first].ListedName != list[i].ListedName) ++first;
    const int32_t found = input ? rt.ResolveInputDevice(list[i].ListedName)
                                : rt.ResolveOutputDevice(list[i].ListedName);
    FUZZ_CHECK(found == list[first].DeviceIndex);
  }
}

bool InList(const std::vector<TZUVAudioDevice>& list, int32_t index) {
  if (index == -1) return true;
  for (const TZUVAudioDevice& d : list) {
    if (d.DeviceIndex == index) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 14) return 0;
  TListBackend pa;
  pa.AddHost("ALSA");
  if (data[0] & 1) pa.AddHost("OSS");
  if (data[0] & 2) pa.AddHost("JACK");

  std::vector<std::string> pieces;
  std::string piece;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece += static_cast<char>(data[i]);
    }
  }
  pieces.push_back(piece);

  std::vector<std::u16string> lookups;
  for (const std::string& p : pieces) {
    const uint8_t kind = p.empty() ? 0xFF : static_cast<uint8_t>(p[0]);
    if (kind < 0x08 && pa.Devices.size() < 64) {
      const size_t host = (kind & 4) != 0 ? pa.Hosts.size() - 1 : 0;
      pa.AddDevice(host, p.substr(1), kind & 1 ? 2 : 0, kind & 2 ? 2 : 0);
    } else {
      lookups.push_back(Utf8DecodeU(p));
    }
  }

  TZUVPaBackendInstall install(pa);
  TZUVAudioRT rt;
  CheckList(rt, rt.InputDevices(), true);
  CheckList(rt, rt.OutputDevices(), false);
  for (const std::u16string& name : lookups) {
    FUZZ_CHECK(InList(rt.InputDevices(), rt.ResolveInputDevice(name)));
    FUZZ_CHECK(InList(rt.OutputDevices(), rt.ResolveOutputDevice(name)));
  }
  return 0;
}
