/*
 * Builds the worker ports the engine runs on: the Make methods pass the engine's context to the
 * matching adapter and hand the result straight to the caller, who owns it, as the factory keeps
 * no pointer to it. Audio and command also get a small struct of settings or hooks filled in here.
 * The inert audio port at the end plays nothing and only returns blocks to their pool.
 */
#include "app/obx_zuv_app_factory.h"

#include "engine/workers/obx_zuv_audio_adapter.h"
#include "engine/workers/obx_zuv_command_adapter.h"

#include <cstdlib>
#include <utility>

#include "engine/workers/obx_zuv_executor_adapter.h"
#include "engine/workers/obx_zuv_player_adapter.h"
#include "engine/workers/obx_zuv_radio_adapter.h"
#include "engine/workers/obx_zuv_recorder_adapter.h"

TZUVAppWorkerFactory::TZUVAppWorkerFactory(std::string engine_text)
    : engine_text_(std::move(engine_text)) {}

std::unique_ptr<TZUVAudioPort> TZUVAppWorkerFactory::MakeAudio(const TZUVAudioContext& context) {
  // Without ZUV_TEST_HOOKS the seams keep their defaults. With it, only the variable's presence
  // counts, so a value of "0" also turns pacing off.
  TZUVAudioPASeams seams;
#ifdef ZUV_TEST_HOOKS
  // The whole-program tests of an engine behind a sound device that runs at
  // CPU speed: with ZUV_TEST_AUDIO_UNPACED set, the audio thread leaves such
  // a device unpaced.
  if (std::getenv("ZUV_TEST_AUDIO_UNPACED") != nullptr) seams.PaceDevices = false;
#endif
  return std::make_unique<TZUVAudioAdapter>(context, std::move(seams));
}

std::unique_ptr<TZUVRadioPort> TZUVAppWorkerFactory::MakeRadio(const TZUVRadioContext& context) {
  return MakeRadioAdapter(context);
}

std::unique_ptr<TZUVPlayerPort> TZUVAppWorkerFactory::MakePlayer(const TZUVPlayerContext& context) {
  return MakePlayerAdapter(context);
}

std::unique_ptr<TZUVRecorderPort> TZUVAppWorkerFactory::MakeRecorder(
    const TZUVRecorderContext& context) {
  return MakeRecorderAdapter(context);
}

std::unique_ptr<TZUVExecutorPort> TZUVAppWorkerFactory::MakeExecutor(
    const TZUVExecutorContext& context) {
  return MakeExecutorAdapter(context);
}

std::unique_ptr<TZUVProcessStarter> TZUVAppWorkerFactory::MakeProcessStarter() {
  return MakeProcessRunner();
}

std::unique_ptr<TZUVCommandPort> TZUVAppWorkerFactory::MakeCommand(
    const TZUVCommandContext& context) {
  TZUVCommandEngineHooks hooks;
  // Abort is the one hook set here; the others stay as default-constructed.
  hooks.Abort = context.Callbacks.Abort;
  return MakeCommandAdapter(context, std::move(hooks));
}

// ==== Inert ports ============================================================

// The capture FIFO's storage blocks: it never holds a block here.
constexpr int32_t kInertFifoItems = 16;

// The capture FIFO keeps to the caller's pool by address, so the pool must outlive this port.
TZUVInertAudio::TZUVInertAudio(TObxPoolBuffers& pool)
    : pool_(pool), capture_(&pool, kInertFifoItems) {}

// Blocks passed in are given up by the caller, so dropping them unplayed would drain the pool. A
// null array or a count of zero or less does nothing.
void TZUVInertAudio::PlayPCMArray(void* const* blocks, int32_t count) {
  if (blocks != nullptr && count > 0) pool_.FreeList.PutArray(blocks, count);
}

