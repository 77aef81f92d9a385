// The link, receive and transmit state machine: what each event does to the
// link state, the lines, the protocol and the sounds. Every decision that
// depends on what happens now reads the state's flag word
// (obx_zuv_cli_mngr_types.h).
//
// Rules kept everywhere here:
// - Every reception ends exactly once ("RXSTART" and "RXSTOP" alternate),
//   and so does every own transmission that started ("TXSTART", "TXSTOP").
// - PTT is keyed only while network speech plays (states 9 and 10) or from
//   a sound's request to its end; every way that stops the link's traffic
//   releases it.
#include <string>

#include "config/types/obx_zuv_cli_types.h"
#include "engine/obx_zuv_cli_mngr.h"
#include "foundation/base/obx_exception.h"
#include "foundation/time/obx_tick.h"

namespace {

bool IsKnownSoundMode(TZUVSoundMode mode) {
  return static_cast<int>(mode) < TZUVEnumCount<TZUVSoundMode>::Value;
}

}  // namespace

// ==== Small steps ============================================================

bool TZUVManager::PttSuppressed(TZUVSoundMode mode) const {
  switch (ptt_policy_) {
    case 0:
      return false;
    case 1:
      return (LinkFlags() & kLinkFlagRadioAudio) != 0 || mode == msm_RadioBOT ||
             mode == msm_RadioEOT;
    default:
      return true;
  }
}

void TZUVManager::KeyPttByPolicy(TZUVSoundMode mode) {
  SetPtt(!PttSuppressed(mode));
}

void TZUVManager::ChangePttPolicy(uint8_t policy) {
  if (policy == ptt_policy_) return;
  ptt_policy_ = policy;
  // Playing: the device has data still to sound, not only the tail of
  // what already went out.
  const bool playing = audio_ && audio_->Mode() == AMODE_PLAY &&
                       (audio_->PlayQueueHasBlocks() || !audio_->PlayQueueReset());
  const auto key_and_unmute = [this, playing] {
    if (playing && !ptt_keyed_) SetPtt(true);
    if (audio_) audio_->SetPlaySilent(false);
  };
  switch (policy) {
    case 0:
      key_and_unmute();
      break;
    case 1:
      if (!PttSuppressed(SoundMode())) {
        key_and_unmute();
        break;
      }
      // What plays now is not to go out on the transmitter: it goes on
      // silently, and a keyed PTT (keyed for it, or for a sound about to
      // start) is released.
      if (audio_) audio_->SetPlaySilent(true);
      SetPtt(false);
      break;
    default:
      // Never key: nothing that plays may sound, and every output that
      // marks a transmission goes off.
      if (audio_) audio_->SetPlaySilent(true);
      SetPtt(false);
      SetLight(false);
      break;
  }
}

void TZUVManager::RequestBackgroundCapture() {
  // Background capture would cut off a playback that runs (network speech
  // or a sound); the end of that playback asks for it again.
  if (!audio_) return;
  const TZUVAudioMode mode = audio_->Mode();
  if (mode != AMODE_PLAY && mode != AMODE_CAPT_BACK) audio_->CaptStartBack();
}

void TZUVManager::StopCapture() {
  if (!audio_) return;
  const TZUVAudioMode mode = audio_->Mode();
  if (mode == AMODE_CAPT || mode == AMODE_CAPT_BACK) audio_->CaptStop();
}

void TZUVManager::InterruptSound() {
  const TZUVSoundMode mode = SoundMode();
  if (mode == msm_Normal) return;
  player_->StopSound();
  if (audio_) audio_->ClearQueue();
  player_started_ = false;
  sound_pending_ = false;
  SetSoundMode(msm_Normal);
  if (mode >= msm_Hour && mode <= msm_ExtFile) {
    Fire(events_.OnExternalSoundAborted);
  } else if (mode == msm_ConnExt) {
    Fire(events_.OnExternalSoundAborted);
  } else {
    Fire(events_.OnServiceSoundStopped);
  }
}

// ==== Local carrier and the transmit request ================================

void TZUVManager::LocalCarrierBegins() {
  local_carrier_ = true;
  Fire(events_.OnCarrierOn);
  CheckWaitingCarrier();
}

void TZUVManager::CheckWaitingCarrier() {
  tx_approved_ = false;
  carrier_quiet_end_ = false;
  const uint16_t flags = LinkFlags();
  const bool may_ask = logged_in_ && login_done_;
  if ((flags & kLinkFlagBreakIn) != 0 && may_ask && core_->Settings.Radio.RxCarrierDetection) {
    // Break-in: the bare request; network speech goes on meanwhile, so the
    // carrier's end plays nothing into it.
    protocol_port_->RequestTx(0, 1);
    carrier_quiet_end_ = true;
    return;
  }
  if ((flags & kLinkFlagTxAllowed) != 0 && may_ask) {
    RequestTx(0);
    return;
  }
  if ((flags & kLinkFlagOnline) == 0 || !login_done_) {
    // No connection yet: offline, or the login still runs. The carrier
    // waits; a login that completes while it stays asks for it.
    tx_result_ = 1;
  } else {
    // Online but busy (own transmission, network speech without
    // break-in): the result of the last request stays and the carrier's
    // end plays no sound.
    carrier_quiet_end_ = true;
  }
  RequestBackgroundCapture();
}

void TZUVManager::RequestTx(uint8_t request_only) {
  if (request_only != 0) {
    protocol_port_->RequestTx(0, 1);
    return;
  }
  const uint8_t state = LinkState();
  const uint16_t flags = LinkStateFlags(state);
  // Before the login is done the protocol would refuse the request itself.
  if ((flags & kLinkFlagOnline) == 0 || !login_done_) {
    tx_result_ = 1;
    return;
  }
  // A request that waits may be repeated (the protocol's second answer).
  if ((flags & kLinkFlagTxAllowed) == 0 && state != LINK_TX_REQUEST) {
    tx_result_ = 3;
    return;
  }
  if (courtesy_pending_) DropCourtesy(false);
  tx_result_ = 2;
  DropDtmf();
  const bool first = state != LINK_TX_REQUEST;
  bool transit = false;
  if (player_->IsSoundEnabled(csnd_ServerBOT)) {
    transit = PlaySound(msm_Transit, csnd_ServerBOT, !first);
  }
  SetLinkState(LINK_TX_REQUEST);
  protocol_port_->RequestTx(1, 0);
  ResetSpeechStates();
  // Only the pre-captured blocks go with the request.
  if (audio_) audio_->TrimPreCaptured();
  if (!transit) CopyCaptureToProto();
  if (first && core_->Settings.System.LogTx) Fire(events_.OnTxRequested);
}

void TZUVManager::TxApproved() {
  if (network_name_.empty()) network_name_ = protocol_port_->GetNetworkName();
  const uint8_t state = LinkState();
  // An approval repeated while the transmission runs or ends changes
  // nothing: the transmission ends by its own steps.
  if (state == LINK_TX || state == LINK_TX_ENDING) return;
  if (!local_carrier_) {
    // The carrier went before the answer: ended at once, LIGHT untouched.
    protocol_port_->EndTx();
    if (state == LINK_TX_REQUEST) SetLinkState(LINK_IDLE);
    TxStatistics(false);
    RequestBackgroundCapture();
    return;
  }
  if (state == LINK_TX_REQUEST) {
    tx_result_ = 0;
    recorder_->Approve();
    SetLinkState(LINK_TX);
    if (ptt_keyed_) SetPtt(false);
    SetLight(true);
    if (audio_) {
      if (core_->Settings.Audio.InCaptureAfterApproval) audio_->ClearQueue();
      audio_->CaptStart();
    }
    RunEventScript(true, true, 0);
    tx_open_ = true;
    Fire(events_.OnTxStarted);
    return;
  }
  protocol_port_->EndTx();
  TxStatistics(false);
}

void TZUVManager::TxRefused() {
  if (LinkState() != LINK_TX_REQUEST) return;
  SetLinkState(LINK_IDLE);
  tx_result_ = 3;
  const TZUVCarrierTimes& carrier = carrier_.Times();
  if (carrier.RearmOnRefusal) {
    // A delay of 0 or below (a negative one cannot be waited for) resets
    // at once.
    if (carrier.RearmDelayMs == 0) {
      ResetCarrierDetector();
      tx_result_ = 0;
    } else {
      carrier_.Refused(now_);
    }
  }
  Fire(events_.OnTxRejected);
  PlayServiceSoundChecked(csnd_Reject);
}

void TZUVManager::TxSecondAnswer() {
  if (LinkState() != LINK_TX_REQUEST) return;
  tx_approved_ = true;
  if (!local_carrier_) {
    ResetSpeechStates();
    if (audio_) audio_->TrimPreCaptured();
    CopyCaptureToProto();
    return;
  }
  if (SoundMode() == msm_Transit) {
    player_->StopSound();
    player_started_ = false;
    SetSoundMode(msm_Normal);
  }
  if (audio_) audio_->TrimPreCaptured();
  RequestTx(0);
}

void TZUVManager::EndLocalCarrier() {
  local_carrier_ = false;
  Fire(events_.OnCarrierOff);
  const uint8_t state = LinkState();
  if (state == LINK_TX || state == LINK_TX_ENDING) {
    EndTxOrRequest();
    return;
  }
  if (state == LINK_TX_REQUEST) {
    protocol_port_->EndTx();
    SetLinkState(LINK_IDLE);
    bool played = false;
    if (tx_approved_) {
      played = PlayServiceSoundChecked(csnd_Reject);
    } else {
      Fire(events_.OnTxRequestDiscarded);
    }
    // The transmission is over, whether or not the server ever answered:
    // a command keyed during it runs now, not at some later, unrelated
    // sound's end.
    if (!played) ExecuteDeferredDtmf();
    return;
  }
  // A carrier that could not request while online, or that meets network
  // speech, ends without a sound (it would play into the speech or tell of
  // a request that was never made).
  if (carrier_quiet_end_ || (LinkFlags() & kLinkFlagRadioAudio) != 0) {
    carrier_quiet_end_ = false;
    ExecuteDeferredDtmf();
    return;
  }
  TZUVServiceSound sound = csnd_NoConnection;
  if ((LinkFlags() & kLinkFlagOnline) != 0) {
    switch (tx_result_) {
      case 0:
        sound = csnd_RadioEOT;
        break;
      case 1:
        sound = csnd_NoConnection;
        break;
      case 2:
        sound = csnd_Error;
        break;
      default:
        sound = csnd_Reject;
        break;
    }
  }
  bool played;
  if (sound == csnd_RadioEOT) {
    SetRogerOverride();
    played = PlaySoundChecked(msm_RadioEOT, sound);
  } else {
    played = PlayServiceSoundChecked(sound);
  }
  if (!played) ExecuteDeferredDtmf();
}

bool TZUVManager::EndTxOrRequest() {
  switch (LinkState()) {
    case LINK_TX:
    case LINK_TX_ENDING:
      TxEnd();
      return true;
    case LINK_TX_REQUEST:
      SetLinkState(LINK_IDLE);
      protocol_port_->EndTx();
      return true;
    default:
      return false;
  }
}

void TZUVManager::TxEnd() {
  if (LinkState() != LINK_TX) return;
  if (SoundMode() != msm_Transit) CopyCaptureToProto();
  if (player_->IsSoundEnabled(csnd_ServerEOT)) PlaySound(msm_Transit, csnd_ServerEOT);
  protocol_port_->EndCapture();
  RequestBackgroundCapture();
  SetLinkState(LINK_TX_ENDING);
}

void TZUVManager::TxEndConfirmed() {
  if (core_->Settings.System.LogTxSoundEnded) Fire(events_.OnTxSoundEnded);
  const TZUVSoundMode mode = SoundMode();
  if (LinkState() != LINK_TX_ENDING) return;
  if (!IsKnownSoundMode(mode)) throw Exception("Unknown sound mode (4)");
  if (mode == msm_Transit) {
    // The end sound still goes to the network: its end finishes the
    // transmission.
    tx_confirm_pending_ = true;
    return;
  }
  if (mode == msm_Normal) FinishTx();
}

void TZUVManager::TxStatistics(bool aborted) {
  TZUVTxCounters c;
  protocol_port_->GetTxCounters(c);
  Fire(aborted ? events_.OnTxAbortedByServer : events_.OnTxStopped, c.Duration, c.AudioMs, c.Passes,
       c.Waits);
  if (tx_open_) {
    tx_open_ = false;
    RunEventScript(true, false, c.AudioMs);
  }
}

void TZUVManager::FinishTx() {
  tx_confirm_pending_ = false;
  SetLinkState(LINK_IDLE);
  protocol_port_->EndTx();
  SetLight(false);
  ReloadCarrierProtect();
  TxStatistics(false);
  TZUVServiceSound sound;
  switch (tx_result_) {
    case 0:
      sound = client_count_.load(std::memory_order_acquire) < 2 &&
                      player_->IsSoundEnabled(csnd_CourtesyEmptyNet)
                  ? csnd_CourtesyEmptyNet
                  : csnd_Courtesy;
      break;
    case 1:
      sound = csnd_NoConnection;
      break;
    case 2:
      sound = csnd_Error;
      break;
    default:
      sound = csnd_Reject;
      break;
  }
  if (!player_->IsSoundEnabled(sound)) {
    ReloadCarrierProtect();
    RequestBackgroundCapture();
    ExecuteDeferredDtmf();
    return;
  }
  StopCapture();
  const int32_t delay = courtesy_delay_ms_;
  if (delay == 0) {
    PlayServiceSoundChecked(sound);
    return;
  }
  // The engine does not sleep: the sound is due later and the loop's wait
  // ends by then.
  courtesy_pending_ = true;
  courtesy_sound_ = sound;
  courtesy_due_ = now_ + static_cast<uint32_t>(delay);
  NoteDue(courtesy_due_);
}

void TZUVManager::CourtesyDue(uint32_t now) {
  if (!courtesy_pending_) return;
  if (LinkState() != LINK_IDLE || SoundMode() != msm_Normal) {
    DropCourtesy();
    return;
  }
  if (static_cast<int32_t>(now - courtesy_due_) < 0) {
    NoteDue(courtesy_due_);
    return;
  }
  courtesy_pending_ = false;
  PlayServiceSoundChecked(courtesy_sound_);
}

void TZUVManager::DropCourtesy(bool run_deferred) {
  courtesy_pending_ = false;
  ReloadCarrierProtect();
  RequestBackgroundCapture();
  if (run_deferred) ExecuteDeferredDtmf();
}

void TZUVManager::ProtoOutTxAbortedByServer() {
  tx_result_ = 3;
  const bool active = (LinkFlags() & kLinkFlagTxActive) != 0;
  if (active) SetLinkState(LINK_IDLE);
  tx_confirm_pending_ = false;
  recorder_->Finish();
  const TZUVSoundMode mode = SoundMode();
  // Only an own request or transmission is stopped: a reception that plays
  // goes on, and speech that waits in the flat queue plays from the idle
  // state next.
  if (active && (mode == msm_Normal || mode == msm_Transit)) StopAll(false);
  TxStatistics(true);
}

void TZUVManager::TxStop() {
  SetLinkState(LINK_IDLE);
  tx_confirm_pending_ = false;
  protocol_port_->EndTx();
  StopAll();
  TxStatistics(false);
}

// ==== Network speech =========================================================

void TZUVManager::FlatPlayStart(TZUVQueueFlatRecord& record) {
  ReceptionStart(record);
}

void TZUVManager::ReceptionStart(TZUVQueueFlatRecord& record) {
  const uint8_t state = LinkState();
  // Offline nothing plays; the own transmission's states hold the drain.
  if (state != LINK_IDLE && state != LINK_TX_REQUEST && (LinkFlags() & kLinkFlagRadioAudio) == 0) {
    return;
  }
  if (courtesy_pending_) DropCourtesy();
  if (state == LINK_TX_REQUEST) {
    // The speech wins over the request that waits.
    protocol_port_->EndTx();
  }
  carrier_protect_ms_ = 0;
  const bool receiving = (LinkStateFlags(state) & kLinkFlagRadioAudio) != 0;
  // The speech of the reception before, still queued when the next talker
  // follows at once, plays to its end ahead of the new one; what a sound
  // queued goes with the sound.
  if (audio_ && !(receiving && SoundMode() == msm_Normal)) audio_->ClearQueue();
  InterruptSound();
  SetLinkState(LINK_RX);
  ResetCarrierDetector();
  tx_result_ = 0;
  if (receiving) {
    const bool was_keyed = ptt_keyed_;
    KeyPttByPolicy(msm_Normal);
    StartPlayback(true, &record.Talker, was_keyed);
    return;
  }
  rx_start_tick_ = now_;
  ResetSpeechStates();
  StopCapture();
  pending_speaker_ = record.Talker;
  if (PlaySound(msm_RadioBOT, csnd_RadioBOT)) return;
  const bool was_keyed = ptt_keyed_;
  KeyPttByPolicy(msm_Normal);
  SetLight(false);
  StartPlayback(true, &pending_speaker_, was_keyed);
}

void TZUVManager::FlatPlayStop(TZUVQueueFlatRecord& record) {
  // Its counters were added by the drain.
  if (record.CutOff) {
    // The link went under the reception: its loss (posted before this stop,
    // or soon after it) decides what plays. A roger sound here would take
    // the disconnect sound's place, or key the transmitter after the loss.
    RxEnd();
    if ((LinkFlags() & kLinkFlagRadioAudio) != 0 && SoundMode() == msm_Normal) TrPlayStop();
    return;
  }
  ReceptionStop();
}

void TZUVManager::ReceptionStop() {
  if ((LinkFlags() & kLinkFlagRadioAudio) == 0) {
    // A stop without a reception that plays.
    RxEnd();
    return;
  }
  if (core_->Flat.Count() > 0) {
    // The next talker follows at once: this reception ends here, without
    // the roger sound, and the next start is a new speaker.
    RxEnd();
    return;
  }
  // The card still sounds what it was given until the audio thread tells
  // all is out (its queue ran dry and the device buffer played): the last
  // blocks are often in the card, or just taken from the queue, when the
  // server's end follows the last packet. Stopping now would cut them off.
  if (PlaybackSounding()) {
    SetLinkState(LINK_RX_DRAINING);
    Fire(events_.OnRxWaitingPlayStop);
    return;
  }
  RxEnd();
  PlayRoger();
}

bool TZUVManager::PlaybackSounding() const {
  return audio_ && audio_->Mode() == AMODE_PLAY &&
         (audio_->PlayQueueHasBlocks() || !audio_->PlayQueueReset());
}

void TZUVManager::PlayRoger() {
  SetRogerOverride();
  if (!PlaySound(msm_RadioEOT, csnd_RadioEOT)) TrPlayStop();
}

void TZUVManager::RxEnd() {
  speaker_known_ = false;
  if (!rx_open_) return;
  rx_open_ = false;
  radio_->ResetInput(ist_COS);
  const std::array<uint32_t, 4> c = rx_counters_;
  Fire(events_.OnRxStopped, c[0], c[1], c[2], c[3]);
  RunEventScript(false, false, c[1]);
  rx_counters_ = {};
}

void TZUVManager::DrainedPlayStop() {
  RxEnd();
  if (core_->Flat.Count() == 0) {
    SetLinkState(LINK_IDLE);
    PlayRoger();
    return;
  }
  SetLinkState(LINK_RX);
  DrainFlatQueue();
}

void TZUVManager::RxEndOnWire() {
  TZUVQueueFlat& flat = core_->Flat;
  bool stopped = false;
  while (!stopped) {
    int32_t run = 0;
    const TZUVQueueFlatRecord* head = flat.PeekRun(run);
    if (head == nullptr) break;
    switch (head->Kind) {
      case QCMD_NONE:
      case QCMD_PLAY_DATA:
        flat.Drop(run);
        break;
      case QCMD_CLIENTSLIST:
        TakeClientLists();
        break;
      case QCMD_PLAY_START:
        // The next reception: it stays for the next pass's drain.
        stopped = true;
        break;
      case QCMD_PLAY_STOP: {
        TZUVQueueFlatRecord record;
        if (!flat.Get(record)) break;
        rx_counters_[0] += record.Duration;
        rx_counters_[1] += record.AudioMs;
        rx_counters_[2] += record.Passes;
        rx_counters_[3] += record.Waits;
        FlatPlayStop(record);
        stopped = true;
        break;
      }
      default:
        flat.Drop(1);
        throw Exception("unknown queue cmd");
    }
  }
  AfterClientLists();
  // A reception cut off on the wire without its stop ends like one that
  // stopped.
  const uint8_t state = LinkState();
  if (state == LINK_RX && flat.Count() == 0) ReceptionStop();
  RxEnd();
}

void TZUVManager::TrPlayStop() {
  if (audio_ && audio_->Mode() == AMODE_PLAY) audio_->PlayStop();
  SetPtt(false);
  SetLight(false);
  const TZUVSoundMode mode = SoundMode();
  const uint16_t flags = LinkFlags();
  switch (mode) {
    case msm_Normal:
      if ((flags & kLinkFlagRadioAudio) != 0) RxEnd();
      break;
    case msm_Service:
    case msm_RadioBOT:
    case msm_RadioEOT:
      SetSoundMode(msm_Normal);
      Fire(events_.OnServiceSoundStopped);
      ExecuteDeferredDtmf();
      break;
    case msm_Hour:
    case msm_HourExt:
    case msm_Annon:
    case msm_AnnonExt:
    case msm_ExtFile:
    case msm_ConnExt:
      SetSoundMode(msm_Normal);
      Fire(events_.OnExternalSoundStopped);
      break;
    case msm_Conn:
      SetSoundMode(msm_Normal);
      Fire(events_.OnServiceSoundStopped);
      break;
    case msm_Transit:
      throw Exception("TZUVManager.tr_PlayStop: f_Sound_Mode=msm_Transit");
    default:
      throw Exception("Unknown sound mode (1)");
  }
  ReloadCarrierProtect();
  RequestBackgroundCapture();
  // Read again: the deferred DTMF command may have dropped the link.
  if ((LinkFlags() & kLinkFlagRadioAudio) != 0) SetLinkState(LINK_IDLE);
}

void TZUVManager::StopAll(bool clear_flat) {
  if (clear_flat) {
    ClearFlatQueue();
  } else if ((LinkFlags() & kLinkFlagRadioAudio) != 0) {
    RxEnd();
  }
  if (SoundMode() != msm_Normal) {
    player_->StopSound();
    player_started_ = false;
    sound_pending_ = false;
  }
  if (audio_ && audio_->Mode() == AMODE_PLAY) audio_->PlayStop();
  SetPtt(false);
  SetLight(false);
  ReloadCarrierProtect();
  SetSoundMode(msm_Normal);
  RequestBackgroundCapture();
}

void TZUVManager::ClearFlatQueue() {
  TZUVQueueFlat& flat = core_->Flat;
  flat.Drop(flat.Capacity());
  // The stop of a reception that plays went with the queue: the reception
  // ends here, so PTT is not left keyed over silence. (Once the loop has
  // ended, the lines are off already and the workers stopped.)
  if (!shutting_down_ && (LinkFlags() & kLinkFlagRadioAudio) != 0) {
    RxEnd();
    if (SoundMode() == msm_Normal) TrPlayStop();
  }
}

// ==== The link goes ==========================================================

void TZUVManager::EndLinkTraffic() {
  const uint8_t state = LinkState();
  if (state == LINK_TX || state == LINK_TX_ENDING) {
    TxStop();
  } else if (state == LINK_TX_REQUEST) {
    protocol_port_->EndTx();
    SetLinkState(LINK_IDLE);
  }
  if ((LinkFlags() & kLinkFlagRadioAudio) != 0) ClearFlatQueue();
}

void TZUVManager::EnterDisconnected(bool radio_taken) {
  if (courtesy_pending_) courtesy_pending_ = false;
  if ((LinkFlags() & kLinkFlagOnline) != 0 && !radio_taken) {
    EndLinkTraffic();
    StopAll();
  }
  SetConnect(false);
  network_name_.clear();
  own_id_.clear();
  last_own_id_.clear();
  logged_in_ = false;
  login_done_ = false;
  session_left_s_ = 0;
  SetLinkState(LINK_DISCONNECTED);
  speaker_text_.clear();
  core_->ClientLists.Clear();
}

void TZUVManager::ProtoOutDisconnecting() {
  tx_result_ = 1;
  const uint8_t state = LinkState();
  if (state == LINK_DISCONNECTED || state == LINK_PASSWORD_WAIT) return;
  Fire(events_.OnDisconnecting);
  const TZUVSoundMode mode = SoundMode();
  if (mode == msm_Conn || mode == msm_ConnExt) {
    player_->StopSound();
    if (audio_) audio_->ClearQueue();
  }
  if (mode == msm_Normal || mode == msm_Conn || mode == msm_ConnExt || mode == msm_Transit) {
    StopAll();
  }
  ClearFlatQueue();
  if (LinkState() == LINK_TX || LinkState() == LINK_TX_ENDING) TxStop();
}

void TZUVManager::ProtoOutDisconnected() {
  tx_result_ = 1;
  const bool was = was_logged_in_;
  was_logged_in_ = false;
  const uint8_t state = LinkState();
  if (state == LINK_DISCONNECTED || state == LINK_PASSWORD_WAIT) return;
  const TZUVSoundMode mode = SoundMode();
  if (!IsKnownSoundMode(mode)) throw Exception("Unknown sound mode (6)");
  EndLinkTraffic();
  bool sound = false;
  if ((mode == msm_Normal || mode == msm_Transit) && was && !Terminated() &&
      player_->IsSoundEnabled(csnd_Disconnect)) {
    sound = PlayServiceSoundNow(csnd_Disconnect);
  }
  if (!sound) StopAll();
  EnterDisconnected(true);
  Fire(events_.OnDisconnected);
  StartReconnectPause();
}

void TZUVManager::ProtoOutPeerDisconnected() {
  tx_result_ = 1;
  const bool was = was_logged_in_;
  was_logged_in_ = false;
  const uint8_t state = LinkState();
  if (state == LINK_PASSWORD_WAIT) return;
  const TZUVSoundMode mode = SoundMode();
  if (!IsKnownSoundMode(mode)) throw Exception("Unknown sound mode (5)");
  if (state == LINK_DISCONNECTING) {
    Fire(events_.OnDisconnected);
  } else {
    Fire(events_.OnServerDisconnected);
  }
  StartReconnectPause();
  EndLinkTraffic();
  switch (mode) {
    case msm_Normal: {
      bool sound = false;
      if (was && !Terminated() && player_->IsSoundEnabled(csnd_Disconnect)) {
        sound = PlayServiceSoundNow(csnd_Disconnect);
      }
      if (!sound) StopAll();
      break;
    }
    case msm_Conn:
    case msm_ConnExt:
      player_->StopSound();
      if (audio_) audio_->ClearQueue();
      Fire(events_.OnServiceSoundStopped);
      StopAll();
      break;
    case msm_Transit:
      StopAll();
      break;
    default:
      // Another sound plays on to its end.
      break;
  }
  EnterDisconnected(true);
}
