// The audio thread behind the engine's audio port: a TZUVAudioPA over the
// context's pool and [Audio] and [System] settings, whose events go to the
// callbacks record the engine filled (each only when set). Every port call
// passes straight to the thread, whose requests never wait. The program's
// worker factory makes it; engine tests plug it into the rig's factory.
#pragma once

#include <memory>

#include "audio/thread/obx_zuv_cli_paudio.h"
#include "engine/obx_zuv_cli_mngr_ports.h"

class TZUVAudioAdapter : public TZUVAudioPort {
 public:
  // Starts the audio thread; the manager's audio option bit switches DTMF
  // detection off. Raises what the thread's construction raises.
  explicit TZUVAudioAdapter(const TZUVAudioContext& context,
                            TZUVAudioPASeams seams = TZUVAudioPASeams());
  // Ends the thread, or parks it when it is stuck (see the thread).
  ~TZUVAudioAdapter() override = default;

  int32_t CaptStartBack() override;
  int32_t CaptStart() override;
  int32_t CaptStop() override;
  int32_t PlayStart(int32_t prebuffer_ms, int32_t limit_ms, bool silent,
                    int32_t lead_blocks) override;
  int32_t PlayStop() override;
  int32_t StopCurrent() override;
  void PlayPCMArray(void* const* blocks, int32_t count) override;
  void ClearQueue() override;
  void TrimPreCaptured() override;
  void SetPlayBufferLimit(int32_t ms) override;
  void SetHardwareHung(bool hung) override;
  // The thread's own tick times its requests (the engine's now is the same
  // clock in the program, a manual one in tests).
  void CheckRequests(uint32_t now) override;
  void SetTestTone(bool on) override;
  void TakeSkippedCounters(int32_t& at_limit, int32_t& queue_full) override;
  int32_t RoundToPlayBuffer(int32_t ms) const override;
  int32_t PlayBuffersToMs(int32_t n) const override;
  int32_t CaptBuffersToMs(int32_t n) const override;
  TZUVAudioMode Mode() const override;
  bool Hung() const override;
  bool PlayQueueHasBlocks() const override;
  bool PlayQueueReset() const override;
  void SetPlaySilent(bool on) override;
  TObxPoolFifo& CaptureFifo() override;
  void TerminateAndWake() override;
  bool Running() const override;
  bool Finished() const override;

  TZUVAudioPA& Audio() { return *audio_; }

 private:
  std::unique_ptr<TZUVAudioPA> audio_;
};

// The factory's entry: a TZUVAudioAdapter for the context.
std::unique_ptr<TZUVAudioPort> MakeAudioAdapter(const TZUVAudioContext& context);
