// The engine's sounds as the link's state machine needs them: a service
// sound played into the radio or sent into the network, the player's
// reports (codes 123 to 126) and what follows when a sound ends. The hour
// announcements, the informer and the connect sounds build on these.
#include <algorithm>

#include "config/types/obx_zuv_cli_types.h"
#include "engine/obx_zuv_cli_mngr.h"
#include "foundation/base/obx_exception.h"

namespace {

// Blocks of a sound sent into the network at most (5 s).
constexpr int32_t kTransitBudgetBlocks = 125;

}  // namespace

// ==== Starting a sound =======================================================

bool TZUVManager::PlaySound(TZUVSoundMode mode, TZUVServiceSound sound, bool quiet) {
  if (!player_->IsSoundEnabled(sound)) return false;
  player_finished_ = false;
  sound_pending_ = false;
  player_started_ = false;
  const TZUVSoundMode previous = SoundMode();
  SetSoundMode(mode);
  try {
    player_->StopSound();
    if (audio_) {
      audio_->ClearQueue();
      audio_->SetPlayBufferLimit(0);
    }
    sound_pending_ = true;
    player_->PlayServiceSound(sound, quiet);
  } catch (...) {
    SetSoundMode(previous);
    throw;
  }
  // Every sound the player takes ends with one end report, also one that a
  // later sound cuts off.
  ++sound_ends_owed_;
  if (mode == msm_Transit) transit_budget_ = kTransitBudgetBlocks;
  return true;
}

bool TZUVManager::PlayServiceSoundNow(TZUVServiceSound sound) {
  if (audio_) audio_->StopCurrent();
  return PlaySound(msm_Service, sound);
}

bool TZUVManager::PlayServiceSoundChecked(TZUVServiceSound sound) {
  return PlaySoundChecked(msm_Service, sound);
}

bool TZUVManager::PlaySoundChecked(TZUVSoundMode mode, TZUVServiceSound sound) {
  ReloadCarrierProtect();
  if (!player_->IsSoundEnabled(sound)) {
    RequestBackgroundCapture();
    return false;
  }
  if (audio_) audio_->StopCurrent();
  KeyPttByPolicy(mode);
  SetLight(false);
  return PlaySound(mode, sound);
}

// ==== The player's reports ===================================================

void TZUVManager::PlayerDataReady() {
  sound_pending_ = false;
  ReaderData();
}

void TZUVManager::PlayerStarted() {
  // A report of a sound that was cut off before it arrived (the mode is
  // normal again) keys nothing.
  if (!player_started_ && SoundMode() != msm_Normal) {
    player_started_ = true;
    if (SoundMode() != msm_Transit) SetupSoundPlayback();
  }
  Fire(events_.OnExternalSoundStarted);
  ReaderData();
}

void TZUVManager::ServiceSoundStarted(TZUVServiceSound sound) {
  if (sound == csnd_ServerBOT || sound == csnd_ServerEOT) {
    // Into the network: the blocks go to the protocol.
    player_started_ = false;
    Fire(events_.OnServiceSoundStarted, sound);
    ReaderData();
    return;
  }
  if (SoundMode() != msm_Normal) {
    player_started_ = true;
    SetupSoundPlayback();
  }
  Fire(events_.OnServiceSoundStarted, sound);
}

void TZUVManager::SetupSoundPlayback() {
  StopCapture();
  const bool was_keyed = ptt_keyed_;
  KeyPttByPolicy(SoundMode());
  SetLight(false);
  if (audio_ && audio_->Mode() != AMODE_PLAY) {
    audio_->ClearQueue();
    StartPlayback(false, nullptr, was_keyed);
  }
}

void TZUVManager::ReaderData() {
  std::array<void*, kMngrFlatDataBatch>& blocks = block_batch_;
  if (!player_started_) {
    // Into the network, only while an own transmission is requested, runs
    // or ends; at most the budget of a transit sound, the rest goes back.
    const uint8_t state = LinkState();
    if (state != LINK_TX && state != LINK_TX_ENDING && state != LINK_TX_REQUEST) return;
    for (;;) {
      const int32_t n = player_->TakeBlocks(blocks.data(), kMngrFlatDataBatch);
      if (n <= 0) break;
      int32_t sent = 0;
      if (SoundMode() == msm_Transit) {
        sent = std::min(n, std::max<int32_t>(transit_budget_, 0));
        if (sent > 0) {
          core_->Fifo3.PushArray(blocks.data(), sent);
          protocol_port_->Wake();
        }
        transit_budget_ -= sent;
      }
      if (n > sent) core_->Pool.FreeList.PutArray(blocks.data() + sent, n - sent);
      if (SoundMode() == msm_Transit && transit_budget_ <= 0) {
        SetSoundMode(msm_Normal);
        if (tx_confirm_pending_ && LinkState() == LINK_TX_ENDING) FinishTx();
      }
    }
    return;
  }
  for (;;) {
    const int32_t n = player_->TakeBlocks(blocks.data(), kMngrFlatDataBatch);
    if (n <= 0) break;
    if (audio_) {
      audio_->PlayPCMArray(blocks.data(), n);
    } else {
      core_->Pool.FreeList.PutArray(blocks.data(), n);
    }
  }
}

void TZUVManager::PlayerEndOfSource() {
  if (sound_ends_owed_ > 1) {
    // The end of a sound that a later one cut off.
    --sound_ends_owed_;
    return;
  }
  sound_ends_owed_ = 0;
  // No sound of the engine's own plays (it was cut off): nothing ends.
  if (SoundMode() == msm_Normal) return;
  player_finished_ = true;
  if (!player_started_) {
    // A sound sent into the network ends with its source.
    Fire(events_.OnServiceSoundStopped);
    OnSoundEnd();
  }
}

// ==== The end of a sound =====================================================

void TZUVManager::OnSoundEnd() {
  const TZUVSoundMode mode = SoundMode();
  switch (mode) {
    case msm_Normal: {
      const uint8_t state = LinkState();
      if (state == LINK_RX_DRAINING) {
        DrainedPlayStop();
      } else if (state == LINK_RX) {
        // The playback ran dry while the speech goes on.
      } else if ((audio_ && audio_->Mode() == AMODE_PLAY) || ptt_keyed_) {
        // A playback with nothing left to play outside a reception ends
        // here rather than keeping PTT keyed over silence.
        TrPlayStop();
      }
      break;
    }
    case msm_Service:
    case msm_RadioEOT:
    case msm_Hour:
    case msm_HourExt:
    case msm_Annon:
    case msm_AnnonExt:
    case msm_ExtFile:
      if (player_finished_) EndSoundSequence();
      break;
    case msm_RadioBOT:
      if (player_finished_) {
        Fire(events_.OnServiceSoundStopped);
        const bool was_keyed = ptt_keyed_;
        SetSoundMode(msm_Normal);
        KeyPttByPolicy(msm_Normal);
        SetLight(false);
        StartPlayback(true, &pending_speaker_, was_keyed);
      }
      break;
    case msm_Conn:
    case msm_ConnExt:
      if (player_finished_) {
        EndSoundSequence();
        protocol_port_->EnableAudioReceive();
        // A carrier that came during the connect sequence asks now.
        if (local_carrier_) CheckWaitingCarrier();
      }
      break;
    case msm_Transit:
      SetSoundMode(msm_Normal);
      if (tx_confirm_pending_ && LinkState() == LINK_TX_ENDING) FinishTx();
      break;
    default:
      throw Exception("Unknown sound mode (3)");
  }
}

void TZUVManager::FireSoundEnded(TZUVSoundMode mode) {
  if ((mode >= msm_Hour && mode <= msm_ExtFile) || mode == msm_ConnExt) {
    Fire(events_.OnExternalSoundStopped);
  } else {
    Fire(events_.OnServiceSoundStopped);
  }
}

void TZUVManager::EndSoundSequence() {
  const TZUVSoundMode mode = SoundMode();
  if (static_cast<int>(mode) >= TZUVEnumCount<TZUVSoundMode>::Value) {
    throw Exception("Unknown sound mode (2)");
  }
  // Offline the flat queue holds only what the lost link left behind (its
  // reception's stop): nothing of it plays, and the sound must end as with
  // nothing waiting, its PTT released.
  if ((LinkFlags() & kLinkFlagOnline) == 0) ClearFlatQueue();
  if (core_->Flat.Count() == 0) {
    if ((audio_ && audio_->Mode() == AMODE_PLAY) || ptt_keyed_ ||
        (LinkFlags() & kLinkFlagRadioAudio) != 0) {
      sound_pending_ = true;
      TrPlayStop();
    } else if (mode != msm_Normal) {
      FireSoundEnded(mode);
    }
    SetSoundMode(msm_Normal);
    return;
  }
  // Network speech waits: it plays next (unless an own transmission or a
  // draining reception holds the queue; the drain then takes it later).
  FireSoundEnded(mode);
  SetSoundMode(msm_Normal);
  if (FlatDrainHeld()) return;
  const int32_t waiting = core_->Flat.Count();
  DrainFlatQueue();
  if (core_->Flat.Count() == waiting) throw Exception("No commands{1}");
}
