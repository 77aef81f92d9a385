// The scripted PortAudio backend: a stand-in for the library behind the
// program's PortAudio seam (audio/devices/obx_pa_backend.h), for tests of
// the device layer, the stream wrappers and the audio thread. Include this
// header and link zuv_pascript.
//
// What it is. PaScriptBackend answers every call of the seam from a script:
// the host APIs and devices it lists, the host error it reports, the result
// of each kind of call (persistent or for the next n calls), an exception
// out of Initialize, and how long reads and writes take: at once, at a
// device clock (frames / rate, optionally sped up, optionally behind a
// buffer the stream finds full or empty), or held until the test releases
// them (a hung device). Reads deliver the capture samples the test
// set (then silence); writes are recorded (16-bit samples, paInt16, the
// only format the program opens). Every call is logged with its
// stream, frame count, result and times. GetErrorText is the library's own.
//
// How tests use it.
//   pascript::PaScriptBackend pa;
//   int alsa = pa.AddHostApi("ALSA", paALSA);
//   pa.AddDevice(alsa, "card", 2, 2);          // device 0, in and out
//   TZUVPaBackendInstall use(pa);              // before any PortAudio call
//   pa.SetResult(pascript::PaCall::Open, paInvalidSampleRate, 1);
//   pa.SetPacing(pascript::Pacing::DeviceClock, 10.0);   // 10x real time
//   pa.Hold(pascript::PaCall::Write);          // the next writes block
//   ASSERT_TRUE(pa.WaitHeld(pascript::PaCall::Write, Millis(2000)));
//   pa.Release(pascript::PaCall::Write);
//   pa.WaitCalls(pascript::PaCall::Write, 5, Millis(2000));
//   auto log = pa.Calls();  auto out = pa.Written(stream_number);
//
// Promises. All methods are thread-safe (one mutex); blocked calls wait on
// a condition variable, never poll, and end when released; blocked reads and
// writes also end when their stream is aborted or closed
// (paStreamIsStopped). Destroy the backend only after the threads that call
// it have been joined (uninstall it first). Waits take a bound and return
// false on a miss.
// Streams are numbered from 0 in opening order; their handles stay valid
// (calls on a closed one give paBadStreamPtr) until the backend goes.
#pragma once

#include <portaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/devices/obx_pa_backend.h"

namespace pascript {

using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

enum class PaCall {
  Initialize,
  Terminate,
  GetHostApiCount,
  GetHostApiInfo,
  HostApiTypeIdToHostApiIndex,
  HostApiDeviceIndexToDeviceIndex,
  GetDeviceInfo,
  Open,
  Start,
  Stop,
  Abort,
  Close,
  GetStreamInfo,
  Read,
  Write,
  GetLastHostErrorInfo,
};

const char* PaCallName(PaCall call);

// How long reads and writes take.
enum class Pacing {
  Immediate,    // return at once
  DeviceClock,  // a stream's n-th frame is due at start + n / (rate x speed)
};

// One call as the backend saw it.
struct CallRecord {
  PaCall call;
  int stream = -1;              // stream number, -1 for none
  unsigned long frames = 0;     // reads and writes
  PaError result = paNoError;   // results of the status calls
  Clock::time_point begin, end;
};

// What a stream was opened with.
struct StreamRecord {
  int number = 0;
  bool hasInput = false, hasOutput = false;
  PaStreamParameters input{}, output{};
  double sampleRate = 0;
  unsigned long framesPerBuffer = 0;
  PaStreamFlags flags = 0;
  bool started = false, stopped = false, aborted = false, closed = false;
  uint64_t framesRead = 0, framesWritten = 0;
};

class PaScriptBackend final : public TZUVPaBackend {
 public:
  PaScriptBackend();
  ~PaScriptBackend() override;
  PaScriptBackend(const PaScriptBackend&) = delete;
  PaScriptBackend& operator=(const PaScriptBackend&) = delete;

  // ---- The script.
  // A host API; returns its index.
  int AddHostApi(const std::string& name, PaHostApiTypeId type);
  // A device of a host API (added in any order; PortAudio numbers them host
  // by host, as here: the global index follows the order the host APIs were
  // added, then the order of their devices). Returns the global index as it
  // is after this call; adding to an earlier host API moves later indices.
  int AddDevice(int hostApi, const std::string& name, int maxInputChannels,
                int maxOutputChannels, double defaultSampleRate = 44100.0,
                double lowLatency = 0.0087, double highLatency = 0.0348);
  // What GetLastHostErrorInfo reports.
  void SetHostError(PaHostApiTypeId type, long code, const std::string& text);
  // Result of a call kind: for the next `times` calls, or from now on when
  // times is 0. Status calls (Initialize ... Write) return it; Open also
  // fails with it; GetDeviceInfo, GetStreamInfo and GetHostApiInfo give
  // nullptr for any result but paNoError.
  void SetResult(PaCall call, PaError result, int times = 0);
  // Initialize throws std::runtime_error (the next call, or all when
  // persistent).
  void ThrowOnInitialize(bool persistent = false);
  // The latencies GetStreamInfo reports for new streams.
  void SetStreamLatency(double inputSeconds, double outputSeconds);
  void SetPacing(Pacing pacing, double speed = 1.0);
  // With the device clock: the card's buffer. A stream's first seconds of
  // frames are there at once (capture: recorded before the first read;
  // playback: taken into the empty buffer), the rest at the clock's pace.
  void SetDeviceBuffer(double seconds);
  // GetStreamReadAvailable answers with the frames the device clock has
  // made ready (Immediate pacing: always a great many); off (the default),
  // it answers -1, as a backend that cannot tell.
  void SetReportReadAvailable(bool on);
  // The count GetStreamReadAvailable reports lags the device clock by this
  // much, as a sound server's that hands its frames over in bursts.
  void SetReadAvailableLag(double seconds);
  // Extra time a call of a kind takes before it answers: for the next
  // `times` calls (queued behind earlier ones), or from now on when times is 0.
  void SetDelay(PaCall call, Clock::duration delay, int times = 0);
  // Samples the reads deliver (interleaved as the stream's channels), in
  // order across all streams; silence once they run out.
  void SetCaptureSamples(std::vector<int16_t> samples);
  // Calls of this kind block until Release (reads and writes also end when
  // their stream is aborted or closed).
  void Hold(PaCall call);
  void Release(PaCall call);

  // ---- What happened.
  std::vector<CallRecord> Calls() const;
  int CountCalls(PaCall call) const;
  // Waits until at least count calls of the kind have ended.
  bool WaitCalls(PaCall call, int count, Millis bound);
  // Waits until at least count calls of the kind have begun.
  bool WaitEntered(PaCall call, int count, Millis bound);
  // Waits until a call of the kind is blocked by Hold.
  bool WaitHeld(PaCall call, Millis bound);
  std::vector<StreamRecord> Streams() const;
  // Samples written to a stream (interleaved), in order.
  std::vector<int16_t> Written(int stream) const;
  int InitializeCount() const;
  int TerminateCount() const;

  // ---- The seam.
  PaError Initialize() override;
  PaError Terminate() override;
  PaHostApiIndex GetHostApiCount() override;
  const PaHostApiInfo* GetHostApiInfo(PaHostApiIndex hostApi) override;
  PaHostApiIndex HostApiTypeIdToHostApiIndex(PaHostApiTypeId type) override;
  PaDeviceIndex HostApiDeviceIndexToDeviceIndex(PaHostApiIndex hostApi,
                                                int hostApiDeviceIndex) override;
  const PaDeviceInfo* GetDeviceInfo(PaDeviceIndex device) override;
  PaError OpenStream(PaStream** stream, const PaStreamParameters* inputParameters,
                     const PaStreamParameters* outputParameters, double sampleRate,
                     unsigned long framesPerBuffer, PaStreamFlags flags) override;
  PaError StartStream(PaStream* stream) override;
  PaError StopStream(PaStream* stream) override;
  PaError AbortStream(PaStream* stream) override;
  PaError CloseStream(PaStream* stream) override;
  const PaStreamInfo* GetStreamInfo(PaStream* stream) override;
  PaError ReadStream(PaStream* stream, void* buffer, unsigned long frames) override;
  signed long GetStreamReadAvailable(PaStream* stream) override;
  PaError WriteStream(PaStream* stream, const void* buffer, unsigned long frames) override;
  const char* GetErrorText(PaError code) override;
  const PaHostErrorInfo* GetLastHostErrorInfo() override;

 private:
  struct Host {
    PaHostApiInfo info{};
    std::string name;
    std::vector<int> devices;  // keys into devices_
  };
  struct Device {
    PaDeviceInfo info{};
    std::string name;
    int host = 0;
  };
  struct Stream {
    StreamRecord rec;
    PaStreamInfo info{};
    std::vector<int16_t> written;
    Clock::time_point clockStart;
    uint64_t clockFrames = 0;
  };
  struct Result {
    PaError persistent = paNoError;
    std::deque<PaError> next;
  };
  struct Delay {
    Clock::duration persistent = Clock::duration::zero();
    std::deque<Clock::duration> next;
  };

  using Lock = std::unique_lock<std::mutex>;
  PaError TakeResult(PaCall call);  // under mu_
  void Log(PaCall call, int stream, unsigned long frames, PaError result,
           Clock::time_point begin);  // under mu_
  // Applies the call's delay and hold; false when the wait ended because the
  // stream stopped or the backend is going.
  bool WaitTurn(Lock& lock, PaCall call, Stream* stream);
  Stream* Find(PaStream* handle);  // under mu_; nullptr for unknown
  void Renumber();                 // under mu_: global device indices
  PaError Transfer(PaCall call, PaStream* handle, void* in, const void* out,
                   unsigned long frames);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::vector<Host> hosts_;
  std::vector<Device> devices_;      // in the order added
  std::vector<int> globalOrder_;     // global index -> key into devices_
  std::map<PaCall, Result> results_;
  int throwInitialize_ = 0;  // -1 always, n > 0 the next n calls
  PaHostErrorInfo hostError_{};
  std::string hostErrorText_;
  double inLatency_ = 0.0348, outLatency_ = 0.0348;
  Pacing pacing_ = Pacing::Immediate;
  double speed_ = 1.0;
  bool reportReadAvailable_ = false;
  double readAvailableLag_ = 0;
  double deviceBuffer_ = 0;
  std::map<PaCall, Delay> delays_;
  std::map<PaCall, int> entered_;
  std::map<PaCall, bool> held_;
  std::map<PaCall, int> waitingHeld_;
  std::vector<int16_t> capture_;
  size_t capturePos_ = 0;
  std::vector<std::unique_ptr<Stream>> streams_;
  std::vector<CallRecord> calls_;
  int initCount_ = 0, termCount_ = 0;
};

}  // namespace pascript
