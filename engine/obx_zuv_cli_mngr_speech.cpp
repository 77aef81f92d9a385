// Speech through the engine as the link's state machine needs it: network
// speech from the flat play queue to the audio thread, captured speech from
// the audio thread to the protocol, the playback start and the level
// reports' steps that end a playback or pass captured blocks on. Blocks
// travel as pool pointers, at most 64 with one lock per batch.
#include <algorithm>
#include <string>

#include "config/types/obx_zuv_audio_settings.h"
#include "config/types/obx_zuv_cli_types.h"
#include "engine/obx_zuv_cli_mngr.h"
#include "foundation/base/obx_exception.h"
#include "foundation/time/obx_tick.h"

namespace {

// Level word bits of the audio thread's reports.
constexpr uint32_t kLevelBlocksOut = 0x1000000;  // capture: blocks pushed; play: all out

bool SameSpeaker(const TZUVClientRec& a, const TZUVClientRec& b) {
  return a.ID == b.ID && a.ON == b.ON && a.NN == b.NN && a.CT == b.CT && a.BC == b.BC &&
         a.DS == b.DS;
}

}  // namespace

void TZUVManager::StartPlayback(bool network, const TZUVClientRec* speaker, bool ptt_was_keyed) {
  if (network) SetSoundMode(msm_Normal);
  const uint32_t limit =
      TicksElapsed(rx_start_tick_, now_) +
      static_cast<uint32_t>(NormOutBufferLimitTime(core_->Settings.Audio.OutBufferLimitTime));
  if (audio_) {
    if (audio_->Mode() == AMODE_PLAY) {
      audio_->SetPlayBufferLimit(static_cast<int32_t>(limit));
    } else {
      StopCapture();
      const uint32_t lead = (!RadioActive() || ptt_was_keyed)
                                ? 0u
                                : ClampCtcssWakeTime(core_->Settings.Radio.CTCSSWakeTime);
      audio_->PlayStart(static_cast<int32_t>(lead), static_cast<int32_t>(limit), false);
    }
  }
  if (!network || speaker == nullptr) return;
  if (speaker_known_ && SameSpeaker(speaker_, *speaker)) return;
  // A new speaker: the reception before it (when one is open) ends first.
  RxEnd();
  speaker_ = *speaker;
  speaker_known_ = true;
  if (!speaker->ID.empty()) last_talker_key_ = speaker->ID;
  rx_counters_ = {};
  RunEventScript(false, true, 0);
  rx_open_ = true;
  Fire(events_.OnRxStarted, speaker_);
}

void TZUVManager::FlatPlayData(int32_t run) {
  TZUVQueueFlat& flat = core_->Flat;
  if ((LinkFlags() & kLinkFlagRadioAudio) == 0) {
    // No reception plays: the blocks go straight back to the pool.
    flat.Drop(std::min<int32_t>(run, kMngrFlatDataBatch));
    return;
  }
  const int32_t want = std::min<int32_t>(run, kMngrFlatDataBatch);
  const int32_t got = flat.GetArray(data_batch_.data(), want);
  int32_t blocks = 0;
  bool foreign = false;
  TZUVQueueCommandType foreign_kind = QCMD_NONE;
  for (int32_t i = 0; i < got; ++i) {
    TZUVQueueFlatRecord& r = data_batch_[i];
    if (r.Kind != QCMD_PLAY_DATA && !foreign) {
      foreign = true;
      foreign_kind = r.Kind;
    }
    if (r.Block != nullptr) block_batch_[blocks++] = r.Block;
    r.Block = nullptr;
    r.Clients.reset();
    r.Kind = QCMD_NONE;
  }
  if (got < want || foreign) {
    if (blocks > 0) core_->Pool.FreeList.PutArray(block_batch_.data(), blocks);
    if (got < want) throw Exception("Got unsynchonous command queue");
    throw Exception("Got " + ZUVQueueCommandTypeText(foreign_kind) +
                    " queue command instead of PLAY_DATA");
  }
  if (blocks == 0) return;
  if (audio_) {
    audio_->PlayPCMArray(block_batch_.data(), blocks);
  } else {
    core_->Pool.FreeList.PutArray(block_batch_.data(), blocks);
  }
}

void TZUVManager::CopyCaptureToProto() {
  if (!audio_) return;
  const int32_t n = audio_->CaptureFifo().PopArray(block_batch_.data(), kMngrFlatDataBatch);
  if (n <= 0) return;
  core_->Fifo3.PushArray(block_batch_.data(), n);
  protocol_port_->Wake();
}

void TZUVManager::CaptureLevel(uint32_t level) {
  if ((level & kLevelBlocksOut) != 0 && (LinkFlags() & kLinkFlagCaptureToProto) != 0 &&
      SoundMode() != msm_Transit) {
    CopyCaptureToProto();
  }
}

void TZUVManager::PlaybackLevel(uint32_t level) {
  if ((level & kLevelBlocksOut) == 0) {
    sound_pending_ = false;
    return;
  }
  // All audio is out: the end of the sound or of the reception, unless a
  // sound was asked for that has not delivered yet.
  if (!sound_pending_) OnSoundEnd();
}
