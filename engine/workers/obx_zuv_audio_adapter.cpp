/*
 * Joins the engine's audio port to one TZUVAudioPA. Construction does the real work: it turns the
 * engine's options into thread flags and the engine's callbacks into the thread's event record.
 * After that, requests travel down through audio_ and events travel up through the copied
 * callbacks. The adapter adds no state, lock or check of its own.
 */
#include "engine/workers/obx_zuv_audio_adapter.h"

#include <string>
#include <utility>

#include "engine/obx_zuv_cli_mngr_types.h"
#include "foundation/containers/obx_pool_buffers.h"

namespace {

// The thread's events from the engine's record; an empty callback stays
// empty, so the thread knows it is not set.
TZUVAudioPAEvents EventsOf(const TZUVAudioCallbacks& c) {
  TZUVAudioPAEvents e;
  e.OnError = c.OnError;
  e.OnWarning = c.OnWarning;
  e.OnDebug = c.OnDebug;
  e.OnIdleTick = c.OnIdleTick;
  // A lambda around an empty callback would itself count as set, and calling it would throw
  // std::bad_function_call, hence the test before each wrapping. The lambda holds its own copy of
  // the callback, so it does not depend on c staying alive.
  if (c.OnCaptureLevel) {
    e.OnCaptureLevel = [f = c.OnCaptureLevel](uint32_t level, TZUVAudioMode mode) {
      f(level, mode);
    };
  }
  if (c.OnPlayLevel) {
    e.OnPlayLevel = [f = c.OnPlayLevel](uint32_t level, TZUVAudioMode mode) { f(level, mode); };
  }
  if (c.OnStreamOpened) {
    // The thread's bool is dropped here; the engine's callback takes the mode alone.
    e.OnStreamOpened = [f = c.OnStreamOpened](bool, TZUVAudioMode mode) { f(mode); };
  }
  if (c.OnStreamClosed) {
    e.OnStreamClosed = [f = c.OnStreamClosed](TZUVAudioMode mode) { f(mode); };
  }
  e.OnPlayStopped = c.OnPlayStopped;
  e.OnPoolShort = c.OnPoolShort;
  e.OnPlaySkipped = c.OnPlaySkipped;
  e.OnDtmfDigit = c.OnDtmfDigit;
  e.OnAudioReinitialized = c.OnAudioReinitialized;
  if (c.OnToneQuery) {
    // The callback gets the address and byte size of the caller's record, so the pointer must not
    // be kept after the call. Its result goes back to the thread.
    e.OnToneQuery = [f = c.OnToneQuery](TZUVAudioToneParams& tone) {
      return f(&tone, static_cast<int32_t>(sizeof tone));
    };
  }
  // OnThreadHung stays empty: the engine never frees a thread that still
  // runs (it keeps the port), so it never sees one parked.
  return e;
}

// Tests a single bit: options with kMngrOptAudioFlag set give kAudioFlagNoDtmf whatever else is
// set, and options of 0 give 0.
uint32_t FlagsOf(uint32_t options) {
  return (options & kMngrOptAudioFlag) != 0 ? kAudioFlagNoDtmf : 0u;
}

}  // namespace

// When the construction of the thread object throws, no adapter comes into being. The methods
// below therefore use audio_ without a null test.
TZUVAudioAdapter::TZUVAudioAdapter(const TZUVAudioContext& context, TZUVAudioPASeams seams)
    : audio_(std::make_unique<TZUVAudioPA>(FlagsOf(context.Options), std::string(), context.Pool,
                                           context.Settings.Audio, context.Settings.System,
                                           EventsOf(context.Callbacks), std::move(seams))) {}

int32_t TZUVAudioAdapter::CaptStartBack() {
  return audio_->CaptStartBack();
}

int32_t TZUVAudioAdapter::CaptStart() {
  return audio_->CaptStart();
}

int32_t TZUVAudioAdapter::CaptStop() {
  return audio_->CaptStop();
}

int32_t TZUVAudioAdapter::PlayStart(int32_t prebuffer_ms, int32_t limit_ms, bool silent,
                                    int32_t lead_blocks) {
  return audio_->PlayStart(prebuffer_ms, limit_ms, silent, lead_blocks);
}

int32_t TZUVAudioAdapter::PlayStop() {
  return audio_->PlayStop();
}

int32_t TZUVAudioAdapter::StopCurrent() {
  return audio_->StopCurrent();
}

void TZUVAudioAdapter::PlayPCMArray(void* const* blocks, int32_t count) {
  audio_->PlayPCMArray(blocks, count);
}

void TZUVAudioAdapter::ClearQueue() {
  audio_->ClearQueue();
}

void TZUVAudioAdapter::TrimPreCaptured() {
  audio_->TrimPreCaptured();
}

void TZUVAudioAdapter::SetPlayBufferLimit(int32_t ms) {
  audio_->SetPlayBufferLimit(ms);
}

void TZUVAudioAdapter::SetHardwareHung(bool hung) {
  audio_->SetHardwareHung(hung);
}

void TZUVAudioAdapter::CheckRequests(uint32_t) {
  audio_->CheckRequests();
}

void TZUVAudioAdapter::SetTestTone(bool on) {
  audio_->SetTestTone(on);
}

void TZUVAudioAdapter::TakeSkippedCounters(int32_t& at_limit, int32_t& queue_full) {
  audio_->TakeSkippedCounters(at_limit, queue_full);
}

int32_t TZUVAudioAdapter::RoundToPlayBuffer(int32_t ms) const {
  return audio_->RoundToPlayBuffer(ms);
}

int32_t TZUVAudioAdapter::PlayBuffersToMs(int32_t n) const {
  return audio_->PlayBuffersToMs(n);
}

int32_t TZUVAudioAdapter::CaptBuffersToMs(int32_t n) const {
  return audio_->CaptBuffersToMs(n);
}

TZUVAudioMode TZUVAudioAdapter::Mode() const {
  return audio_->Mode();
}

bool TZUVAudioAdapter::Hung() const {
  return audio_->Hung();
}

// Counts the same queue that CaptureFifo hands out, so true means only that blocks are waiting
// there.
bool TZUVAudioAdapter::PlayQueueHasBlocks() const {
  return audio_->Queue().Count() > 0;
}

bool TZUVAudioAdapter::PlayQueueReset() const {
  return audio_->QueueReset();
}

void TZUVAudioAdapter::SetPlaySilent(bool on) {
  audio_->SetPlaySilent(on);
}

// Returns the queue itself, not a copy: a block taken from it no longer counts in
// PlayQueueHasBlocks.
TObxPoolFifo& TZUVAudioAdapter::CaptureFifo() {
  return audio_->Queue();
}

void TZUVAudioAdapter::TerminateAndWake() {
  audio_->TerminateAndWake();
}

bool TZUVAudioAdapter::Running() const {
  return audio_->Running();
}

bool TZUVAudioAdapter::Finished() const {
  return audio_->Finished();
}

// Leaves the seams at their default; a caller with seams of its own must construct the adapter
// directly.
std::unique_ptr<TZUVAudioPort> MakeAudioAdapter(const TZUVAudioContext& context) {
  return std::make_unique<TZUVAudioAdapter>(context);
}
