// The engine's own sounds: a service sound played into the radio or sent
// into the network, a run of queued files (hour and informer announcements,
// files named from outside, the files a script names), the player's reports
// (codes 123 to 127) and what follows when a sound ends, the connect sound
// after a login and the override files of the connect and roger sounds.
//
// Rules kept here:
// - The player owes one end report (code 124) per sequence it accepted;
//   only the last one owed ends the sound that plays now.
// - A sound from which the player delivers no block and which it does not
//   end within TZUVScriptTimes::SoundPendingMs of the request is given up
//   (the player reports a start when it opens the source, which says
//   nothing of blocks to come: a pool it must leave to the speech paths
//   holds it back): it is stopped and its sequence ends as if it had played
//   (PTT released, its events, the deferred DTMF command, background
//   capture), so a keyed transmitter is never left behind.
// - A sequence whose script still runs when its first file has played waits
//   at most TZUVScriptTimes::OutputGraceMs for the script's names, checked
//   each pass, never blocking the loop; a sequence that is stopped or
//   replaced stops its script.
// - Every way out of a connect sequence enables network audio at the
//   protocol once.
#include <algorithm>
#include <string>
#include <vector>

#include "config/types/obx_zuv_cli_types.h"
#include "config/types/obx_zuv_shared_constants.h"
#include "engine/obx_zuv_cli_mngr.h"
#include "foundation/base/obx_exception.h"
#include "foundation/text/obx_types.h"
#include "foundation/time/obx_tick.h"

namespace {

// Blocks of a sound sent into the network at most (5 s).
constexpr int32_t kTransitBudgetBlocks = 125;
// The start watch of queued files.
constexpr int32_t kWatchFiles = -1;

bool IsFileMode(TZUVSoundMode mode) {
  return (mode >= msm_Hour && mode <= msm_ExtFile) || mode == msm_ConnExt;
}

// A name a script printed, as a file: ".wav" added unless it ends in ".WAV"
// in any letter case.
std::u16string ScriptFileName(const std::u16string& dir, const std::u16string& name) {
  std::u16string file = dir + u"/" + name;
  bool has_wav = false;
  if (name.size() >= 4) {
    std::u16string tail = name.substr(name.size() - 4);
    for (char16_t& c : tail) {
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - (u'a' - u'A'));
    }
    has_wav = tail == u".WAV";
  }
  if (!has_wav) file += u".wav";
  return file;
}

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
  played_blocks_ = 0;
  if (mode == msm_Transit) transit_budget_ = kTransitBudgetBlocks;
  // The sequence this one replaces stops its script.
  if (job_mode_ != msm_Normal && job_mode_ != mode) CancelScriptJob();
  WatchSoundStart(sound);
  return true;
}

bool TZUVManager::PlayServiceSoundNow(TZUVServiceSound sound) {
  agc_init_capture_ = false;
  agc_init_play_ = false;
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
  agc_init_capture_ = false;
  agc_init_play_ = false;
  if (audio_) audio_->StopCurrent();
  KeyPttByPolicy(mode);
  SetLight(false);
  return PlaySound(mode, sound);
}

bool TZUVManager::FilesPlaying() const {
  return IsFileMode(SoundMode()) && !player_finished_;
}

void TZUVManager::StartQueuedFiles(TZUVSoundMode mode) {
  if ((LinkFlags() & kLinkFlagNoAnnounce) != 0) return;
  if (player_->QueuedFileCount() == 0) return;
  if (FilesPlaying()) {
    // The player adds the files to the run that plays: the marks of the
    // file that plays now stay, and no new end report is owed.
    if (job_mode_ != msm_Normal && job_mode_ != mode) CancelScriptJob();
    SetSoundMode(mode);
    player_->PlayQueuedFiles();
    return;
  }
  player_finished_ = false;
  sound_pending_ = false;
  player_started_ = false;
  if (job_mode_ != msm_Normal && job_mode_ != mode) CancelScriptJob();
  SetSoundMode(mode);
  player_->PlayQueuedFiles();
  ++sound_ends_owed_;
  played_blocks_ = 0;
  WatchSoundStart(kWatchFiles);
}

// ==== The start watch ========================================================

void TZUVManager::WatchSoundStart(int32_t sound) {
  start_watch_ = true;
  start_watch_sound_ = sound;
  start_watch_tick_ = now_;
  NoteDue(now_ + seams_.ScriptTimes.SoundPendingMs);
}

void TZUVManager::SoundWatch(uint32_t now) {
  if (start_watch_) {
    if (SoundMode() == msm_Normal) {
      // Ended or cut off meanwhile.
      start_watch_ = false;
    } else if (TicksElapsed(start_watch_tick_, now) >= seams_.ScriptTimes.SoundPendingMs) {
      SoundStartTimedOut();
    } else {
      NoteDue(start_watch_tick_ + seams_.ScriptTimes.SoundPendingMs);
    }
  }
  if (job_mode_ != msm_Normal && SoundMode() != job_mode_) {
    // The sequence of the script was stopped or replaced.
    CancelScriptJob();
  }
  if (output_wait_) {
    const TZUVSoundMode mode = SoundMode();
    if (!executor_->JobActive()) {
      FinishFirstFile(mode);
    } else if (TicksElapsed(output_wait_tick_, now) >= seams_.ScriptTimes.OutputGraceMs) {
      // Too late: the sequence ends as one without files.
      CancelScriptJob();
      FinishFirstFile(mode);
    } else {
      NoteDue(output_wait_tick_ + seams_.ScriptTimes.OutputGraceMs);
    }
  }
  if (connect_sequence_) {
    const TZUVSoundMode mode = SoundMode();
    if (mode != msm_Conn && mode != msm_ConnExt) EndConnectSequence();
  }
}

void TZUVManager::SoundStartTimedOut() {
  start_watch_ = false;
  const TZUVSoundMode mode = SoundMode();
  const std::u16string name = start_watch_sound_ == kWatchFiles
                                  ? std::u16string(u"queued files")
                                  : std::u16string(ZUVServiceSoundName(start_watch_sound_));
  Log(u"ERROR: READER: sound did not start: " + name);
  // The report of the sequence stopped here finds the mode normal (or a
  // later sound owed more) and changes nothing.
  player_->StopSound();
  player_started_ = false;
  sound_pending_ = false;
  CancelScriptJob();
  switch (mode) {
    case msm_Normal:
      break;
    case msm_Transit:
      SetSoundMode(msm_Normal);
      if (tx_confirm_pending_ && LinkState() == LINK_TX_ENDING) FinishTx();
      break;
    case msm_RadioBOT:
      // The reception it was to announce plays without it.
      RadioBotEnded();
      break;
    default:
      TrPlayStop();
      if (mode == msm_Conn || mode == msm_ConnExt) EndConnectSequence();
      break;
  }
}

// ==== The player's reports ===================================================

void TZUVManager::PlayerDataReady() {
  // Blocks in the player now belong to the sound asked for last: a stopped
  // sound leaves none behind.
  if (start_watch_ && player_->BlockCount() > 0) start_watch_ = false;
  sound_pending_ = false;
  ReaderData();
}

void TZUVManager::PlayerStarted() {
  // A report of a sound that was cut off before it arrived (the mode is
  // normal again) keys nothing.
  if (!player_started_ && SoundMode() != msm_Normal) {
    player_started_ = true;
    agc_init_capture_ = false;
    agc_init_play_ = false;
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
    agc_init_capture_ = false;
    agc_init_play_ = false;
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

// ReaderData (the player's blocks to the network or the radio) is a speech
// path: obx_zuv_cli_mngr_speech.cpp.

void TZUVManager::PlayerEndOfSource() {
  if (core_->Settings.System.LogReaderEof) Log(u"READER: got EOF");
  if (sound_ends_owed_ > 1) {
    // The end of a sound that a later one cut off.
    --sound_ends_owed_;
    return;
  }
  sound_ends_owed_ = 0;
  start_watch_ = false;
  // No sound of the engine's own plays (it was cut off): nothing ends.
  if (SoundMode() == msm_Normal) return;
  player_finished_ = true;
  if (!player_started_) {
    // A sound sent into the network (or one that never reached the radio)
    // ends with its source.
    Fire(events_.OnServiceSoundStopped);
    OnSoundEnd();
    return;
  }
  // The end comes with the last block out of the audio thread.
  if (core_->Settings.System.LogReaderSound) {
    Log(u"READER: stopped, read sound: " + Int64ToStrU(static_cast<int64_t>(played_blocks_) * 40) +
        u" ms");
  }
}

// ==== The end of a sound =====================================================

void TZUVManager::OnSoundEnd() {
  const TZUVSoundMode mode = SoundMode();
  switch (mode) {
    case msm_Normal: {
      const uint8_t state = LinkState();
      if (state == LINK_RX_DRAINING) {
        // The report may be one the audio thread sent when the stream ran
        // dry before the last packet's blocks came: those are still to
        // sound, and the report that they are out follows.
        if (!PlaybackSounding()) DrainedPlayStop();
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
    case msm_HourExt:
    case msm_AnnonExt:
    case msm_ExtFile:
      if (player_finished_) EndSoundSequence();
      break;
    case msm_RadioBOT:
      if (player_finished_) RadioBotEnded();
      break;
    case msm_Hour:
    case msm_Annon:
    case msm_Conn:
      if (player_finished_) FirstFileEnded(mode);
      break;
    case msm_ConnExt:
      if (player_finished_) {
        EndSoundSequence();
        EndConnectSequence();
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

void TZUVManager::RadioBotEnded() {
  Fire(events_.OnServiceSoundStopped);
  const bool was_keyed = ptt_keyed_;
  SetSoundMode(msm_Normal);
  KeyPttByPolicy(msm_Normal);
  SetLight(false);
  StartPlayback(true, &pending_speaker_, was_keyed);
}

void TZUVManager::FirstFileEnded(TZUVSoundMode mode) {
  if (job_mode_ == mode && executor_->JobActive()) {
    // The script has not printed its names yet: the sequence holds (the
    // pass looks again, and the job's end wakes it).
    if (!output_wait_) {
      output_wait_ = true;
      output_wait_tick_ = now_;
    }
    NoteDue(output_wait_tick_ + seams_.ScriptTimes.OutputGraceMs);
    return;
  }
  FinishFirstFile(mode);
}

void TZUVManager::FinishFirstFile(TZUVSoundMode mode) {
  output_wait_ = false;
  std::vector<std::u16string> names;
  if (job_mode_ == mode) {
    std::u16string line;
    while (executor_->PopLine(line)) names.push_back(line);
  }
  job_mode_ = msm_Normal;
  if (!names.empty()) {
    const std::u16string dir = ScriptFileDir(mode);
    for (const std::u16string& name : names) player_->QueueFile(ScriptFileName(dir, name));
    const TZUVSoundMode ext = mode == msm_Hour    ? msm_HourExt
                              : mode == msm_Annon ? msm_AnnonExt
                                                  : msm_ConnExt;
    StartQueuedFiles(ext);
    if (SoundMode() == ext) return;
  }
  EndSoundSequence();
  if (mode == msm_Conn) EndConnectSequence();
}

void TZUVManager::FireSoundEnded(TZUVSoundMode mode) {
  if (IsFileMode(mode)) {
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

// ==== The connect sound and the overrides ====================================

void TZUVManager::StartConnectSound() {
  SetConnectOverride();
  const TZUVSoundsParams& s = core_->Settings.Sounds;
  CancelScriptJob();
  if (s.ConnectSoundExtEnabled) {
    StartScriptJob(msm_Conn, s.ConnectSoundExtScript, std::u16string(), u"CONNECT",
                   std::u16string());
  }
  connect_sequence_ = true;
  if (!PlaySound(msm_Conn, csnd_Connect)) {
    CancelScriptJob();
    EndConnectSequence();
  }
}

void TZUVManager::EndConnectSequence() {
  if (!connect_sequence_) return;
  connect_sequence_ = false;
  if ((LinkFlags() & kLinkFlagOnline) != 0) protocol_port_->EnableAudioReceive();
  // A carrier that came during the connect sequence asks now.
  if (local_carrier_) CheckWaitingCarrier();
}

void TZUVManager::SetConnectOverride() {
  std::u16string file;
  if (connect_sounds_) {
    const TZUVConnectTarget target = protocol_port_->ConnectTarget();
    std::u16string found;
    if (connect_sounds_->Find(target.Host, target.Port, protocol_port_->GetNetworkName(), found)) {
      file = found;
    }
  }
  player_->SetConnectSoundFile(file);
}

void TZUVManager::SetRogerOverride() {
  std::u16string file;
  if (roger_sounds_ && !last_talker_key_.empty()) {
    std::u16string found;
    if (roger_sounds_->Find(last_talker_key_, found)) file = found;
  }
  player_->SetRogerSoundFile(file);
}

// ==== Queries ================================================================

std::u16string TZUVManager::GetServiceSoundFile(TZUVServiceSound sound) const {
  if (!player_->IsSoundEnabled(sound)) return std::u16string();
  return player_->SoundFilePath(sound);
}

bool TZUVManager::PopExternalSoundName(std::u16string& name) {
  return player_->PopStartedExternalFile(name);
}
