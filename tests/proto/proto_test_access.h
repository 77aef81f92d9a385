// Test access to the protocol thread's inner state, for every protocol test.
// Fields that only the protocol thread writes are read or
// set here only while the thread is not started (or has finished), unless
// they are atomics; each accessor says which.
#pragma once

#include <cstdint>
#include <string>

#include "audio/codec/obx_gsmprocessor.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/containers/obx_zuv_classes.h"
#include "proto/obx_zuv_cli_proto.h"
#include "proto/obx_zuv_clients.h"
#include "proto/obx_zuv_mq.h"

class TZUVProtocolTestAccess {
 public:
  // ---- Any time (atomics or thread-safe objects).

  static TZUVCLIManagerQueue& CommandQueue(TZUVProtocol& p) { return p.cmd_queue_; }
  static void SetState(TZUVProtocol& p, TZUVProtocolState s) { p.SetState(s); }
  static uint64_t LoopLockerWalks(const TZUVProtocol& p) {
    return p.loop_locker_walks_.load(std::memory_order_acquire);
  }
  static bool Terminated(const TZUVProtocol& p) {
    return p.terminated_.load(std::memory_order_acquire);
  }
  static bool EventsMuted(const TZUVProtocol& p) {
    return p.events_muted_.load(std::memory_order_acquire);
  }
  static bool Stopped(const TZUVProtocol& p) { return p.stop_.load(std::memory_order_acquire); }
  static TZUVConnection& Connection(TZUVProtocol& p) { return *p.conn_; }
  // The received messages waiting for the engine (a thread-safe queue).
  static TZUVMessageQueue& InMessages(TZUVProtocol& p) { return *p.in_messages_; }

  // ---- Only while the thread does not run.

  static void Reset(TZUVProtocol& p) { p.Reset(); }
  static void FlushTx(TZUVProtocol& p) { p.FlushTx(); }
  static void DrainCapture(TZUVProtocol& p) { p.DrainCapture(); }
  static TZUVClientLists& Clients(TZUVProtocol& p) { return *p.clients_; }
  static uint32_t LoopLockerTick(const TZUVProtocol& p) { return p.loop_locker_tick_; }
  static bool LoopLockerEnabled(const TZUVProtocol& p) { return p.loop_locker_enabled_; }
  static void SetLastReceiveTick(TZUVProtocol& p, uint32_t tick) { p.last_receive_tick_ = tick; }
  static uint32_t PassTick(const TZUVProtocol& p) { return p.pass_tick_; }

  // Blocks held for the transmission: puts blocks[0..n) in as taken.
  static void SetTxBlocks(TZUVProtocol& p, void* const* blocks, int32_t n, int32_t next) {
    for (int32_t i = 0; i < n; ++i) p.tx_blocks_[static_cast<size_t>(i)] = blocks[i];
    p.tx_taken_ = n;
    p.tx_next_ = next;
  }
  static int32_t TxTaken(const TZUVProtocol& p) { return p.tx_taken_; }
  static int32_t TxNext(const TZUVProtocol& p) { return p.tx_next_; }
  static int32_t TxPairs(const TZUVProtocol& p) { return p.tx_pairs_; }
  static bool FirstPacket(const TZUVProtocol& p) { return p.first_packet_; }
  static void SetTxCounters(TZUVProtocol& p, int32_t pairs, bool first_packet) {
    p.tx_pairs_ = pairs;
    p.first_packet_ = first_packet;
  }

  // The values Reset gives and the settings copied at construction.
  struct TResetValues {
    uint32_t Sef;
    uint32_t LoginWord2;
    TZUVClientPrivilege Privilege;
    std::u16string AccessInfo, ServerNetwork, OwnId, OwnIdCopy, RxTalker, ServerVersionText;
    int32_t SpeechLimit;
    int32_t ManagerMode;
    int64_t Uptime;
    bool TxEnabled, RxEnabled, NetChange, AudioRxRequested, AudioRxActive, Silent;
  };
  static TResetValues ResetValues(const TZUVProtocol& p) {
    return {p.sef_,
            p.login_word2_,
            p.privilege_,
            p.access_info_,
            p.server_network_,
            p.own_id_,
            p.own_id_copy_,
            p.rx_talker_,
            p.server_version_text_,
            p.speech_limit_,
            p.manager_mode_,
            p.uptime_,
            p.tx_enabled_,
            p.rx_enabled_,
            p.net_change_,
            p.audio_rx_requested_,
            p.audio_rx_active_,
            p.silent_};
  }
  // Dirties every value Reset clears (and audio-receive-requested, which it keeps).
  static void DirtyResetValues(TZUVProtocol& p) {
    p.sef_ = 0x88;
    p.login_word2_ = 7;
    p.privilege_ = clpr_SERVOWNER;
    p.access_info_ = u"info";
    p.server_network_ = u"net";
    p.own_id_ = u"id";
    p.own_id_copy_ = u"id";
    p.rx_talker_ = u"talker";
    p.server_version_text_ = u"v";
    p.speech_limit_ = 120;
    p.manager_mode_ = 2;
    p.uptime_ = 99;
    p.tx_enabled_ = p.rx_enabled_ = p.net_change_ = true;
    p.audio_rx_requested_ = p.audio_rx_active_ = p.silent_ = true;
    p.events_muted_.store(true);
    p.SetState(PROTO_STATE_IDLE);
  }

  struct TSettingsValues {
    bool SkipEnabled;
    int32_t SkipThreshold;
    bool StatusFlip;
    uint8_t VisibleStatus;
    bool GsmPassMode;
    int32_t PretendAsVersion;
    std::string PacketHeader;
  };
  static TSettingsValues SettingsValues(const TZUVProtocol& p) {
    return {p.skip_enabled_,
            p.skip_threshold_,
            p.status_flip_,
            p.visible_status_,
            p.gsm_pass_mode_,
            p.pretend_as_version_,
            std::string(reinterpret_cast<const char*>(p.packet_.data()), 5)};
  }
  // ==== Connect and login steps, run from the test's own thread on a
  // created but not started protocol.

  static void SetSef(TZUVProtocol& p, uint32_t sef) { p.sef_ = sef; }
  static void SetPassTick(TZUVProtocol& p, uint32_t tick) { p.pass_tick_ = tick; }
  static void SetLastSendTick(TZUVProtocol& p, uint32_t tick) { p.last_send_tick_ = tick; }
  static uint32_t LastReceiveTick(const TZUVProtocol& p) { return p.last_receive_tick_; }
  // The server charset of the converter, as the handshake sets it.
  static void SetCharset(TZUVProtocol& p, const std::u16string& name) {
    p.converter_->SetCharset(name);
  }
  // Parses line into the protocol's tag table, then runs ParseLoginAnswer.
  static void ParseLoginAnswer(TZUVProtocol& p, const std::string& line) {
    p.answer_line_ = line;
    ParseTaggedFields(p.tags_, p.answer_line_.data(), static_cast<int32_t>(p.answer_line_.size()));
    p.ParseLoginAnswer(p.tags_);
  }
  static TZUVLoginValues LoginValues(const TZUVProtocol& p) { return p.CurrentLoginValues(); }
  static char PacketDigit(const TZUVProtocol& p) { return static_cast<char>(p.packet_[2]); }
  // Installs the strategy chosen for server version s and the announced
  // version, as the handshake does; returns its kind.
  static TZuvProtoKind ChooseStrategy(TZUVProtocol& p, int32_t s) {
    p.strategy_ = CreateZuvProtoStrategy(p, ChooseZuvProtoKind(s, p.PretendAsVersion()));
    p.strategy_->SetLinkAttr(p.link_attr_);
    return p.strategy_->Kind();
  }
  static TZuvProtoCustom* Strategy(TZUVProtocol& p) { return p.strategy_.get(); }
  // Phase 1 of the installed strategy over line (utf8 from the SEF).
  static void LoginPhase1(TZUVProtocol& p, const std::string& line) {
    p.answer_line_ = line;
    ParseTaggedFields(p.tags_, p.answer_line_.data(), static_cast<int32_t>(p.answer_line_.size()));
    p.strategy_->LoginPhase1((p.sef_ & 0x08) != 0, *p.converter_, p.tags_);
  }
  // ApplyAnnouncedServer of a plain strategy over line.
  static void ApplyAnnouncedServer(TZUVProtocol& p, const std::string& line, bool utf8) {
    p.answer_line_ = line;
    ParseTaggedFields(p.tags_, p.answer_line_.data(), static_cast<int32_t>(p.answer_line_.size()));
    TZuvProtoCustom strategy(p);
    strategy.SetLinkAttr(p.link_attr_);
    strategy.ApplyAnnouncedServer(utf8, *p.converter_, p.tags_);
  }
  // The one raw write (and the full sender) of the protocol.
  static void SendRaw(TZUVProtocol& p, const void* bytes, int32_t length) {
    p.SendRaw(bytes, length);
  }
  static void SendReady(TZUVProtocol& p) { p.SendReady(); }

  // ==== Client commands, text messages and server lists, run from the
  // test's own thread on a created but not started protocol.

  // One pass of the command queue (one batch of at most 32 records); false
  // when a record raised.
  static bool ProcessCommandQueue(TZUVProtocol& p) { return p.ProcessCommandQueue(); }
  static void SetPrivilege(TZUVProtocol& p, TZUVClientPrivilege v) { p.privilege_ = v; }
  static void SetTxRxEnabled(TZUVProtocol& p, bool tx, bool rx) {
    p.tx_enabled_ = tx;
    p.rx_enabled_ = rx;
  }
  static TZUVMessageQueue& OutMessages(TZUVProtocol& p) { return *p.out_messages_; }
  static bool SendTextMessage(TZUVProtocol& p, const TZUVMessage* m) {
    return p.SendTextMessage(m);
  }
  static uint32_t LastSendTick(const TZUVProtocol& p) { return p.last_send_tick_; }
  static void ReadAdminsText(TZUVProtocol& p) { p.ReadAdminsText(); }
  static void ReadAdminsTLV(TZUVProtocol& p) { p.ReadAdminsTLV(); }
  static void ReadAccessListText(TZUVProtocol& p) { p.ReadAccessListText(); }
  static void ReadAccessListTLV(TZUVProtocol& p) { p.ReadAccessListTLV(); }
  static void ReadBlockMuteText(TZUVProtocol& p, bool second) { p.ReadBlockMuteText(second); }
  static void ReadBlockMuteTLV(TZUVProtocol& p, bool second) { p.ReadBlockMuteTLV(second); }
  static void ReadAccessModes(TZUVProtocol& p) { p.ReadAccessModes(); }
  static void ReadNotices(TZUVProtocol& p, bool utf8) { p.ReadNotices(utf8); }
  static void ReadLoginUpdate(TZUVProtocol& p) { p.ReadLoginUpdate(); }

  // ==== Speech, run from the test's own thread on a created but not started
  // protocol (pass ticks set with SetPassTick).

  static void HandleCommand(TZUVProtocol& p, TZUVCLIManagerQueueRecord& r) { p.HandleCommand(r); }
  static void HandleSound(TZUVProtocol& p, int32_t index, const uint8_t* pairs) {
    p.HandleSound(index, pairs);
  }
  static void HandleShortSound(TZUVProtocol& p, int32_t index, const uint8_t* pair) {
    p.HandleShortSound(index, pair);
  }
  static void HandleTalkerIndex(TZUVProtocol& p, int32_t index) { p.HandleTalkerIndex(index); }
  static void HandleKeepAlive(TZUVProtocol& p) { p.HandleKeepAlive(); }
  static void EndReception(TZUVProtocol& p) { p.EndReception(); }
  static void LoginDone(TZUVProtocol& p) { p.LoginDone(); }
  static void TransmitPacing(TZUVProtocol& p) { p.TransmitPacing(); }
  static void SetAudioRx(TZUVProtocol& p, bool requested, bool active) {
    p.audio_rx_requested_ = requested;
    p.audio_rx_active_ = active;
  }
  static bool AudioRxActive(const TZUVProtocol& p) { return p.audio_rx_active_; }
  static bool AudioRxRequested(const TZUVProtocol& p) { return p.audio_rx_requested_; }
  static void SetTxDigit(TZUVProtocol& p, char digit) {
    p.packet_[2] = static_cast<uint8_t>(digit);
  }
  static uint8_t DrainFlag(const TZUVProtocol& p) { return p.drain_flag_; }
  static uint32_t BudgetTick(const TZUVProtocol& p) { return p.budget_tick_; }
  static TGSM49Processor& Encoder(TZUVProtocol& p) { return *p.gsm_encoder_; }
  static TGSM49Processor& Decoder(TZUVProtocol& p) { return *p.gsm_decoder_; }
  static bool HasPassExtractor(const TZUVProtocol& p) { return p.pass_extractor_ != nullptr; }
  static bool Silent(const TZUVProtocol& p) { return p.silent_; }
  static bool RxStartQueued(const TZUVProtocol& p) { return p.rx_start_queued_; }
  static const std::u16string& RxTalker(const TZUVProtocol& p) { return p.rx_talker_; }
  static int32_t NoPlayCount(const TZUVProtocol& p) { return p.no_play_->Count(); }
  static void SetOwnId(TZUVProtocol& p, const std::u16string& id) {
    p.own_id_ = id;
    p.own_id_copy_ = id;
  }
  static uint32_t StatBlocks(const TZUVProtocol& p) { return p.stat_blocks_; }
  // ==== Server markers, run from the test's own thread on a created but not
  // started protocol.

  static void SetLastMarker(TZUVProtocol& p, uint8_t m) { p.last_marker_ = m; }
  static uint8_t LastMarker(const TZUVProtocol& p) { return p.last_marker_; }
  static void DispatchMarker(TZUVProtocol& p) { p.DispatchMarker(); }
  // One step of the logged-in state (reads and dispatches a waiting marker).
  static bool StepLoggedIn(TZUVProtocol& p) { return p.StepLoggedIn(); }
  // One step of the connect and login machine (true: the loop would wait).
  static bool ConnectAndLogin(TZUVProtocol& p) { return p.ConnectAndLogin(); }
  static bool TxEnabled(const TZUVProtocol& p) { return p.tx_enabled_; }
  static bool RxEnabled(const TZUVProtocol& p) { return p.rx_enabled_; }
  static uint8_t VisibleStatus(const TZUVProtocol& p) { return p.visible_status_; }
  static void SetVisibleStatus(TZUVProtocol& p, uint8_t v) { p.visible_status_ = v; }
  static bool NetChange(const TZUVProtocol& p) { return p.net_change_; }
  static void SetFailureCounter(TZUVProtocol& p, size_t i, int32_t v) {
    p.failure_counters_[i].store(v);
  }
  // The server's text as a login answer leaves it, published.
  static void SetAccessInfo(TZUVProtocol& p, const std::u16string& text) {
    p.access_info_ = text;
    p.Publish();
  }
  static void SetLinkNetworkChosen(TZUVProtocol& p, const std::u16string& n) {
    p.server_network_ = n;
    p.Publish();
  }
};
