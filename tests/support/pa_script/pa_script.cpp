/*
 * Plays the part of PortAudio from scripted state, with one mutex over that state and one
 * condition variable for every wait. A typical call takes the lock, passes WaitTurn for its delay
 * and hold, draws its result with TakeResult, changes stream or counter state if that result
 * allows, and ends in Log, which wakes the waiting tests. Reads and writes share Transfer, which
 * adds the device clock and moves the samples. The waits release the mutex, so stream state is
 * checked after them. Opened streams are kept until the backend is destroyed, which keeps their
 * handles and numbers valid.
 */
#include "tests/support/pa_script/pa_script.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace pascript {

// The text after the switch answers for a value outside the enumeration, so the result is never
// null.
const char* PaCallName(PaCall call) {
  switch (call) {
    case PaCall::Initialize: return "Initialize";
    case PaCall::Terminate: return "Terminate";
    case PaCall::GetHostApiCount: return "GetHostApiCount";
    case PaCall::GetHostApiInfo: return "GetHostApiInfo";
    case PaCall::HostApiTypeIdToHostApiIndex: return "HostApiTypeIdToHostApiIndex";
    case PaCall::HostApiDeviceIndexToDeviceIndex: return "HostApiDeviceIndexToDeviceIndex";
    case PaCall::GetDeviceInfo: return "GetDeviceInfo";
    case PaCall::Open: return "Open";
    case PaCall::Start: return "Start";
    case PaCall::Stop: return "Stop";
    case PaCall::Abort: return "Abort";
    case PaCall::Close: return "Close";
    case PaCall::GetStreamInfo: return "GetStreamInfo";
    case PaCall::Read: return "Read";
    case PaCall::Write: return "Write";
    case PaCall::GetLastHostErrorInfo: return "GetLastHostErrorInfo";
  }
  return "?";
}

// Gives the text pointer a valid target before any SetHostError; value initialization alone leaves
// it null.
PaScriptBackend::PaScriptBackend() { hostError_.errorText = ""; }

PaScriptBackend::~PaScriptBackend() {
  Lock lock(mu_);
  closing_ = true;
  cv_.notify_all();
}

// ---- The script.

int PaScriptBackend::AddHostApi(const std::string& name, PaHostApiTypeId type) {
  Lock lock(mu_);
  Host h;
  h.name = name;
  h.info.structVersion = 1;
  h.info.type = type;
  hosts_.push_back(std::move(h));
  Renumber();
  return static_cast<int>(hosts_.size()) - 1;
}

// The device's key is its position in devices_ and never changes, while its global index can. With
// host 0 owning key 0 and host 1 owning key 1, a new device on host 0 gets key 2 but global index
// 1, and key 1 moves from index 1 to 2.
int PaScriptBackend::AddDevice(int hostApi, const std::string& name, int maxInputChannels,
                               int maxOutputChannels, double defaultSampleRate,
                               double lowLatency, double highLatency) {
  Lock lock(mu_);
  Device d;
  d.name = name;
  d.host = hostApi;
  d.info.structVersion = 2;
  d.info.hostApi = hostApi;
  d.info.maxInputChannels = maxInputChannels;
  d.info.maxOutputChannels = maxOutputChannels;
  d.info.defaultLowInputLatency = lowLatency;
  d.info.defaultLowOutputLatency = lowLatency;
  d.info.defaultHighInputLatency = highLatency;
  d.info.defaultHighOutputLatency = highLatency;
  d.info.defaultSampleRate = defaultSampleRate;
  devices_.push_back(std::move(d));
  const int key = static_cast<int>(devices_.size()) - 1;
  hosts_.at(static_cast<size_t>(hostApi)).devices.push_back(key);
  Renumber();
  return static_cast<int>(std::find(globalOrder_.begin(), globalOrder_.end(), key) -
                          globalOrder_.begin());
}

// Rebuilds the global numbering host by host and must run after each change to hosts_ or devices_.
// Hosts with keys {0, 2} and {1} give globalOrder_ {0, 2, 1}. A host's default input and output
// are its first devices with channels in that direction, stored as global indices, or paNoDevice.
void PaScriptBackend::Renumber() {
  globalOrder_.clear();
  for (Host& h : hosts_) {
    h.info.name = h.name.c_str();
    h.info.deviceCount = static_cast<int>(h.devices.size());
    h.info.defaultInputDevice = paNoDevice;
    h.info.defaultOutputDevice = paNoDevice;
    for (int key : h.devices) {
      const int global = static_cast<int>(globalOrder_.size());
      globalOrder_.push_back(key);
      const Device& d = devices_[key];
      if (h.info.defaultInputDevice == paNoDevice && d.info.maxInputChannels > 0) {
        h.info.defaultInputDevice = global;
      }
      if (h.info.defaultOutputDevice == paNoDevice && d.info.maxOutputChannels > 0) {
        h.info.defaultOutputDevice = global;
      }
    }
  }
  // Growing the vector can move the strings, and short ones keep their characters inside the
  // object, so the name pointers are taken afresh. For the same reason, info pointers handed out
  // earlier may not survive adding a host API or device.
  for (Device& d : devices_) d.info.name = d.name.c_str();
}

void PaScriptBackend::SetHostError(PaHostApiTypeId type, long code, const std::string& text) {
  Lock lock(mu_);
  // The backend keeps its own copy because errorText is a bare pointer; it stays valid until the
  // next SetHostError.
  hostErrorText_ = text;
  hostError_.hostApiType = type;
  hostError_.errorCode = code;
  hostError_.errorText = hostErrorText_.c_str();
}

// Queued results are used up before the persistent one applies. Two calls with times 1 and 2 queue
// three results in order; a call with times 0 drops whatever is still queued.
void PaScriptBackend::SetResult(PaCall call, PaError result, int times) {
  Lock lock(mu_);
  Result& r = results_[call];
  if (times <= 0) {
    r.persistent = result;
    r.next.clear();
  } else {
    for (int i = 0; i < times; ++i) r.next.push_back(result);
  }
}

void PaScriptBackend::ThrowOnInitialize(bool persistent) {
  Lock lock(mu_);
  // Initialize counts down only positive values, so -1 keeps throwing. A later call with false
  // replaces it with a single throw.
  throwInitialize_ = persistent ? -1 : 1;
}

void PaScriptBackend::SetStreamLatency(double inputSeconds, double outputSeconds) {
  Lock lock(mu_);
  inLatency_ = inputSeconds;
  outLatency_ = outputSeconds;
}

void PaScriptBackend::SetPacing(Pacing pacing, double speed) {
  Lock lock(mu_);
  pacing_ = pacing;
  // Transfer divides by the speed, so zero and negative values fall back to real time.
  speed_ = speed > 0 ? speed : 1.0;
}

void PaScriptBackend::SetReportReadAvailable(bool on) {
  Lock lock(mu_);
  reportReadAvailable_ = on;
}

void PaScriptBackend::SetDelay(PaCall call, Clock::duration delay, int times) {
  Lock lock(mu_);
  Delay& d = delays_[call];
  if (times <= 0) {
    d.persistent = delay;
    d.next.clear();
  } else {
    for (int i = 0; i < times; ++i) d.next.push_back(delay);
  }
}

void PaScriptBackend::SetCaptureSamples(std::vector<int16_t> samples) {
  Lock lock(mu_);
  capture_ = std::move(samples);
  // Starts again at the first new sample; unread samples of the earlier set are gone.
  capturePos_ = 0;
}

// Affects calls that have yet to reach the hold check in WaitTurn; a call already past it runs on.
void PaScriptBackend::Hold(PaCall call) {
  Lock lock(mu_);
  held_[call] = true;
}

void PaScriptBackend::Release(PaCall call) {
  Lock lock(mu_);
  held_[call] = false;
  cv_.notify_all();
}

// ---- What happened.

std::vector<CallRecord> PaScriptBackend::Calls() const {
  Lock lock(mu_);
  return calls_;
}

int PaScriptBackend::CountCalls(PaCall call) const {
  Lock lock(mu_);
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                        [call](const CallRecord& r) { return r.call == call; }));
}

// Counts log entries, which are written as a call ends. Log notifies after each entry, so the
// predicate is tried again then; entries from before this wait count too.
bool PaScriptBackend::WaitCalls(PaCall call, int count, Millis bound) {
  Lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] {
    return std::count_if(calls_.begin(), calls_.end(),
                         [call](const CallRecord& r) { return r.call == call; }) >= count;
  });
}

// The count rises at the start of WaitTurn, so a call still delayed or held is already included.
// Transfers refused for a bad handle or direction never get that far and are not counted.
bool PaScriptBackend::WaitEntered(PaCall call, int count, Millis bound) {
  Lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return entered_[call] >= count; });
}

bool PaScriptBackend::WaitHeld(PaCall call, Millis bound) {
  Lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return waitingHeld_[call] > 0; });
}

std::vector<StreamRecord> PaScriptBackend::Streams() const {
  Lock lock(mu_);
  std::vector<StreamRecord> out;
  // Copies the records under the lock, so the result is a snapshot that later calls do not change.
  for (const auto& s : streams_) out.push_back(s->rec);
  return out;
}

std::vector<int16_t> PaScriptBackend::Written(int stream) const {
  Lock lock(mu_);
  if (stream < 0 || static_cast<size_t>(stream) >= streams_.size()) return {};
  return streams_[static_cast<size_t>(stream)]->written;
}

int PaScriptBackend::InitializeCount() const {
  Lock lock(mu_);
  return initCount_;
}

int PaScriptBackend::TerminateCount() const {
  Lock lock(mu_);
  return termCount_;
}

// ---- Helpers.

PaError PaScriptBackend::TakeResult(PaCall call) {
  Result& r = results_[call];
  if (!r.next.empty()) {
    const PaError e = r.next.front();
    r.next.pop_front();
    return e;
  }
  return r.persistent;
}

// Takes the end time here, so it belongs at the end of the call, after all waiting. The
// notification serves WaitCalls.
void PaScriptBackend::Log(PaCall call, int stream, unsigned long frames, PaError result,
                          Clock::time_point begin) {
  calls_.push_back(CallRecord{call, stream, frames, result, begin, Clock::now()});
  cv_.notify_all();
}

// Counts the entry, waits out the delay, then waits while the kind is held. The lock is released
// during both waits, so callers must check stream state again afterwards. With a null stream only
// the closing backend counts as an end; with a stream, its abort or close does too, but a plain
// stop does not.
bool PaScriptBackend::WaitTurn(Lock& lock, PaCall call, Stream* stream) {
  auto ended = [&] {
    return closing_ || (stream != nullptr && (stream->rec.aborted || stream->rec.closed));
  };
  ++entered_[call];
  cv_.notify_all();
  Delay& d = delays_[call];
  // The delay is copied and removed from the queue before waiting, so two overlapping calls take
  // two different entries.
  Clock::duration delay = d.persistent;
  if (!d.next.empty()) {
    delay = d.next.front();
    d.next.pop_front();
  }
  if (delay > Clock::duration::zero()) {
    const auto until = Clock::now() + delay;
    cv_.wait_until(lock, until, [&] { return closing_; });
  }
  if (held_[call]) {
    // Counted and announced before blocking, so WaitHeld returns once the call is really at the
    // hold; the count drops again on the way out.
    ++waitingHeld_[call];
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_[call] || ended(); });
    --waitingHeld_[call];
  }
  return !ended();
}

// Compares addresses without dereferencing the handle, so an unknown or stale pointer is harmless
// here. Closed streams are still found; callers check rec.closed themselves.
PaScriptBackend::Stream* PaScriptBackend::Find(PaStream* handle) {
  for (const auto& s : streams_) {
    if (s.get() == handle) return s.get();
  }
  return nullptr;
}

// ---- The seam.

PaError PaScriptBackend::Initialize() {
  Lock lock(mu_);
  const auto begin = Clock::now();
  WaitTurn(lock, PaCall::Initialize, nullptr);
  // The throw comes before TakeResult, so a queued Initialize result is left for the next call
  // that does not throw. The call is logged first, or WaitCalls would miss it.
  if (throwInitialize_ != 0) {
    if (throwInitialize_ > 0) --throwInitialize_;
    Log(PaCall::Initialize, -1, 0, paInternalError, begin);
    throw std::runtime_error("scripted exception in Initialize");
  }
  const PaError e = TakeResult(PaCall::Initialize);
  if (e == paNoError) ++initCount_;
  Log(PaCall::Initialize, -1, 0, e, begin);
  return e;
}

PaError PaScriptBackend::Terminate() {
  Lock lock(mu_);
  const auto begin = Clock::now();
  WaitTurn(lock, PaCall::Terminate, nullptr);
  const PaError e = TakeResult(PaCall::Terminate);
  if (e == paNoError) ++termCount_;
  Log(PaCall::Terminate, -1, 0, e, begin);
  return e;
}

PaHostApiIndex PaScriptBackend::GetHostApiCount() {
  Lock lock(mu_);
  const auto begin = Clock::now();
  WaitTurn(lock, PaCall::GetHostApiCount, nullptr);
  const PaError e = TakeResult(PaCall::GetHostApiCount);
  Log(PaCall::GetHostApiCount, -1, 0, e, begin);
  // A scripted error takes the place of the count, as PortAudio reports errors through negative
  // counts.
  return e != paNoError ? e : static_cast<PaHostApiIndex>(hosts_.size());
}

const PaHostApiInfo* PaScriptBackend::GetHostApiInfo(PaHostApiIndex hostApi) {
  Lock lock(mu_);
  const auto begin = Clock::now();
  WaitTurn(lock, PaCall::GetHostApiInfo, nullptr);
  const PaError e = TakeResult(PaCall::GetHostApiInfo);
  Log(PaCall::GetHostApiInfo, -1, 0, e, begin);
  if (e != paNoError || hostApi < 0 || static_cast<size_t>(hostApi) >= hosts_.size()) {
    return nullptr;
  }
  // Points into hosts_ rather than to a copy, so it is read after the lock is gone; add host APIs
  // before handing such pointers out.
  return &hosts_[static_cast<size_t>(hostApi)].info;
}

PaHostApiIndex PaScriptBackend::HostApiTypeIdToHostApiIndex(PaHostApiTypeId type) {
  Lock lock(mu_);
  const auto begin = Clock::now();
  WaitTurn(lock, PaCall::HostApiTypeIdToHostApiIndex, nullptr);
  PaError e = TakeResult(PaCall::HostApiTypeIdToHostApiIndex);
  PaHostApiIndex index = paHostApiNotFound;
  if (e == paNoError) {
    // The first host API of the type wins. A type that is not listed returns paHostApiNotFound,
    // while the log entry still shows the scripted paNoError.
    for (size_t i = 0; i < hosts_.size(); ++i) {
      if (hosts_[i].info.type == type) {
        index = static_cast<PaHostApiIndex>(i);
        break;
      }
    }
  } else {
    index = e;
  }
  Log(PaCall::HostApiTypeIdToHostApiIndex, -1, 0, e, begin);
  return index;
}

PaDeviceIndex PaScriptBackend::HostApiDeviceIndexToDeviceIndex(PaHostApiIndex hostApi,
                                                               int hostApiDeviceIndex) {
  Lock lock(mu_);
  const auto begin = Clock::now();
  WaitTurn(lock, PaCall::HostApiDeviceIndexToDeviceIndex, nullptr);
  const PaError e = TakeResult(PaCall::HostApiDeviceIndexToDeviceIndex);
  // Logged before the range checks, so the record holds the scripted result even when
  // paInvalidHostApi or paInvalidDevice is returned.
  Log(PaCall::HostApiDeviceIndexToDeviceIndex, -1, 0, e, begin);
  if (e != paNoError) return e;
  if (hostApi < 0 || static_cast<size_t>(hostApi) >= hosts_.size()) return paInvalidHostApi;
  const Host& h = hosts_[static_cast<size_t>(hostApi)];
  if (hostApiDeviceIndex < 0 || static_cast<size_t>(hostApiDeviceIndex) >= h.devices.size()) {
    return paInvalidDevice;
  }
  // Goes from the position within the host to the stable key, then searches for the key's present
  // global index.
  const int key = h.devices[static_cast<size_t>(hostApiDeviceIndex)];
  return static_cast<PaDeviceIndex>(std::find(globalOrder_.begin(), globalOrder_.end(), key) -
                                    globalOrder_.begin());
}

const PaDeviceInfo* PaScriptBackend::GetDeviceInfo(PaDeviceIndex device) {
  Lock lock(mu_);
  const auto begin = Clock::now();
  WaitTurn(lock, PaCall::GetDeviceInfo, nullptr);
  const PaError e = TakeResult(PaCall::GetDeviceInfo);
  Log(PaCall::GetDeviceInfo, -1, 0, e, begin);
  if (e != paNoError || device < 0 || static_cast<size_t>(device) >= globalOrder_.size()) {
    return nullptr;
  }
  return &devices_[static_cast<size_t>(globalOrder_[static_cast<size_t>(device)])].info;
}

PaError PaScriptBackend::OpenStream(PaStream** stream, const PaStreamParameters* inputParameters,
                                    const PaStreamParameters* outputParameters,
                                    double sampleRate, unsigned long framesPerBuffer,
                                    PaStreamFlags flags) {
  Lock lock(mu_);
  const auto begin = Clock::now();
  WaitTurn(lock, PaCall::Open, nullptr);
  const PaError e = TakeResult(PaCall::Open);
  // A failed open creates no stream and uses up no number, so numbers count successful opens only;
  // its record carries stream -1.
  if (e != paNoError) {
    if (stream != nullptr) *stream = nullptr;
    Log(PaCall::Open, -1, framesPerBuffer, e, begin);
    return e;
  }
  auto s = std::make_unique<Stream>();
  s->rec.number = static_cast<int>(streams_.size());
  s->rec.hasInput = inputParameters != nullptr;
  s->rec.hasOutput = outputParameters != nullptr;
  if (inputParameters != nullptr) s->rec.input = *inputParameters;
  if (outputParameters != nullptr) s->rec.output = *outputParameters;
  s->rec.sampleRate = sampleRate;
  s->rec.framesPerBuffer = framesPerBuffer;
  s->rec.flags = flags;
  s->info.structVersion = 1;
  // Latencies are fixed at opening, so a later SetStreamLatency leaves this stream alone. A
  // direction that was not opened reports 0.
  s->info.inputLatency = s->rec.hasInput ? inLatency_ : 0;
  s->info.outputLatency = s->rec.hasOutput ? outLatency_ : 0;
  s->info.sampleRate = sampleRate;
  *stream = s.get();
  // Read before the move below, which leaves s null. The Stream object itself stays where it is
  // when streams_ grows, so the handle remains good.
  const int number = s->rec.number;
  streams_.push_back(std::move(s));
  Log(PaCall::Open, number, framesPerBuffer, e, begin);
  return e;
}

PaError PaScriptBackend::StartStream(PaStream* handle) {
  Lock lock(mu_);
  const auto begin = Clock::now();
  Stream* s = Find(handle);
  WaitTurn(lock, PaCall::Start, nullptr);
  PaError e = TakeResult(PaCall::Start);
  // Checked after WaitTurn, since another thread may have closed the stream meanwhile. A scripted
  // result has been consumed by then, even for a bad handle.
  if (s == nullptr || s->rec.closed) {
    e = paBadStreamPtr;
  } else if (e == paNoError) {
    s->rec.started = true;
    s->rec.stopped = false;
    s->rec.aborted = false;
    // Restarting sets the device clock back to zero frames, while framesRead, framesWritten and
    // the recorded samples go on adding up.
    s->clockStart = Clock::now();
    s->clockFrames = 0;
  }
  Log(PaCall::Start, s != nullptr ? s->rec.number : -1, 0, e, begin);
  return e;
}

PaError PaScriptBackend::StopStream(PaStream* handle) {
  Lock lock(mu_);
  const auto begin = Clock::now();
  Stream* s = Find(handle);
  WaitTurn(lock, PaCall::Stop, nullptr);
  PaError e = TakeResult(PaCall::Stop);
  if (s == nullptr || s->rec.closed) {
    e = paBadStreamPtr;
  } else if (e == paNoError) {
    // Does not end a transfer blocked by Hold; once released, that transfer finds started false
    // and returns paStreamIsStopped.
    s->rec.started = false;
    s->rec.stopped = true;
  }
  Log(PaCall::Stop, s != nullptr ? s->rec.number : -1, 0, e, begin);
  return e;
}

PaError PaScriptBackend::AbortStream(PaStream* handle) {
  Lock lock(mu_);
  const auto begin = Clock::now();
  Stream* s = Find(handle);
  WaitTurn(lock, PaCall::Abort, nullptr);
  PaError e = TakeResult(PaCall::Abort);
  if (s == nullptr || s->rec.closed) {
    e = paBadStreamPtr;
  } else if (e == paNoError) {
    s->rec.started = false;
    s->rec.stopped = true;
    // This flag is what ends held and clock-paced transfers, and StartStream clears it. With a
    // scripted error the state stays as it was and blocked transfers go on waiting.
    s->rec.aborted = true;
    cv_.notify_all();
  }
  Log(PaCall::Abort, s != nullptr ? s->rec.number : -1, 0, e, begin);
  return e;
}

PaError PaScriptBackend::CloseStream(PaStream* handle) {
  Lock lock(mu_);
  const auto begin = Clock::now();
  Stream* s = Find(handle);
  WaitTurn(lock, PaCall::Close, nullptr);
  PaError e = TakeResult(PaCall::Close);
  if (s == nullptr || s->rec.closed) {
    e = paBadStreamPtr;
  } else if (e == paNoError) {
    s->rec.started = false;
    // Marked, not erased: Find still returns the stream, so later calls on the handle get
    // paBadStreamPtr and their records keep its number.
    s->rec.closed = true;
    cv_.notify_all();
  }
  Log(PaCall::Close, s != nullptr ? s->rec.number : -1, 0, e, begin);
  return e;
}

const PaStreamInfo* PaScriptBackend::GetStreamInfo(PaStream* handle) {
  Lock lock(mu_);
  const auto begin = Clock::now();
  Stream* s = Find(handle);
  WaitTurn(lock, PaCall::GetStreamInfo, nullptr);
  const PaError e = TakeResult(PaCall::GetStreamInfo);
  Log(PaCall::GetStreamInfo, s != nullptr ? s->rec.number : -1, 0, e, begin);
  if (e != paNoError || s == nullptr || s->rec.closed) return nullptr;
  return &s->info;
}

// Handle and direction are checked first, so a refused transfer neither waits nor consumes a
// scripted result. The wait for the device clock comes after any delay and hold, and data moves
// last.
PaError PaScriptBackend::Transfer(PaCall call, PaStream* handle, void* in, const void* out,
                                  unsigned long frames) {
  Lock lock(mu_);
  const auto begin = Clock::now();
  Stream* s = Find(handle);
  if (s == nullptr || s->rec.closed) {
    Log(call, -1, frames, paBadStreamPtr, begin);
    return paBadStreamPtr;
  }
  const bool reading = call == PaCall::Read;
  if ((reading && !s->rec.hasInput) || (!reading && !s->rec.hasOutput)) {
    const PaError wrong =
        reading ? paCanNotReadFromAnOutputOnlyStream : paCanNotWriteToAnInputOnlyStream;
    Log(call, s->rec.number, frames, wrong, begin);
    return wrong;
  }
  if (!WaitTurn(lock, call, s) || !s->rec.started) {
    Log(call, s->rec.number, frames, paStreamIsStopped, begin);
    return paStreamIsStopped;
  }
  if (pacing_ == Pacing::DeviceClock && s->rec.sampleRate > 0) {
    // The transfer is due when its last frame is. With 441 frames done, 441 asked for, 44100 Hz,
    // speed 1 and no buffer, that is 882 / 44100 = 0.02 s after the start; a buffer of 0.01 s
    // makes it 0.01 s. Counting from the start lets a late caller catch up, as a due time already
    // past does not block.
    const double seconds =
        static_cast<double>(s->clockFrames + frames) / (s->rec.sampleRate * speed_) - deviceBuffer_;
    const auto due = s->clockStart + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(seconds));
    cv_.wait_until(lock, due, [&] { return closing_ || s->rec.aborted || s->rec.closed; });
    if (closing_ || s->rec.aborted || s->rec.closed) {
      Log(call, s->rec.number, frames, paStreamIsStopped, begin);
      return paStreamIsStopped;
    }
  }
  // Drawn only after the waits, so a transfer that ended as stopped leaves a queued result for the
  // next one.
  const PaError e = TakeResult(call);
  // Over- and underflow still move the data, as the library does.
  if (e == paNoError || e == paInputOverflowed || e == paOutputUnderflowed) {
    const PaStreamParameters& p = reading ? s->rec.input : s->rec.output;
    // Samples, not frames: 256 frames of 2 channels move 512 values. The clock and the frame
    // counters below advance by frames.
    const size_t count = static_cast<size_t>(frames) * static_cast<size_t>(p.channelCount);
    if (reading) {
      auto* dst = static_cast<int16_t*>(in);
      for (size_t i = 0; i < count; ++i) {
        // The position is shared by all streams, so two readers split the samples between them.
        dst[i] = capturePos_ < capture_.size() ? capture_[capturePos_++] : 0;
      }
      s->rec.framesRead += frames;
    } else {
      const auto* src = static_cast<const int16_t*>(out);
      s->written.insert(s->written.end(), src, src + count);
      s->rec.framesWritten += frames;
    }
    // Other errors skip this, so a failed transfer does not move the device clock's due time.
    s->clockFrames += frames;
  }
  Log(call, s->rec.number, frames, e, begin);
  return e;
}

PaError PaScriptBackend::ReadStream(PaStream* stream, void* buffer, unsigned long frames) {
  return Transfer(PaCall::Read, stream, buffer, nullptr, frames);
}

void PaScriptBackend::SetDeviceBuffer(double seconds) {
  Lock lock(mu_);
  deviceBuffer_ = seconds > 0 ? seconds : 0;
}

void PaScriptBackend::SetReadAvailableLag(double seconds) {
  Lock lock(mu_);
  readAvailableLag_ = seconds;
}

// Answers without WaitTurn, TakeResult or Log, so holds, delays and scripted results do not touch
// it and no record is left. While reporting is off, even an unknown handle gets -1.
signed long PaScriptBackend::GetStreamReadAvailable(PaStream* handle) {
  Lock lock(mu_);
  if (!reportReadAvailable_) return -1;
  Stream* s = Find(handle);
  if (s == nullptr || s->rec.closed) return paBadStreamPtr;
  if (!s->rec.hasInput) return paCanNotReadFromAnOutputOnlyStream;
  if (!s->rec.started) return paStreamIsStopped;
  if (pacing_ != Pacing::DeviceClock || s->rec.sampleRate <= 0) return 1L << 20;
  // The lag affects this estimate only; Transfer ignores it. At 8000 Hz and speed 1 without a
  // buffer, 0.5 s after the start with a lag of 0.25 s, 2000 frames are due; with 1600 already
  // moved, 400 are ready. A negative difference is reported as 0.
  const double seconds = std::chrono::duration<double>(Clock::now() - s->clockStart).count() -
                         readAvailableLag_ + deviceBuffer_;
  const double due = std::floor(seconds * s->rec.sampleRate * speed_);
  const double ready = due - static_cast<double>(s->clockFrames);
  return ready > 0 ? static_cast<signed long>(ready) : 0;
}

PaError PaScriptBackend::WriteStream(PaStream* stream, const void* buffer, unsigned long frames) {
  return Transfer(PaCall::Write, stream, nullptr, buffer, frames);
}

const char* PaScriptBackend::GetErrorText(PaError code) {
  return LibraryPaBackend().GetErrorText(code);
}

// Leaves out WaitTurn and TakeResult, so Hold, SetDelay and SetResult have no effect on this kind.
// The pointer refers to the live member, which a later SetHostError changes.
const PaHostErrorInfo* PaScriptBackend::GetLastHostErrorInfo() {
  Lock lock(mu_);
  const auto begin = Clock::now();
  Log(PaCall::GetLastHostErrorInfo, -1, 0, paNoError, begin);
  return &hostError_;
}

}  // namespace pascript
