// The program's worker factory: the one place that sees every worker. The
// runner (obx_zuv_cli_run) builds the engine with it. It makes the real
// adapters of the workers that exist (the radio lines over the signaler,
// the sound player, the recorder, the executor and the process runner) and,
// for each worker still to come (the audio thread, the command thread), an
// inert port: its thread "runs" from construction and is finished once told
// to terminate, every request is ignored (blocks handed over go straight
// back to the pool), and it reports nothing. Each worker's adapter replaces
// its inert port here when it lands.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/obx_zuv_cli_mngr_ports.h"
#include "foundation/containers/obx_pool_buffers.h"

class TZUVAppWorkerFactory : public TZUVWorkerFactory {
 public:
  // engine_text: the text of the "-9" option in the system charset, for
  // the audio thread (kept until the audio adapter takes it).
  explicit TZUVAppWorkerFactory(std::string engine_text = std::string());

  std::unique_ptr<TZUVAudioPort> MakeAudio(const TZUVAudioContext& context) override;
  std::unique_ptr<TZUVRadioPort> MakeRadio(const TZUVRadioContext& context) override;
  std::unique_ptr<TZUVPlayerPort> MakePlayer(const TZUVPlayerContext& context) override;
  std::unique_ptr<TZUVRecorderPort> MakeRecorder(const TZUVRecorderContext& context) override;
  std::unique_ptr<TZUVExecutorPort> MakeExecutor(const TZUVExecutorContext& context) override;
  std::unique_ptr<TZUVProcessStarter> MakeProcessStarter() override;
  std::unique_ptr<TZUVCommandPort> MakeCommand(const TZUVCommandContext& context) override;

  const std::string& EngineText() const { return engine_text_; }

 private:
  const std::string engine_text_;
};

// ---- The inert ports (each replaced by its worker's adapter; the inert
// audio port stays for tests that run the engine without a sound device).

// Running until TerminateAndWake; the mode stays AMODE_STOP, requests answer
// 0 and change nothing; PlayPCMArray hands the blocks back to the pool; the
// capture FIFO stays empty.
class TZUVInertAudio : public TZUVAudioPort {
 public:
  explicit TZUVInertAudio(TObxPoolBuffers& pool);
  int32_t CaptStartBack() override { return 0; }
  int32_t CaptStart() override { return 0; }
  int32_t CaptStop() override { return 0; }
  int32_t PlayStart(int32_t, int32_t, bool, int32_t) override { return 0; }
  int32_t PlayStop() override { return 0; }
  int32_t StopCurrent() override { return 0; }
  void PlayPCMArray(void* const* blocks, int32_t count) override;
  void ClearQueue() override {}
  void TrimPreCaptured() override {}
  void SetPlayBufferLimit(int32_t) override {}
  void SetHardwareHung(bool) override {}
  void SetTestTone(bool) override {}
  void CheckRequests(uint32_t) override {}
  void TakeSkippedCounters(int32_t& at_limit, int32_t& queue_full) override {
    at_limit = 0;
    queue_full = 0;
  }
  int32_t RoundToPlayBuffer(int32_t ms) const override { return ms; }
  int32_t PlayBuffersToMs(int32_t n) const override { return n * 40; }
  int32_t CaptBuffersToMs(int32_t n) const override { return n * 40; }
  TZUVAudioMode Mode() const override { return AMODE_STOP; }
  bool Hung() const override { return false; }
  bool PlayQueueHasBlocks() const override { return false; }
  bool PlayQueueReset() const override { return true; }
  void SetPlaySilent(bool) override {}
  TObxPoolFifo& CaptureFifo() override { return capture_; }
  void TerminateAndWake() override { finished_.store(true, std::memory_order_release); }
  bool Running() const override { return !Finished(); }
  bool Finished() const override { return finished_.load(std::memory_order_acquire); }

 private:
  TObxPoolBuffers& pool_;
  TObxPoolFifo capture_;
  std::atomic<bool> finished_{false};
};
