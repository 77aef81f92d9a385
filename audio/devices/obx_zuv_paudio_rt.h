// The device layer over PortAudio: it initialises the library, lists the
// capture and playback devices of the OSS and ALSA host APIs under stable,
// unique names, and finds a configured device name in those lists. The audio
// thread owns one (and may re-create it before a stream opens); the device
// listing commands use another. One thread at a time uses an instance;
// separate instances may live in separate threads at once (the library's
// start and end are serialised).
//
// Device names: FullName is "<host API>:<device>" ("ALSA:zuvplay"),
// ListedName is FullName made unique within its list (" {1}", " {2}" behind
// repeated names, as the radio line names are), which the listings print
// and the configuration names. A configured name is found by up to five
// lookups in turn (ResolveInputDevice / ResolveOutputDevice), so names typed
// with stray or doubled blanks, or with two spaces where the device has
// " - ", still find their device. Every comparison is exact and
// case-sensitive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One device of one list, in the order PortAudio numbers them.
struct TZUVAudioDevice {
  int16_t HostApiIndex = 0;
  int16_t HostApiDevice = 0;  // the device's number within its host API
  int16_t DeviceIndex = 0;    // what a stream is opened with
  std::u16string HostApiName;  // decoded from UTF-8
  std::u16string DeviceName;   // decoded from UTF-8
  std::u16string TrimmedName;  // DeviceName without Unicode blanks at either end
  std::u16string FullName;     // HostApiName + ":" + DeviceName
  std::u16string FullTrimmedName;  // HostApiName + ":" + TrimmedName
  std::u16string ListedName;       // FullName made unique within its list
};

// How a lookup compares a name with the records of a list.
enum TZUVDeviceLookup : uint8_t {
  dl_Exact,      // the name as given, with ListedName
  dl_Trimmed,    // the name as given (the caller trims it), with FullTrimmedName
  dl_Collapsed,  // runs of spaces reduced to one, in the name and in ListedName
  dl_CollapsedTrimmed,  // the name trimmed (Unicode blanks) and reduced, with
                        // FullTrimmedName reduced
  dl_Replaced,  // every two adjacent spaces of the name replaced by " - ",
                // with FullName
};

class TZUVAudioRT {
 public:
  // PortAudio's result code before initialisation and after termination.
  static constexpr int32_t kNotInitialized = -10000;

  // Initialises PortAudio and builds both lists. During the library's
  // initialisation descriptor 2 goes to /dev/null (stderrFile empty) or to
  // stderrFile (a path in the system charset: created or truncated, append
  // mode), and comes back afterwards. A failing initialisation raises
  // EPortAudioException from its code; an exception out of it raises
  // Exception "Here could be PulseAudio problem: you have to disable
  // PulseAudio in /usr/share/alsa/alsa.conf.d". A failure after a successful
  // initialisation terminates the library again before it passes on.
  explicit TZUVAudioRT(const std::string& stderrFile = std::string());
  // Empties the lists; terminates PortAudio when it was initialised here.
  ~TZUVAudioRT();
  TZUVAudioRT(const TZUVAudioRT&) = delete;
  TZUVAudioRT& operator=(const TZUVAudioRT&) = delete;

  int32_t InitResult() const { return initResult_; }

  // Rebuilds both lists from the library. Raises EPortAudioException when a
  // listed device has no record.
  void BuildDeviceLists();

  const std::vector<TZUVAudioDevice>& InputDevices() const { return input_; }
  const std::vector<TZUVAudioDevice>& OutputDevices() const { return output_; }
  int32_t InputCount() const { return static_cast<int32_t>(input_.size()); }
  int32_t OutputCount() const { return static_cast<int32_t>(output_.size()); }
  // ListedName of every record, in list order.
  std::vector<std::u16string> InputNames() const;
  std::vector<std::u16string> OutputNames() const;

  // DeviceIndex of the first record that matches, or -1.
  int32_t FindInputDevice(const std::u16string& name, TZUVDeviceLookup how = dl_Exact) const;
  int32_t FindOutputDevice(const std::u16string& name, TZUVDeviceLookup how = dl_Exact) const;

  // A configured name through the lookups in order: exact; trimmed, with the
  // name trimmed first; collapsed; collapsed trimmed, with the name trimmed
  // first; replaced. The first trimming removes characters below 33 for the
  // input device and the Unicode blanks of TrimmedName for the output
  // device. DeviceIndex or -1.
  int32_t ResolveInputDevice(const std::u16string& name) const;
  int32_t ResolveOutputDevice(const std::u16string& name) const;

 private:
  int32_t initResult_ = kNotInitialized;
  std::vector<TZUVAudioDevice> input_;
  std::vector<TZUVAudioDevice> output_;
};
