// The audio thread: the one thread that owns the sound card. It runs in one
// of four modes (TZUVAudioMode): stopped, background capture, capture and
// playback; reads or writes one device buffer of Factor 40-ms blocks per
// pass, converts between the card's rate and the engine's 8000 Hz, feeds the
// DTMF decoder, and exchanges 320-sample float blocks with its owner through
// one block queue on the owner's pool. Without a stream (stopped, or no
// device) a software clock keeps the owner's timing: idle ticks, capture
// levels of 0, playback blocks discarded at their real-time pace.
//
// What it owns: the device layer (TZUVAudioRT), the stream and its
// converter, the DTMF decoder, the block queue, fixed buffers sized for
// factor 5 at 48000 Hz (nothing is allocated per pass), its waiter, and a
// small helper thread that aborts the stream for SetHardwareHung.
//
// How others drive it (the engine thread, a local test command): a request
// (CaptStart ... PlayStop) checks the mode, sets the new mode, records what
// it asks with its time-out, wakes the thread and returns at once; it never
// waits. The thread resolves the device (re-creating the device layer when
// ReinitAudioEngine is set) and opens a stream only if the mode at that time
// still needs one of that kind, so a later request supersedes an earlier
// one. A request the thread has not carried out in its time is reported by
// CheckRequests ("HW_START_PLAY: timeout: 1500"), once, marking the thread
// hung and emptying its queue; the engine calls it in every pass, every
// request calls it first, and WaitRequestsDone waits for the requests on a
// condition (tests, local commands).
//
// How it sleeps: on its waiter, for the software clock's next tick, or for
// the pause after a failure: a failed read or write reopens the stream, and a
// pass that raised starts the next, only after one buffer period, then two,
// four ... up to 2 s; a request or termination ends the pause, and the first
// good pass resets it. Reads and writes block in PortAudio at the card's pace.
// A device that does not (the ALSA null and file plugins, a driver that does
// not pace) is paced by the thread's clock once it runs ahead of it by more
// than its latency, two buffers and kAudioPaceSlackMs: after each such pass
// the thread sleeps on its waiter until it is back at that lead, and names
// the device once per direction ("WARNING: AUDIO: Input (capture) audio
// device runs faster than real time, paced by the system clock: ...").
// Time in which nothing moved is no credit, and a clock that runs a little
// fast (kAudioPaceDriftDivisor) gathers no lead, so a card or a sound server
// is never paced, however long its stream runs.
// A playback card that fails (a write, or its open) is not stood in for by
// the software clock: the owner is told once (kAudioLevelDeviceLost), the
// failure is logged once, and until the card opens again nothing is
// reported and what is queued is dropped; the reopened stream starts with
// silence and tells kAudioLevelDeviceBack on its first write.
//
// Ending: TerminateAndWake, then the destructor waits up to 2000 ms. A
// thread that does not end (stuck in PortAudio on a hung device) is never
// freed under itself: OnThreadHung is raised, its events are switched off,
// and the thread is parked with everything it uses (device layer, stream,
// converter, queue) in a process-wide list that is never destroyed; when it
// ends it releases its own system thread. This is the one thread of the
// program that is neither joined nor stopped. Its owner must keep the pool
// for the process's life (the engine keeps its pool and FIFOs).
//
// Locks, in order: the event lock (held while an event runs, so a parked
// thread raises nothing once its owner has gone) before whatever a handler
// takes; the request lock and the stream lock are never held while an event
// runs. SetTestTone takes no lock that an event holds, so the radio may call
// it under the lock its tone query takes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio/thread/obx_zuv_cli_paudio_t.h"
#include "config/types/obx_zuv_setup_types.h"

class TObxPoolBuffers;
class TObxPoolFifo;
class TZUVAudioPACore;

// The stream the thread has open, as the thread published it once the open
// succeeded; all empty while no stream is open.
struct TZUVAudioStreamState {
  bool Open = false;              // a stream is open
  bool Input = false;             // it captures
  int32_t DeviceIndex = -1;       // the PortAudio device it runs on
  double DefaultLowLatency = 0;   // the device's defaults for that direction (s)
  double DefaultHighLatency = 0;  //
  double StreamLatency = 0;       // the stream's own input or output latency (s)
};

// What tests replace.
struct TZUVAudioPASeams {
  // The thread's tick (default GetTickMs): request times, the software
  // clock, the detector time.
  std::function<uint32_t()> Clock;
  // False: no thread starts; a test runs the passes itself through the test
  // access.
  bool StartThread = true;
  // Told on the audio thread before each of its sleeps (software clock,
  // pause after a failure, pacing) with the time-out in ms.
  std::function<void(int32_t timeoutMs)> OnWait;
  // False: a device that runs ahead of real time is not paced (tests that
  // run file devices at CPU speed on purpose).
  bool PaceDevices = true;
};

class TZUVAudioPA {
 public:
  // flags: kAudioFlagNoDtmf. stderrFile: where descriptor 2 goes while
  // PortAudio starts (empty: /dev/null). pool: the owner's, kept for the
  // process's life. Every [Audio] value passes its normaliser here; [System]
  // LogAudioDeviceLatency and LogAudioDetectorTime gate the latency and
  // detector-time lines. Events are fixed before the thread starts (here).
  // Raises what the device layer raises when PortAudio cannot start.
  TZUVAudioPA(uint32_t flags, const std::string& stderrFile, TObxPoolBuffers& pool,
              const TZUVCfgAudioParams& audio, const TZUVSystemParameters& system,
              TZUVAudioPAEvents events, TZUVAudioPASeams seams = TZUVAudioPASeams());
  // Terminates and waits up to 2000 ms; a thread that did not end is parked
  // (see above). Never throws.
  ~TZUVAudioPA();
  TZUVAudioPA(const TZUVAudioPA&) = delete;
  TZUVAudioPA& operator=(const TZUVAudioPA&) = delete;

  // ---- Requests (the owner's thread). Results: CaptStartBack, CaptStop and
  // PlayStop give 0 when already in the asked state, else -1; CaptStart and
  // PlayStart always -1. A request in a wrong mode reports "CaptStart: mode
  // is PLAY; must be STOP or CAPT_BACK" (and its kin) through OnError and
  // changes nothing else but the queue (see each).
  int32_t CaptStart();      // STOP or CAPT_BACK -> CAPT
  int32_t CaptStartBack();  // STOP or CAPT -> CAPT_BACK; empties the queue
  int32_t CaptStop();       // CAPT or CAPT_BACK -> STOP; empties the queue
  // STOP -> PLAY: prebufferMs rounded to whole buffers of silence before the
  // first block, bufferLimitMs (0: no limit) for PlayPCMArray, silent: the
  // stream plays silence whatever is queued. leadBlocks: blocks of silence
  // (0..OutFactor) before the first block when the prebuffer is none, the
  // margin that speech arriving in real time needs.
  int32_t PlayStart(int32_t prebufferMs, int32_t bufferLimitMs, bool silent,
                    int32_t leadBlocks = 0);
  int32_t PlayStop();     // PLAY -> STOP; empties the queue
  int32_t StopCurrent();  // CaptStop or PlayStop by the mode; 0 in STOP
  // Reports every request not carried out in its time, once: OnError with
  // its tag ("HW_STOP_CAPT: timeout: 1740"), Hung set, queue emptied. The
  // first form reads the thread's clock.
  void CheckRequests();
  void CheckRequests(uint32_t now);
  // Waits on a condition until every request is carried out, reporting
  // time-outs as they fall due; false when one timed out or ms passed.
  bool WaitRequestsDone(int32_t ms);

  // ---- Blocks (the owner's thread).
  // Queues count pool blocks for playback; the blocks always change hands
  // (queued or back in the pool). Hung or not in PLAY: all go back (the
  // latter with "PlayPCMArray: mode is ...; must be PLAY"). With a play
  // buffer limit, blocks beyond limit + prebuffer + 2 queued are dropped in
  // multiples of 5, carrying what this call cannot drop into later calls.
  void PlayPCMArray(void* const* blocks, int32_t count);
  // Every queued block back to the pool; QueueReset set.
  void ClearQueue();
  // Keeps only the newest PreCapturedBlocks captured blocks.
  void TrimPreCaptured();
  void SetPlayBufferLimit(int32_t ms);  // (ms + 20) div 40 blocks; 0: none
  // The blocks dropped at the limit and refused by the queue since the last
  // call (or the stream's open); both become 0.
  void TakeSkippedCounters(int32_t& atLimit, int32_t& queueFull);
  // The block queue: captured blocks (capture modes) or blocks to play.
  TObxPoolFifo& Queue();
  // The queue was emptied or ran dry, and nothing was queued since.
  bool QueueReset() const;

  // ---- Settings and state (any thread).
  int32_t RoundToPlayBuffer(int32_t ms) const;  // RoundToBuffers(ms) x OutFactor x 40
  int32_t PlayBuffersToMs(int32_t n) const;     // n x OutFactor x 40
  int32_t CaptBuffersToMs(int32_t n) const;     // n x InFactor x 40
  // The output mute of the playback: while on, silence is written whatever
  // is queued (the queued blocks still play out at their pace, silently).
  // Holds for the stream that plays or is being opened; the next PlayStart
  // sets it anew from its own argument. Never waits.
  void SetPlaySilent(bool on);
  bool PlaySilent() const;
  // The test tone on the second playback channel. In PLAY the stream is
  // reopened with or without it; never waits, takes no lock an event holds.
  void SetTestTone(bool on);
  // true: the owner found the audio dead; the queue is emptied and the
  // stream aborted (by the helper thread, so a stuck device never blocks
  // the caller). PlayPCMArray returns blocks at once while set.
  void SetHardwareHung(bool on);
  void TerminateAndWake();
  TZUVAudioMode Mode() const;
  bool Hung() const;
  bool Running() const;   // the thread has started
  bool Finished() const;  // the thread's loop has ended
  uint32_t Now() const;   // the thread's clock
  int32_t InFactor() const;
  int32_t OutFactor() const;
  int32_t PreCapturedBlocks() const;
  int32_t PlayBufferLimit() const;  // blocks
  // The open stream (the local test commands time and describe it). Takes
  // only a small lock of its own, so it never waits for a stuck device.
  TZUVAudioStreamState StreamState() const;

  // ---- Parked threads (tests).
  // Threads parked so far, and whether every one of them has ended.
  static int32_t ParkedCount();
  static bool WaitParkedFinished(int32_t ms);

 private:
  friend class TZUVAudioPATestAccess;
  std::unique_ptr<TZUVAudioPACore> core_;
};
