// The protocol thread's speech: received packets decoded into the play
// queue (with the late-audio rule and the recorder's copy), and the own
// transmission coded and paced from the capture FIFO, with its drain. The
// design notes are in obx_zuv_cli_proto.h.
#include <algorithm>
#include <cstring>

#include "audio/codec/obx_gsmprocessor.h"
#include "config/types/obx_zuv_cli_types.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/containers/obx_pool_buffers.h"
#include "foundation/containers/obx_unicodestringlist.h"
#include "foundation/containers/obx_zuv_classes.h"
#include "foundation/containers/obx_zuv_queue_cmd.h"
#include "foundation/pcm/obx_pcm.h"
#include "foundation/text/obx_text_buf.h"
#include "foundation/time/obx_tick.h"
#include "net/obx_zuv_conn.h"
#include "proto/obx_zuv_cli_proto.h"
#include "proto/obx_zuv_clients.h"
#include "proto/obx_zuv_gsm_pass_codec.h"
#include "proto/obx_zuv_link_attr.h"
#include "proto/obx_zuv_logininfo.h"
#include "proto/obx_zuv_payload_read.h"

// Pads the last packet of a draining transmission in TransmitPacing, which copies kPairBytes from
// it, so its size must stay equal to that.
const uint8_t kZuvSilencePair[65] = {
    0x20, 0x48, 0x17, 0xd6, 0x84, 0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x89, 0x02,
    0x80, 0x24, 0x49, 0x92, 0x24, 0x89, 0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x89,
    0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x09, 0x82, 0x74, 0x61, 0x4d, 0x28, 0x00,
    0x48, 0x92, 0x24, 0x49, 0x92, 0x28, 0x00, 0x48, 0x92, 0x24, 0x49, 0x92, 0x28,
    0x00, 0x48, 0x92, 0x24, 0x49, 0x92, 0x28, 0x00, 0x48, 0x92, 0x24, 0x49, 0x92};

namespace {

constexpr int32_t kPairBytes = 65;
// A pair is coded in 65 bytes and holds 320 samples, which last kBlockMs (40 ms) at 8 samples a
// millisecond. These three values have to change together.
constexpr int32_t kPairSamples = 320;
constexpr int32_t kPairsPerPacket = kZuvPairsPerPacket;
constexpr int32_t kHeaderBytes = 5;
constexpr int32_t kNormalPacketBytes = kHeaderBytes + kPairsPerPacket * kPairBytes;  // 330
constexpr int32_t kShortPacketBytes = kHeaderBytes + kPairBytes;                     // 70
constexpr uint32_t kBlockMs = 40;
constexpr uint32_t kPacketMs = kPairsPerPacket * kBlockMs;  // 200
// The most blocks taken from the capture FIFO at once; tx_blocks_ must have room for this many.
constexpr int32_t kTakeMax = 64;
constexpr uint32_t kSefSoundAck = 0x04;
// Both bits, 0x800 and 0x80, under which FillReceiverDetails finds client records outside the full
// list.
constexpr uint32_t kSefTalkerRecords = 0x880;
constexpr uint32_t kSefListFormatMask = 0x03;

// Has the signature of a TZUVGsmFactory so that SetGsmFactory can fall back on it; the argument is
// ignored because one class both encodes and decodes.
std::unique_ptr<TGSM49Processor> MakeRealHolder(bool) {
  return std::make_unique<TGSM49Processor>();
}

}  // namespace

// ---- Set-up.

void TZUVProtocol::CreateSpeech() {
  // DecodePairs writes 320 floats, 1280 bytes, into a pool block without checking its size again.
  if (pool_.BlockSize < kPairSamples * static_cast<int32_t>(sizeof(float))) {
    throw Exception("Buffer pool blocks too small for speech");
  }
  // A threshold outside the limits is moved to the nearer one, not refused.
  skip_threshold_ = std::min(std::max(skip_threshold_, kZuvRxAlignMinMs), kZuvRxAlignMaxMs);
  gsm_encoder_ = MakeRealHolder(false);
  gsm_decoder_ = MakeRealHolder(true);
  if (gsm_pass_mode_) pass_extractor_ = std::make_unique<TGsmPassExtractor>();
  no_play_ = std::make_unique<TZUVSortedAnsiStringList>(4);
  if (!no_play_list_name_.empty()) LoadNoPlayList(no_play_list_name_);
}

// Adds to what the list already holds and removes nothing. A file that cannot be loaded leaves the
// list unchanged.
void LoadZuvNoPlayList(const std::u16string& file_name, TZUVSortedAnsiStringList& list) {
  TUnicodeStringList lines;
  try {
    TTextBuf buffer;
    LoadTextListFile(file_name, buffer, lines);
  } catch (const std::exception&) {
    // The front end warns about a list it cannot read; playing everybody is
    // what the user gets without one.
    return;
  }
  for (int32_t i = 0; i < lines.Count(); ++i) {
    // BeginReception builds its lookup key in the same way, UTF-8 and then MakeWordKey; a change
    // to one without the other would stop ids from matching. Lines with an empty key are skipped.
    const std::string key = MakeWordKey(UnicodeToUtf8Iconv(lines.Get(i)));
    if (!key.empty()) list.AddIfNew(key, nullptr);
  }
}

void TZUVProtocol::LoadNoPlayList(const std::u16string& file_name) {
  LoadZuvNoPlayList(file_name, *no_play_);
}

// Must be called before the thread starts, but after CreateSpeech, which makes both holders anew
// and would discard these. Both new holders are checked before either old one is replaced, so an
// exception leaves the old pair in place.
void TZUVProtocol::SetGsmFactory(TZUVGsmFactory factory) {
  if (started_) throw Exception("Protocol thread already started");
  if (!factory) factory = MakeRealHolder;
  auto encoder = factory(false);
  auto decoder = factory(true);
  if (!encoder || !decoder) throw Exception("GSM holder not made");
  gsm_encoder_ = std::move(encoder);
  gsm_decoder_ = std::move(decoder);
}

// ---- Commands.

bool TZUVProtocol::HandleSpeechCommand(TZUVCLIManagerQueueRecord& record) {
  switch (record.Code) {
    case kZuvProtoCodeFlushTx:
      FlushTx();
      return true;
    case kZuvProtoCodeEndTx:
      EndOwnTx();
      return true;
    case kZuvProtoCodeDrainTx:
      // Only asks for the drain; TransmitPacing carries it out. The flag goes from 0 (set by
      // PrepareTx) to 1 (asked for) to 2 (last packet sent).
      drain_flag_ = 1;
      return true;
    case kZuvProtoCodeRequestTx:
      RequestTx(record);
      return true;
    case kZuvProtoCodeAudioRxOn:
      // The wish is kept without a login, while audio becomes active here only with one.
      audio_rx_requested_ = true;
      if (IsLoggedIn()) audio_rx_active_ = true;
      return true;
    case kZuvProtoCodeAudioRxOff:
      audio_rx_requested_ = false;
      audio_rx_active_ = false;
      return true;
    default:
      return false;
  }
}

void TZUVProtocol::RequestTx(const TZUVCLIManagerQueueRecord& record) {
  if (record.Param != 0) {
    // The request line alone; like every command without an answer it needs
    // a link.
    if (IsLoggedIn()) SendCommand("TX0\r\n", 5);
    return;
  }
  switch (State()) {
    case PROTO_STATE_IDLE:
    case PROTO_STATE_TX_REQ_WAITS_APPROVE:
      // ReleaseTxBlocks clears first_packet_ and PrepareTx sets it, so this order is needed: the
      // other way round, the pacing would start with an old budget. Blocks still in the capture
      // FIFO are kept.
      if (record.Flag != 0) ReleaseTxBlocks();
      PrepareTx();
      SetState(PROTO_STATE_TX_REQ_WAITS_APPROVE);
      SendCommand("TX0\r\n", 5);
      tx_request_tick_ = pass_tick_;
      break;
    case PROTO_STATE_TX:
      break;
    default:
      // A request during a reception lands here as well, and RefuseTx then ends that reception.
      RefuseTx();
      break;
  }
}

// ---- Markers.

void TZUVProtocol::ReadTalkerIndexMarker() {
  uint8_t bytes[2];
  ReadPayloadExact(*conn_, bytes, 2);
  // The index arrives high byte first and counted from 1: bytes 0 and 5 give 4, and 0 and 0 give
  // -1, which HandleTalkerIndex does not look up.
  HandleTalkerIndex(((static_cast<int32_t>(bytes[0]) << 8) | bytes[1]) - 1);
}

// Both payloads start with the two index bytes, so the coded pairs begin at offset 2; rx_buffer_
// must hold the longer payload.
void TZUVProtocol::ReadSoundMarker(bool short_frame) {
  const int32_t n = short_frame ? kZuvShortSoundPayload : kZuvSoundPayload;
  ReadPayloadExact(*conn_, rx_buffer_.data(), n);
  const int32_t index = ((static_cast<int32_t>(rx_buffer_[0]) << 8) | rx_buffer_[1]) - 1;
  if (short_frame) {
    HandleShortSound(index, rx_buffer_.data() + 2);
  } else {
    HandleSound(index, rx_buffer_.data() + 2);
  }
}

void TZUVProtocol::HandleTalkerIndex(int32_t index) {
  const TZUVProtocolState state = State();
  // While a request waits, the index names this client itself, so its place in the list gives the
  // own id. It is looked up only while the id is unknown, and published for the other threads.
  if (state == PROTO_STATE_TX_REQ_WAITS_APPROVE && own_id_.empty()) {
    const std::vector<TZUVClientRec>& list = clients_->Clients();
    if (index >= 0 && index < static_cast<int32_t>(list.size())) {
      own_id_ = list[static_cast<size_t>(index)].ID;
      own_id_copy_ = own_id_;
      Publish();
    }
  }
  if (recorder_ != nullptr) recorder_->SetOwnIdText(own_id_);
  switch (state) {
    case PROTO_STATE_RX:
    case PROTO_STATE_IDLE:
      SendReady();
      break;
    case PROTO_STATE_TX_REQ_WAITS_APPROVE:
      ApproveTx();
      break;
    default:
      break;
  }
}

void TZUVProtocol::ApproveTx() {
  try {
    // The state changes before the event, so a handler already sees PROTO_STATE_TX. If the handler
    // raises, RefuseTx takes the transmission back and the link is dropped.
    SetState(PROTO_STATE_TX);
    approval_tick_ = pass_tick_;
    events_.OnTxApproved();
  } catch (const std::exception& e) {
    events_.OnError(SystemToUnicode(e.what()));
    RefuseTx();
    conn_->Abort();
  }
}

// ---- Receive side.

void TZUVProtocol::HandleSound(int32_t index, const uint8_t* pairs) {
  HandleSoundPackets(index, pairs, kPairsPerPacket);
}

void TZUVProtocol::HandleShortSound(int32_t index, const uint8_t* pair) {
  HandleSoundPackets(index, pair, 1);
}

void TZUVProtocol::HandleSoundPackets(int32_t index, const uint8_t* pairs, int32_t count) {
  // Noted even when audio is off; BeginReception and the late-audio rule measure from this time.
  packet_tick_ = pass_tick_;
  if (!audio_rx_active_) return;
  const TZUVClientRec& talker = clients_->CurrentTalker(index, sef_);
  const TZUVProtocolState state = State();
  switch (state) {
    case PROTO_STATE_LOGIN_SEQ:
      return;
    case PROTO_STATE_RX:
      // Another talker without an end in between: the old reception is closed first, so the player
      // gets its stop before the next start.
      if (talker.ID != rx_talker_) {
        EndReception();
        BeginReception(talker);
      }
      break;
    case PROTO_STATE_TX_REQ_WAITS_APPROVE:
      // Sound from another talker ends the own request, and below it the own transmission. Both
      // calls leave the state idle before BeginReception sets PROTO_STATE_RX.
      RefuseTx();
      BeginReception(talker);
      break;
    case PROTO_STATE_TX:
      TxEndedByServer();
      BeginReception(talker);
      break;
    case PROTO_STATE_IDLE:
      BeginReception(talker);
      break;
    default:
      if (events_.OnWarning) {
        events_.OnWarning((count == 1 ? u"Got marker SOUND_SHORT(81H) in state "
                                      : u"Got marker SOUND(2) in state ") +
                          ProtocolStateName(state));
      }
      return;
  }
  // Counted after BeginReception has zeroed it and before the late-audio rule, so skipped packets
  // are part of the reception's AudioMs.
  stat_blocks_ += static_cast<uint32_t>(count);
  // A skipped packet is not decoded at all, so the recorder does not get it either.
  if (!LateAudioAllows(count)) return;
  if (count == 1) {
    DecodeShortSoundPacket(pairs);
  } else {
    DecodeSoundPacket(pairs);
  }
}

// Drops whole packets once playing has fallen behind the clock by skip_threshold_. With 200 ms
// packets, 1500 ms elapsed, 400 ms played and a threshold of 1000, the lag is 1100: 1100 / 200 = 5
// steps, so 25 blocks or 1000 ms are skipped. This packet and the next four return false, and then
// the lag is measured again.
bool TZUVProtocol::LateAudioAllows(int32_t count) {
  if (!skip_enabled_) return true;
  const uint32_t step_ms = static_cast<uint32_t>(count) * kBlockMs;
  if (skip_blocks_ < 1) {
    const uint32_t elapsed = TicksElapsed(stat_start_tick_, packet_tick_);
    // Audio that arrives faster than the clock counts as no lag; the unsigned difference would
    // otherwise wrap to a huge one.
    lag_ms_ = elapsed > played_ms_ ? elapsed - played_ms_ : 0;
    if (lag_ms_ >= static_cast<uint32_t>(skip_threshold_)) {
      // Whole packets: the lag in packet steps, as blocks.
      const uint32_t blocks = (lag_ms_ / step_ms) * static_cast<uint32_t>(count);
      skip_blocks_ = static_cast<int32_t>(blocks);
      lag_ms_ = blocks * kBlockMs;
      // The skipped time counts as played at once, so the same lag is not found again after the
      // skip.
      played_ms_ += lag_ms_;
      events_.OnLateAudioSkipped(static_cast<int32_t>(lag_ms_), skip_blocks_);
    }
  }
  if (skip_blocks_ < 1) {
    played_ms_ += step_ms;
    return true;
  }
  // Can fall below zero when packet sizes mix, as with 3 blocks left and a packet of 5; the tests
  // for less than 1 take that as finished.
  skip_blocks_ -= count;
  return false;
}

void TZUVProtocol::DecodeSoundPacket(const uint8_t* pairs) {
  DecodePairs(pairs, kPairsPerPacket);
}

void TZUVProtocol::DecodeShortSoundPacket(const uint8_t* pair) {
  DecodePairs(pair, 1);
}

void TZUVProtocol::DecodePairs(const uint8_t* pairs, int32_t count) {
  // A silent talker and a reception whose start found no room take no
  // blocks; their pairs are still decoded for the recorder and to keep the
  // decoder's chain continuous.
  const bool play = rx_start_queued_ && !silent_;
  void* blocks[kPairsPerPacket] = {};
  if (play) {
    // All blocks or none: a partial take goes back to the pool and the whole packet is dropped
    // undecoded.
    const int32_t got = pool_.FreeList.GetArray(blocks, count);
    if (got < count) {
      if (got > 0) pool_.FreeList.PutArray(blocks, got);
      if (events_.OnPoolEmpty) events_.OnPoolEmpty();
      return;
    }
  }
  const bool record = recorder_ != nullptr && recorder_->RecordsReceived();
  bool bad = false;
  bool queued = false;
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* pair = pairs + i * kPairBytes;
    bool good = true;
    if (gsm_pass_mode_) {
      // In pass mode the coded pair is embedded in the samples instead of being decoded, so it
      // cannot be reported as bad here.
      GsmTransitEmbed(pair, pcm_.data());
    } else {
      good = gsm_decoder_->DecodePair(pair, pcm_.data());
    }
    if (!good) {
      bad = true;
      if (play) pool_.FreeList.Put(blocks[i]);
      // The chain is reset so that the next pair does not build on the bad one; the rest of the
      // packet is still decoded.
      gsm_decoder_->ResetFrameChain();
      continue;
    }
    if (record) recorder_->WriteData(pcm_.data(), kPairSamples * 2);
    if (!play) continue;
    Pcm16ToFloat(pcm_.data(), static_cast<float*>(blocks[i]), kPairSamples);
    // One slot stays free for the stop this reception owes.
    TZUVQueueFlatRecord rec;
    rec.Kind = QCMD_PLAY_DATA;
    rec.Block = blocks[i];
    // On success the block belongs to the play queue; otherwise it goes back to the pool, or it
    // would be lost.
    if (play_queue_.FreeCount() >= 2 && play_queue_.Put(rec)) {
      queued = true;
    } else {
      pool_.FreeList.Put(blocks[i]);
    }
  }
  if (queued) events_.OnPlayData();
  if (bad && events_.OnWarning) events_.OnWarning(u"Bad GSM blocks");
}

void TZUVProtocol::BeginReception(const TZUVClientRec& rec) {
  SetState(PROTO_STATE_RX);
  // Every over comes from a fresh encoder at the talker's end.
  gsm_decoder_->ResetState();
  played_ms_ = 0;
  lag_ms_ = 0;
  skip_blocks_ = 0;
  stat_start_tick_ = packet_tick_;
  stat_end_tick_ = packet_tick_;
  stat_blocks_ = 0;
  stat_passes_ = 0;
  stat_waits_ = 0;
  rx_talker_ = rec.ID;
  silent_ = false;
  rx_start_queued_ = false;
  // Done before the no-play test, so a talker who is not played is still recorded.
  if (recorder_ != nullptr && recorder_->RecordsReceived()) {
    recorder_->SetTalkerText(rec.ID);
    recorder_->Prepare(kZuvRecordReceived, rec.BC, rec.DS, rec.ON, rec.CT, rec.NN);
    recorder_->Approve();
  }
  // The list is consulted only when the mode gives a talker record to rely on: a full-list format
  // (0 or 3) or one of the talker record bits. Otherwise the talker is played.
  const uint32_t format = sef_ & kSefListFormatMask;
  if (!rec.ID.empty() && (format == 0 || format == 3 || (sef_ & kSefTalkerRecords) != 0) &&
      no_play_->Count() > 0 && no_play_->IndexOf(MakeWordKey(UnicodeToUtf8Iconv(rec.ID))) >= 0) {
    silent_ = true;
    return;
  }
  // Two slots: the start's own and the one its stop will need.
  if (play_queue_.FreeCount() < 2) return;
  TZUVQueueFlatRecord start;
  start.Kind = QCMD_PLAY_START;
  // The talker's texts and bytes; its sequence number is the record events'
  // business.
  CopyClientFields(rec, start.Talker);
  if (!play_queue_.Put(start)) return;
  rx_start_queued_ = true;
  clients_->SetReservedSlots(1);
  events_.OnPlayStart();
}

// Closes what BeginReception opened. A stop is queued only if a start was: a silent talker or a
// start that found no room owes none.
void TZUVProtocol::EndReception(bool cut_off) {
  SetState(PROTO_STATE_IDLE);
  rx_talker_.clear();
  if (recorder_ != nullptr && recorder_->RecordsReceived()) recorder_->Finish();
  if (silent_) {
    silent_ = false;
  } else if (rx_start_queued_) {
    QueuePlayStop(cut_off);
    events_.OnPlayStop();
  }
  rx_start_queued_ = false;
  clients_->SetReservedSlots(0);
}

void TZUVProtocol::QueuePlayStop(bool cut_off) {
  stat_end_tick_ = GetTickMs();
  TZUVQueueFlatRecord stop;
  stop.Kind = QCMD_PLAY_STOP;
  // Duration is the time on the clock, AudioMs the audio received: 25 blocks make 1000 ms, however
  // long they took to arrive.
  stop.Duration = TickDiff(stat_end_tick_, stat_start_tick_);
  stop.AudioMs = stat_blocks_ * kBlockMs;
  stop.Passes = stat_passes_;
  stop.Waits = stat_waits_;
  stop.CutOff = cut_off;
  // Cleared before the Put, so that an exception from it does not leave a second stop owed.
  rx_start_queued_ = false;
  clients_->SetReservedSlots(0);
  // The slot was kept free since the start; only another producer could
  // have taken it.
  if (!play_queue_.Put(stop)) throw Exception("Command queue overflowed");
}

// ---- Transmit side.

void TZUVProtocol::PrepareTx() {
  // Listeners decode every over from a fresh state: so must it be coded.
  gsm_encoder_->ResetState();
  first_packet_ = true;
  stat_start_tick_ = GetTickMs();
  stat_end_tick_ = stat_start_tick_;
  stat_blocks_ = 0;
  stat_passes_ = 0;
  stat_waits_ = 0;
  // A drain left over from the transmission before would otherwise end this one as soon as it ran
  // out of blocks.
  drain_flag_ = 0;
  if (recorder_ != nullptr && recorder_->RecordsOwn()) {
    const TZUVLoginInfo* info = link_attr_ != nullptr ? link_attr_->LoginInfo() : nullptr;
    if (info != nullptr) {
      recorder_->Prepare(kZuvRecordOwn, info->GetBandChannel(), info->GetDescription(),
                         info->GetCallsignName(), info->GetCity(), info->GetCountry());
    } else {
      recorder_->Prepare(kZuvRecordOwn, std::u16string(), std::u16string(), std::u16string(),
                         std::u16string(), std::u16string());
    }
  }
}

// Sends as many 40 ms blocks as the clock has made due since budget_tick_. Starting at tick 10000,
// the budget is set to 9800, so 5 blocks go out and it moves to 10000. At 10170, 4 blocks are due
// and are coded into the packet; at 10200 the fifth completes it and it is sent.
void TZUVProtocol::TransmitPacing() {
  const bool short_frames = ShortFrames();
  if (first_packet_) {
    // The budget starts when a whole packet is captured (or the drain asks
    // for what there is): the first goes out at once, and each later one is
    // due a packet's time after the one before. Started at the first block,
    // it would be ahead by the time the rest of the first packet took to
    // capture, and every later packet would go out the moment its last block
    // came: in the bursts of the capture buffers (160, 240, 160 ms ...),
    // not every 200 ms.
    const int64_t have = static_cast<int64_t>(capture_.Count()) + (tx_taken_ - tx_next_);
    if (have == 0) return;
    if (have < (short_frames ? 1 : kPairsPerPacket) && drain_flag_ == 0) return;
    budget_tick_ = pass_tick_ - (short_frames ? kBlockMs : kPacketMs);
    first_packet_ = false;
  }
  // The signed difference stays right when the tick counter wraps; a negative one means the budget
  // is ahead and nothing is due.
  const auto d = static_cast<int32_t>(pass_tick_ - budget_tick_);
  if (d < 0) return;
  const int32_t allowed = d / static_cast<int32_t>(kBlockMs);
  int32_t sent = 0;
  bool none_left = false;
  while (sent < allowed) {
    if (gsm_pass_mode_) {
      bool out_of_blocks = false;
      // A false return without out_of_blocks means the extractor gave no pair this time; the loop
      // tries again without using up budget.
      if (TakeTransitPair(out_of_blocks)) {
        ++sent;
      } else if (out_of_blocks) {
        none_left = true;
        break;
      }
    } else {
      if (tx_next_ >= tx_taken_ && !RefillTxBlocks()) {
        none_left = true;
        break;
      }
      EncodeTxBlock(tx_blocks_[static_cast<size_t>(tx_next_)]);
      ++tx_next_;
      ++sent;
    }
    if ((!short_frames && tx_pairs_ == kPairsPerPacket) || (short_frames && tx_pairs_ > 0)) {
      SendTxPacket();
    }
  }
  if (none_left && drain_flag_ == 1) {
    // A packet of 3 pairs is filled with 2 silent ones to the full 5. The padding uses budget too,
    // so it may be finished in a later pass. Short frames need none, as each pair has already gone
    // out by itself.
    if (!short_frames) {
      while (sent < allowed && tx_pairs_ != 0) {
        std::memcpy(packet_.data() + kHeaderBytes + tx_pairs_ * kPairBytes, kZuvSilencePair,
                    kPairBytes);
        ++tx_pairs_;
        ++stat_blocks_;
        ++sent;
        if (tx_pairs_ == kPairsPerPacket) SendTxPacket();
      }
    }
    // Nothing is left half filled, so the drain is over; setting the flag to 2 keeps OnTxDrained
    // from being raised again.
    if (tx_pairs_ == 0) {
      drain_flag_ = 2;
      stat_end_tick_ = GetTickMs();
      events_.OnTxDrained();
    }
  }
  // Moves on by what was sent, not by what was allowed: 3 blocks sent of 5 due add 120 ms, and the
  // other 80 ms stay due for blocks that come later.
  budget_tick_ += static_cast<uint32_t>(sent) * kBlockMs;
}

void TZUVProtocol::EncodeTxBlock(void* block) {
  FloatToPcm16(static_cast<const float*>(block), pcm_.data(), kPairSamples);
  // The encoder clears the low byte of every sample itself when its byte
  // mask is on, so the recorder gets what was sent.
  gsm_encoder_->EncodePair(pcm_.data(), packet_.data() + kHeaderBytes + tx_pairs_ * kPairBytes);
  if (recorder_ != nullptr && recorder_->RecordsOwn()) {
    recorder_->WriteData(pcm_.data(), kPairSamples * 2);
  }
  ++tx_pairs_;
  ++stat_blocks_;
}

// Moves one already coded pair from the captured samples into the packet. On false, out_of_blocks
// tells the caller whether to stop for lack of audio or to call again.
bool TZUVProtocol::TakeTransitPair(bool& out_of_blocks) {
  out_of_blocks = false;
  // Feed only blocks actually taken: at the end of the taken ones refill,
  // and with nothing to take stop feeding (Take still runs).
  while (pass_extractor_->NeedsMore()) {
    if (tx_next_ >= tx_taken_ && !RefillTxBlocks()) {
      out_of_blocks = true;
      break;
    }
    FloatToPcm16(static_cast<const float*>(tx_blocks_[static_cast<size_t>(tx_next_)]), pcm_.data(),
                 kPairSamples);
    pass_extractor_->Feed(pcm_.data());
    ++tx_next_;
  }
  const uint8_t* pair = pass_extractor_->Take();
  if (pair == nullptr) return false;
  std::memcpy(packet_.data() + kHeaderBytes + tx_pairs_ * kPairBytes, pair, kPairBytes);
  ++tx_pairs_;
  ++stat_blocks_;
  return true;
}

// Call it only when all taken blocks are used: it returns the whole batch to the pool, and blocks
// not yet coded would be lost. False means the capture FIFO is empty.
bool TZUVProtocol::RefillTxBlocks() {
  if (tx_taken_ > 0) pool_.FreeList.PutArray(tx_blocks_.data(), tx_taken_);
  tx_taken_ = 0;
  tx_next_ = 0;
  tx_taken_ = capture_.PopArray(tx_blocks_.data(), kTakeMax);
  return tx_taken_ > 0;
}

void TZUVProtocol::SendTxPacket() {
  const int32_t length = ShortFrames() ? kShortPacketBytes : kNormalPacketBytes;
  // Reset before the send, so a send that raises does not leave a full packet for the next pair to
  // be written behind.
  tx_pairs_ = 0;
  SendRaw(packet_.data(), length);
  AfterSend();
  last_send_tick_ = pass_tick_;
  events_.OnBytesSent(length);
  // Without this server bit, sending counts as a sign of life from the link, because no answer to
  // the sound is expected.
  if ((sef_ & kSefSoundAck) == 0) last_receive_tick_ = pass_tick_;
  events_.OnTxPacketSent();
}

// Gives back the blocks taken, used or not, and drops a half-filled packet, but leaves the capture
// FIFO alone; FlushTx empties that too.
void TZUVProtocol::ReleaseTxBlocks() {
  if (tx_taken_ > 0) pool_.FreeList.PutArray(tx_blocks_.data(), tx_taken_);
  tx_taken_ = 0;
  tx_next_ = 0;
  tx_pairs_ = 0;
  first_packet_ = false;
}

void TZUVProtocol::DrainCapture() {
  void* blocks[kTakeMax];
  for (;;) {
    const int32_t n = capture_.PopArray(blocks, kTakeMax);
    if (n == 0) break;
    pool_.FreeList.PutArray(blocks, n);
  }
}

void TZUVProtocol::FlushTx() {
  if (tx_taken_ > 0) pool_.FreeList.PutArray(tx_blocks_.data(), tx_taken_);
  tx_taken_ = 0;
  DrainCapture();
  tx_next_ = 0;
  tx_pairs_ = 0;
  first_packet_ = false;
}

void TZUVProtocol::EndOwnTx() {
  FlushTx();
  if (recorder_ != nullptr && recorder_->RecordsOwn()) recorder_->Finish();
  const TZUVProtocolState state = State();
  if (state == PROTO_STATE_TX_REQ_WAITS_APPROVE || state == PROTO_STATE_TX) {
    // A drained transmission ended when its last block went out.
    if (drain_flag_ != 2) stat_end_tick_ = GetTickMs();
    SetState(PROTO_STATE_IDLE);
    PublishTxCounters();
  }
  if (IsLoggedIn()) SendReady();
}

void TZUVProtocol::RefuseTx() {
  const TZUVProtocolState state = State();
  if (state == PROTO_STATE_RX) {
    // EndReception also sets the state to idle and sends the player its stop.
    EndReception();
  } else if (state > PROTO_STATE_RX) {
    const bool transmitting = state == PROTO_STATE_TX_REQ_WAITS_APPROVE || state == PROTO_STATE_TX;
    SetState(PROTO_STATE_IDLE);
    if (transmitting) {
      stat_end_tick_ = GetTickMs();
      PublishTxCounters();
    }
  }
  FlushTx();
  if (recorder_ != nullptr && recorder_->RecordsOwn()) recorder_->Finish();
  events_.OnTxRefused();
}

void TZUVProtocol::TxEndedByServer() {
  // Queued rather than sent at once: the caller goes straight on to BeginReception, and the ready
  // line follows when the command queue is next worked through.
  QueueCode(kZuvProtoCodeReady);
  SetState(PROTO_STATE_IDLE);
  // The transmission ended at the server, so the last time something was received is taken as its
  // end.
  stat_end_tick_ = last_receive_tick_;
  FlushTx();
  DrainCapture();
  if (recorder_ != nullptr && recorder_->RecordsOwn()) recorder_->Finish();
  PublishTxCounters();
  events_.OnTxEndedByServer();
}

// stat_start_tick_, stat_end_tick_ and the counters must still be those of the transmission: call
// it after setting the end time and before BeginReception resets them. Publish then makes the
// result visible to other threads.
void TZUVProtocol::PublishTxCounters() {
  last_tx_.Duration = TickDiff(stat_end_tick_, stat_start_tick_);
  last_tx_.AudioMs = stat_blocks_ * kBlockMs;
  last_tx_.Passes = stat_passes_;
  last_tx_.Waits = stat_waits_;
  Publish();
}
