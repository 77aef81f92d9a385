// Speech and levels through the engine: network speech from the flat play
// queue to the audio thread, captured speech from the audio thread to the
// protocol, sound-player blocks to either, each through the high-pass filter
// and the gain control of its direction; and the audio thread's level
// reports, which feed carrier detection, the amplitude client and the
// runner's level events. Blocks travel as pool pointers, at most 64 with one
// lock per batch; nothing here allocates per block.
#include <algorithm>
#include <cmath>
#include <string>

#include "config/types/obx_zuv_audio_settings.h"
#include "config/types/obx_zuv_cli_types.h"
#include "engine/obx_zuv_cli_mngr.h"
#include "foundation/base/obx_exception.h"
#include "foundation/text/obx_types.h"
#include "foundation/time/obx_tick.h"

namespace {

// Level word bits of the audio thread's reports (the others are in
// obx_zuv_cli_mngr_types.h).
constexpr uint32_t kLevelDeviceLost = 0x8000000;   // play: the card failed
constexpr uint32_t kLevelDeviceBack = 0x10000000;  // play: the card writes again
constexpr int32_t kBlockSamples = 320;  // 40 ms at 8000 Hz

bool SameSpeaker(const TZUVClientRec& a, const TZUVClientRec& b) {
  return a.ID == b.ID && a.ON == b.ON && a.NN == b.NN && a.CT == b.CT && a.BC == b.BC &&
         a.DS == b.DS;
}

// The largest absolute sample: 32767 once it reaches 32767, else its
// integer part.
int32_t BlockPeak(const float* samples, int32_t count) {
  float peak = 0.0f;
  for (int32_t i = 0; i < count; ++i) {
    const float a = std::fabs(samples[i]);
    peak = a > peak ? a : peak;
  }
  return peak >= 32767.0f ? 32767 : static_cast<int32_t>(peak);
}

// amplitude x factor as a 24-bit level: a product out of range (or a NaN
// factor) saturates instead of wrapping into a small or undefined number.
uint32_t ScaledLevel(uint32_t amplitude, float factor) {
  const double v = static_cast<double>(amplitude) * static_cast<double>(factor);
  if (!(v > 0.0)) return 0;
  if (v >= static_cast<double>(kLevelAmplitude)) return kLevelAmplitude;
  return static_cast<uint32_t>(v);
}

}  // namespace

// ==== Filter and gain states ================================================

void TZUVManager::ConfigureSpeechPaths() {
  const TZUVCfgAudioParams& audio = core_->Settings.Audio;
  const bool agc_allowed = (options_ & kMngrOptNoAgc) == 0;
  const bool hpf_allowed = (options_ & kMngrOptNoHpf) == 0;
  agc_params_[0] = NormAgcParams(agc_allowed, audio.InAgc);
  agc_params_[1] = NormAgcParams(agc_allowed, audio.OutAgc);
  const THpfParams* sets[2] = {&audio.InHpf, &audio.OutHpf};
  for (size_t i = 0; i < 2; ++i) {
    hpf_on_[i] = hpf_allowed && sets[i]->Enabled;
    DesignHighPass(hpf_design_[i], NormHpfOrder(sets[i]->Order), NormHpfFreq(sets[i]->Freq));
    hpf_gain_[i] = NormHpfGainK(sets[i]->GainK);
  }
  capture_amp_factor_ = audio.InGainK;
  ResetSpeechStates();
}

void TZUVManager::ResetSpeechStates() {
  hpf_loaded_set_ = 0;
  agc_init_capture_ = false;
  agc_init_play_ = false;
}

int32_t TZUVManager::ProcessSpeech(void* const* blocks, int32_t count, bool capture,
                                   const char16_t* debug_line, bool peak_always) {
  const size_t dir = capture ? 0 : 1;
  const bool hpf = hpf_on_[dir];
  const bool agc = agc_params_[dir].Enabled;
  if (!hpf && !agc && !peak_always) return -1;
  if (hpf) {
    const uint8_t set = capture ? 1 : 2;
    if (hpf_loaded_set_ != set) {
      HpfInitState(hpf_, hpf_design_[dir]);
      HpfSetGain(hpf_, hpf_gain_[dir]);
      hpf_loaded_set_ = set;
    }
  }
  if (agc) {
    bool& mine = capture ? agc_init_capture_ : agc_init_play_;
    if (!mine) {
      AgcInit(agc_, agc_params_[dir]);
      agc_init_capture_ = capture;
      agc_init_play_ = !capture;
    }
  }
  const bool debug = hpf && core_->Settings.System.LogHpf;
  int32_t peak = 0;
  for (int32_t i = 0; i < count; ++i) {
    float* samples = static_cast<float*>(blocks[i]);
    if (hpf) {
      if (debug) Log(std::u16string(u"DEBUG: ") + debug_line);
      RunHighPass(hpf_, samples, samples, kBlockSamples);
    }
    if (agc) AgcProcess(samples, samples, kBlockSamples, agc_);
    peak = std::max(peak, BlockPeak(samples, kBlockSamples));
  }
  return peak;
}

// ==== Network speech to the radio ===========================================

void TZUVManager::StartPlayback(bool network, const TZUVClientRec* speaker, bool ptt_was_keyed) {
  // Only network speech returns the sound mode to normal: a sound's playback
  // keeps its mode, so its end is taken for the end of that sound.
  if (network) SetSoundMode(msm_Normal);
  if (hpf_on_[1] && hpf_loaded_set_ != 2) {
    HpfInitState(hpf_, hpf_design_[1]);
    HpfSetGain(hpf_, hpf_gain_[1]);
    hpf_loaded_set_ = 2;
  }
  if (agc_params_[1].Enabled) {
    AgcInit(agc_, agc_params_[1]);
    agc_init_play_ = true;
    agc_init_capture_ = false;
  }
  const uint32_t limit =
      TicksElapsed(rx_start_tick_, now_) +
      static_cast<uint32_t>(NormOutBufferLimitTime(core_->Settings.Audio.OutBufferLimitTime));
  if (audio_) {
    if (audio_->Mode() == AMODE_PLAY) {
      audio_->SetPlayBufferLimit(static_cast<int32_t>(limit));
    } else {
      StopCapture();
      // The silence ahead of the first block is the CTCSS wake time of a
      // transmitter just keyed; network speech, which arrives in real time,
      // has at least its block-sized margin (a sound's blocks are all there
      // at once and need none).
      const int32_t lead =
          (!RadioActive() || ptt_was_keyed) ? 0 : static_cast<int32_t>(ctcss_wake_ms_);
      audio_->PlayStart(lead, static_cast<int32_t>(limit), false,
                        network ? kMngrSpeechLeadBlocks : 0);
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
  if (!audio_) {
    core_->Pool.FreeList.PutArray(block_batch_.data(), blocks);
    return;
  }
  try {
    ProcessSpeech(block_batch_.data(), blocks, false, u"HPF_OUT: Block: __cmd_play_data");
  } catch (...) {
    core_->Pool.FreeList.PutArray(block_batch_.data(), blocks);
    throw;
  }
  audio_->PlayPCMArray(block_batch_.data(), blocks);
}

// ==== Captured speech to the protocol =======================================

void TZUVManager::CopyCaptureToProto() {
  if (!audio_) return;
  const int32_t n = audio_->CaptureFifo().PopArray(capture_batch_.data(), kMngrFlatDataBatch);
  if (n <= 0) return;
  int32_t peak;
  try {
    peak = ProcessSpeech(capture_batch_.data(), n, true,
                         u"HPF_IN: Block: _copy_from_Audio_to_Proto_TX");
  } catch (...) {
    core_->Pool.FreeList.PutArray(capture_batch_.data(), n);
    throw;
  }
  if (peak >= 0) staged_level_ = static_cast<uint32_t>(peak);
  core_->Fifo3.PushArray(capture_batch_.data(), n);
  protocol_port_->CaptureQueued();
}

void TZUVManager::MeterCapture() {
  if (!audio_) return;
  const int32_t n = audio_->CaptureFifo().PopArray(capture_batch_.data(), kMngrFlatDataBatch);
  if (n <= 0) return;
  int32_t peak = -1;
  try {
    peak = ProcessSpeech(capture_batch_.data(), n, true,
                         u"HPF_IN: Block: _calc_max_amplitide_from_Audio_processed", true);
  } catch (...) {
    core_->Pool.FreeList.PutArray(capture_batch_.data(), n);
    throw;
  }
  core_->Pool.FreeList.PutArray(capture_batch_.data(), n);
  staged_level_ = static_cast<uint32_t>(peak);
}

// ==== Sound-player blocks ====================================================

void TZUVManager::ReaderData() {
  std::array<void*, kMngrFlatDataBatch>& blocks = block_batch_;
  const TZUVSystemParameters& sys = core_->Settings.System;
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
          protocol_port_->CaptureQueued();
          if (sys.LogReaderSound) {
            Log(u"READER: sound blocks to server: " + IntToStrU(sent));
          }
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
  int32_t total = 0;
  for (;;) {
    const int32_t n = player_->TakeBlocks(blocks.data(), kMngrFlatDataBatch);
    if (n <= 0) break;
    total += n;
    if (!audio_) {
      core_->Pool.FreeList.PutArray(blocks.data(), n);
      continue;
    }
    // Only the filter of a playback that runs: a sound starts none of its
    // own.
    if (hpf_loaded_set_ == 2) {
      const bool debug = sys.LogHpf && events_.OnLog;
      for (int32_t i = 0; i < n; ++i) {
        if (debug) Log(u"DEBUG: HPF_OUT: Block: _mcmd_Reader_Data");
        float* samples = static_cast<float*>(blocks[i]);
        RunHighPass(hpf_, samples, samples, kBlockSamples);
      }
    }
    audio_->PlayPCMArray(blocks.data(), n);
    played_blocks_ += static_cast<uint32_t>(n);
  }
  if (total > 0 && sys.LogReaderSound) {
    Log(u"READER: sound blocks to audio: " + IntToStrU(total));
  }
}

// ==== Level reports ==========================================================

void TZUVManager::QueueAmplitude(char letter, uint32_t value) {
  TZUVCommandPort* command = ActiveCommand();
  if (command == nullptr || !command->HasAmplitudeConnection()) return;
  command->QueueAmplitude(letter, static_cast<int32_t>(value));
}

void TZUVManager::CaptureLevel(uint32_t level) {
  const bool blocks_out = (level & kLevelBlocksOut) != 0;
  staged_level_ = ScaledLevel(level & kLevelAmplitude, capture_amp_factor_);
  FeedCarrierDetector(level);
  if (blocks_out && (LinkFlags() & kLinkFlagCaptureToProto) != 0 && SoundMode() != msm_Transit) {
    CopyCaptureToProto();
  }
  if (MeterMode()) MeterCapture();
  QueueAmplitude(blocks_out ? 'C' : 'B', staged_level_);
  Fire(events_.OnCaptureLevel, staged_level_);
}

void TZUVManager::BreakInCheck(uint32_t amplitude) {
  if (!ReadCos(static_cast<int32_t>(amplitude))) {
    break_in_cos_ = false;
    break_in_sent_ = false;
    return;
  }
  const bool rise = !break_in_cos_;
  break_in_cos_ = true;
  if ((LinkFlags() & kLinkFlagBreakIn) == 0 || !logged_in_ ||
      !core_->Settings.Radio.RxCarrierDetection) {
    return;
  }
  // Once at the rise, then at most once a second while the carrier stays:
  // the server answers the first, and the playback reports come 25 times a
  // second.
  if (!rise && break_in_sent_ && TicksElapsed(break_in_tick_, now_) < kMngrBreakInRepeatMs) {
    return;
  }
  break_in_sent_ = true;
  break_in_tick_ = now_;
  protocol_port_->RequestTx(0, 1);
}

void TZUVManager::PlaybackLevel(uint32_t level) {
  if ((level & kLevelDeviceLost) != 0) {
    // Nothing reaches the transmitter: it is not left keyed until the
    // watchdog's time-out. It keys again if the card comes back in time.
    card_lost_keyed_ = card_lost_keyed_ || ptt_keyed_;
    const bool rekey = card_lost_keyed_;
    SetPtt(false);
    card_lost_keyed_ = rekey;
  }
  if ((level & kLevelDeviceBack) != 0 && card_lost_keyed_) {
    card_lost_keyed_ = false;
    if (audio_ && audio_->Mode() == AMODE_PLAY) KeyPttByPolicy(SoundMode());
  }
  const uint32_t amplitude = level & kLevelAmplitude;
  const bool receiving = (LinkFlags() & kLinkFlagRadioAudio) != 0;
  QueueAmplitude(receiving ? 'R' : 'P', amplitude);
  if ((level & kLevelDraining) != 0 && core_->Settings.System.LogGotEmptyBuffer) {
    Fire(events_.OnPlayBufferEmpty);
  }
  if (receiving) {
    BreakInCheck(amplitude);
  } else {
    break_in_cos_ = false;
    break_in_sent_ = false;
  }
  Fire(events_.OnPlayLevel, amplitude);
  if ((level & kLevelBlocksOut) == 0) {
    sound_pending_ = false;
    return;
  }
  Fire(events_.OnAllAudioOut);
  // All audio is out: the end of the sound or of the reception, unless a
  // sound was asked for that has not delivered yet.
  if (!sound_pending_) OnSoundEnd();
}
