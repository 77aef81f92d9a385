// The protocol thread: owns the daemon's link to one Zuv server. It sleeps on
// its connection, wakes for queued requests, server data or its own timers,
// and reports everything through the 57 events of TZUVProtocolEvents. The
// engine creates it, sets its events and seams, starts it and drives it only
// through the public operations below.
//
// The class is spread over several sources by concern: the thread, its loop
// and public operations (obx_zuv_cli_proto.cpp), the command queue with the
// client commands and text messages (obx_zuv_cli_proto_queue.cpp), the
// connect and login machine (obx_zuv_cli_proto_login.cpp), speech
// (obx_zuv_cli_proto_speech.cpp), the server lists
// (obx_zuv_cli_proto_lists.cpp, parsers in obx_zuv_server_lists), the server
// markers (obx_zuv_cli_proto_markers.cpp) and the public operations and
// queries (obx_zuv_cli_proto_ops.cpp).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/types/obx_zuv_setup_types.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "proto/obx_zuv_cli_proto_types.h"
#include "proto/obx_zuv_server_lists.h"

class TAnsiUnicodeConverter;
class TGSM49Processor;
class TGsmPassExtractor;
class TObxPoolBuffers;
class TZUVSortedAnsiStringList;
class TObxPoolFifo;
class TZUVCLILoopLocker;
class TZUVClientLists;
class TZUVConnection;
class TZUVConnectionMaker;
class TZUVLinkAttr;
class TZUVMessageQueue;
class TZUVQueueFlat;
class TZUVProtocolTestAccess;
class TZUVProtocol;

// The fixed times of the main loop, in milliseconds. Only tests shorten them.
struct TZUVProtocolLoopTimes {
  uint32_t IdleWaitMs = 10000;        // one wait while disconnected
  uint32_t LoopLockerStepMs = 10000;  // the loop locker's expiry step
  uint32_t ErrorPauseMs = 200;        // the pause after a failed pass
};

// Makes the thread's connection from the engine's maker. The default calls
// the maker's MakeConnection(false); tests give connections of their own.
using TZUVConnectionFactory =
    std::function<std::unique_ptr<TZUVConnection>(TZUVConnectionMaker& maker)>;

// Records taken from the command queue in one pass at most.
constexpr int32_t kZuvCommandBatch = 32;
// Queue codes handled here; the rest come with their own units.
constexpr uint8_t kZuvProtoCodeDisconnect = 4;

// ==== Speech: shared declarations =========================================
//
// Design notes of speech (obx_zuv_cli_proto_speech.cpp):
// - Two codec holders, an encoder and a decoder, both WAV49 with frame
//   chaining. libgsm keeps the encoder's and the decoder's state in one
//   context, so a single holder for both directions corrupts each direction
//   at every switch (full-scale clicks). ResetFrameChain acts on the decoder,
//   the byte mask is the encoder's.
// - ResetFrameChain runs after a pair that failed to decode, on the decoder;
//   not after every received packet. ResetState runs on the decoder at the
//   start of every reception and on the encoder at every PrepareTx: each
//   over is coded by a fresh encoder, and decoding it against the previous
//   over's history starts it with a full-scale burst.
// - Short-frame mode is the transmit digit '8' of the login answer (SEF
//   0x10), so the packet header and its length ("TX8" + one pair, 70 bytes)
//   always agree.
// - OnPlayData fires once per packet when at least one of its blocks was
//   queued: one engine wake per 200 ms rather than one per pair.
// - Audio receive: code 6 sets the requested flag, and active too when
//   logged in; LoginDone sets active := requested, since the engine asks for
//   reception right after OnLoggedIn, while the login still waits for the
//   networks list. Speech that arrives during that wait is dropped.
// - The no-play list file holds one talker identifier per line (read with
//   LoadTextListFile: BOM, trimmed lines, ';', '#' and empty lines skipped);
//   each goes as UTF-8 through MakeWordKey into a sorted list, duplicates
//   ignored. A missing or unreadable file leaves the list empty.
// - Late audio: the lag is the time elapsed since the reception began minus
//   the audio played, or 0 when that is not positive; only a lag that
//   reaches the threshold skips, and it skips whole packets: lag div 200
//   packets of 5 blocks (lag div 40 single blocks for short packets). The
//   skipped time counts as played.
// - The play queue: the protocol is its only producer. A start is queued
//   only with two slots free (its own and its stop's); data records and
//   client lists only while a slot stays free for an owed stop, else they
//   are dropped and a block goes back to the pool. A reception whose start
//   was not queued queues no data and no stop, so starts and stops stay
//   paired and a full queue never raises.
// - A silent talker (no-play list) is still decoded, for the recorder and
//   to keep the decoder's chain continuous, but takes no blocks.
// - Speech payloads are read whole through the payload reading layer, which
//   raises on a short read: a cut packet is never decoded and ends the link.
// - The own id is completed from a talker index only in
//   PROTO_STATE_TX_REQ_WAITS_APPROVE, on the approval; in RX or IDLE the
//   index names the talker, not this client.
// - Code 1 moves only the transmit states 9 and 10 to IDLE (its flush,
//   recorder Finish and ready line when logged in still run in every
//   state). A refused transmit request leaves states 0 to 7 as they are and
//   ends a reception in RX through EndReception (its play-stop queued).
// - In transit mode the feed loop stops at the blocks taken, refilling from
//   the capture FIFO; with nothing to take it leaves, and Take still runs.
// - The counters of the last own transmission (duration, audio ms, passes,
//   waits) and the own id an approval completes are published in the
//   snapshot when the transmission ends.

// Queue codes of speech.
constexpr uint8_t kZuvProtoCodeFlushTx = 0;
constexpr uint8_t kZuvProtoCodeEndTx = 1;
constexpr uint8_t kZuvProtoCodeDrainTx = 2;
constexpr uint8_t kZuvProtoCodeRequestTx = 3;
constexpr uint8_t kZuvProtoCodeAudioRxOn = 6;
constexpr uint8_t kZuvProtoCodeAudioRxOff = 7;

// Bytes of the sound markers' payloads: the talker index, then five pairs
// (marker 2) or one pair (marker 0x81).
constexpr int32_t kZuvSoundPayload = 327;
constexpr int32_t kZuvShortSoundPayload = 67;
// GSM pairs (40-ms blocks) in a full sound packet.
constexpr int32_t kZuvPairsPerPacket = 5;
// [Server] RxAlignTime is clamped to this range when it is copied.
constexpr int32_t kZuvRxAlignMinMs = 400;
constexpr int32_t kZuvRxAlignMaxMs = 1000;

// The 65-byte pair that fills the last packet of a drained transmission.
extern const uint8_t kZuvSilencePair[65];

// Statistics of a reception or an own transmission.
struct TZUVTxCounters {
  uint32_t Duration = 0;  // end tick - start tick, ms
  uint32_t AudioMs = 0;   // blocks x 40
  uint32_t Passes = 0;    // main-loop passes
  uint32_t Waits = 0;     // main-loop waits
};

// Makes the protocol's codec holders (decoder: true for the receive side).
// The default makes real ones; tests hand in holders that fail chosen pairs.
using TZUVGsmFactory = std::function<std::unique_ptr<TGSM49Processor>(bool decoder)>;

// Adds the word key (MakeWordKey of the UTF-8 form) of each identifier of
// the no-play list file to list, duplicates ignored; a missing or
// unreadable file adds nothing. The protocol's constructor loads its list
// with it; a talker whose identifier's key is in the list is silent.
void LoadZuvNoPlayList(const std::u16string& file_name, TZUVSortedAnsiStringList& list);

// ==== End of the speech shared declarations ================================

// ==== Server markers and public operations: shared declarations ===========
//
// Design notes of the markers (obx_zuv_cli_proto_markers.cpp) and of the
// public operations (obx_zuv_cli_proto_ops.cpp):
// - A marker payload that fails (a bad count, a bad line, a time-out, the
//   peer's close) drops the link like any failure of reading or dispatching
//   a marker. The list handlers do not report it and go on: after a failed
//   payload the position in the stream is unknown, and reading on would
//   take payload bytes for markers.
// - The extended markers need their bit of the server's feature word (see
//   ZuvMarkerAllowed); without it, and for bytes without a row, the marker
//   is unknown: OnUnknownMarker, then "Unknown marker: %d", which ends the
//   link.
// - Marker 0x85 carries a message whose text lines are UTF-8, read as
//   marker 4 is otherwise.
// - Every list event carries the tick read right after its list.
// - Marker 3 with [Server] Zadrot on flips the visible status through the
//   visible-status command (sent at once while logged in): 1 becomes 0,
//   0 and 2 become 1.
// - A reception that the link's loss ends (silence, the peer's close, a
//   failed payload, a disconnect: the state leaves RX for DISCONNECTING or
//   DISCONNECTED) is ended first, so its play-stop is queued and the
//   recorder finishes.
// - Queries from other threads read only the published snapshot or the
//   immutable shared lists; the failure counters are atomics.

// True when the marker byte has a row of the dispatcher and the server's
// feature word sef has the bit its row needs (0x00 to 0x0b, 0x81 to 0x84,
// 0x86 and 0x87 need none): 0x85, 0x88, 0x8a, 0x8b need
// 0x08; 0x89 needs 0x04; 0x8e, 0x8f need 0x80 or 0x800; 0x90 needs 0x200;
// 0x91 to 0x93 need 0x800.
bool ZuvMarkerAllowed(uint8_t marker, uint32_t sef);
// The visible status after a text client list with [Server] Zadrot on.
uint8_t ZuvFlippedVisibleStatus(uint8_t status);

// ==== End of the markers' shared declarations ==============================

// ==== Connect, handshake and login: shared declarations ====================
//
// Design notes of the login:
// - Phase 2 of the 2010002 strategy answers the server's six-character
//   challenge ("KP") with exactly five decimal digits. No rule for that
//   answer is known here, so the protocol holds a replaceable function
//   (SetChallengeAnswer, before Start). The default,
//   ZuvChallengeAnswerPlaceholder, is a placeholder: a server that checks the
//   answer may refuse it. A result that is not exactly five decimal digits
//   fails phase 2 (OnProtocolError with the detail "PROTO_STATE_LOGIN_P2")
//   and nothing is sent.
// - "KP" is checked as written: trimmed, six characters, and a decimal number
//   by the 64-bit parse. So "+12345" passes and is handed on as it is.
// - The chosen network is the network of the login answer ("NT"). The first
//   networks list picks one only when it is empty: the network the handshake
//   sent (the connect target's) when the list names it, ASCII case ignored,
//   else the first name.
// - The staged connect switches TCP_NODELAY on once connected: the short
//   lines ("P", the ready line) and speech packets must not be held back.
// - OnConnected is only relayed from the connection; the staged connect does
//   not raise it, so the engine's login path rests on OnLoggedIn.
// - Other threads read the protocol's values only from one immutable
//   snapshot (TZUVProtocolPublished), which the protocol thread builds anew
//   and swaps in under a small mutex whenever a published value changes.

// The version announced ("VX") unless the engine sets another.
constexpr int32_t kZuvDefaultAnnouncedVersion = 2014004;
// The client last version when the first answer line is no number.
constexpr int32_t kZuvUnknownClientVersion = 9999999;
// Bytes of an answer or list line kept; the rest of the line is dropped.
constexpr int32_t kZuvAnswerLineMax = 2500;
// Tagged fields of the answer line kept for lookups.
constexpr int32_t kZuvAnswerTagsMax = 64;
// Characters ("MTU") or bytes ("MT") of the server text kept.
constexpr int32_t kZuvServerTextMax = 500;
// The most entries a server list may announce in its count line.
constexpr int32_t kZuvMaxListCount = 10000;
// A keep-alive "P" goes out after a marker when more than this many
// milliseconds passed since the last write.
constexpr uint32_t kZuvKeepAliveAfterMs = 450;
// The client version text sent as "AVR" when [Server] ProtoClientVersion is on.
extern const char16_t kZuvClientVersionText[];

// Queue codes of the login's rows.
constexpr uint8_t kZuvProtoCodeReady = 5;
constexpr uint8_t kZuvProtoCodeVisibleStatus = 8;
constexpr uint8_t kZuvProtoCodeConnect = 10;

// Proxy use modes of the connect target: 0 not given (the configured proxy),
// 1 direct, 2 the configured proxy.
struct TZUVConnectTarget {
  std::u16string Host;
  int32_t Port = 0;
  std::u16string Network;
  uint8_t ProxyMode = 0;
};

// Turns the 6-character challenge into the answer of phase 2, which must be
// exactly five decimal digits. Runs on the protocol thread.
using TZuvChallengeAnswer = std::function<std::string(const std::string& challenge)>;
// The default answer: a placeholder (five digits derived from the challenge
// by a checksum of our own), not a rule a server is known to check.
std::string ZuvChallengeAnswerPlaceholder(const std::string& challenge);

// The values of an accepted login answer.
struct TZUVLoginValues {
  uint32_t Sef = 0;           // the server's feature word ("SEF")
  char TxDigit = '1';         // speech packets go as "TX" + digit ('8': short frames)
  std::u16string AccessInfo;  // the server's text ("MTU"/"MT"), at most 500
  TZUVClientPrivilege Privilege = clpr_USER;
  std::u16string Network;  // the server's network ("NT"), later the chosen one
  std::u16string OwnId;    // "ID", and its copy
  std::u16string OwnIdCopy;
  int32_t SpeechLimit = 0;           // "TT"
  std::u16string ServerVersionText;  // "AVR"
  int32_t ManagerMode = -1;          // "EM": TZUVSystemManagerMode, -1 unknown
  int64_t Uptime = -1;               // "UT", -1 unknown
};

// Reads the tagged answer line into values, in this order: the transmit
// digit, "SEF", the server text, "AL", then (only for an accepted login)
// "NT", "ID", "TT", "AVR", "EM", "UT". Texts are trimmed; with SEF 0x08 they
// are UTF-8, else in the converter's charset. Numbers that do not parse are
// ignored. Raises EZUVErrorInvalidServerResponse without "AL", and the
// refusal classes for WRONG (carrying password and the server text), BLOCK,
// DUPL and ERROR; the values of the steps before "AL" stay written.
void ParseZuvLoginAnswer(const TTaggedFields& tags, TAnsiUnicodeConverter& converter,
                         const std::u16string& password, TZUVLoginValues& values);

// One consistent view of the values other threads may read: all of one
// login, or all cleared.
struct TZUVProtocolPublished {
  TZUVLoginValues Login;
  TZUVTxCounters LastTx;       // the last own transmission (speech)
  int32_t CacheSize = 0;       // entries of the record cache
  std::u16string PeerText;     // the server's address, once connected
  std::u16string LinkNetwork;  // the link attributes' network (markers)
};

// The networks the server names (marker 5), replaced whole by each list.
using TZUVNetworksArray = std::vector<std::u16string>;
// Reads a networks payload: a count line (1..kZuvMaxListCount, else
// EZUVErrorInvalidServerResponse with the detail "networks") and that many
// names, UTF-8 or in the converter's charset. Names are appended as read;
// nothing is sized from the count. Read errors of the payload layer pass on.
std::shared_ptr<const TZUVNetworksArray> ReadZuvNetworks(TZUVConnection& conn, bool utf8,
                                                         TAnsiUnicodeConverter& converter);

// ---- Version strategies: the login phases by server version.

enum TZuvProtoKind : uint8_t { zpk_Custom, zpk_2010002, zpk_2012000 };

// The strategy for server version s and announced version v: 2012000 and
// 2014000 give 2012000; 2013002 gives 2010002 only with v 2011002; others
// below 2014000 give 2010002, above it 2012000.
TZuvProtoKind ChooseZuvProtoKind(int32_t server_version, int32_t announced_version);

// The plain strategy, in place while an answer is parsed: both phases raise.
// Strategies run on the protocol thread; the protocol owns its one strategy.
class TZuvProtoCustom {
 public:
  explicit TZuvProtoCustom(TZUVProtocol& owner) : owner_(owner) {}
  virtual ~TZuvProtoCustom() = default;
  TZuvProtoCustom(const TZuvProtoCustom&) = delete;
  TZuvProtoCustom& operator=(const TZuvProtoCustom&) = delete;

  void SetLinkAttr(TZUVLinkAttr* attr) { link_attr_ = attr; }
  virtual TZuvProtoKind Kind() const { return zpk_Custom; }
  // utf8: the server's texts are UTF-8 (SEF 0x08); tags: the answer line's.
  virtual void LoginPhase1(bool utf8, TAnsiUnicodeConverter& converter, const TTaggedFields& tags);
  virtual void LoginPhase2();
  // A backup server announced by "BN"/"BP": host decoded (Punycode labels,
  // UTF-8 or the charset), ASCII lower-cased, address texts normalised, port
  // 1..65535; handed to the server entry's SetBackupServer. Anything unusable
  // (a host holding a control character included) is dropped without a
  // message.
  void ApplyAnnouncedServer(bool utf8, TAnsiUnicodeConverter& converter, const TTaggedFields& tags);

 protected:
  // The owner's sender: one whole write with the send bookkeeping.
  void SendToServer(const std::string& bytes);
  // The owner's challenge-answer function.
  std::string AnswerChallenge(const std::string& challenge);

  TZUVProtocol& owner_;
  TZUVLinkAttr* link_attr_ = nullptr;
};

// Servers that send a challenge ("KP") in phase 1 and expect its answer.
class TZuvProto2010002 : public TZuvProtoCustom {
 public:
  using TZuvProtoCustom::TZuvProtoCustom;
  TZuvProtoKind Kind() const override { return zpk_2010002; }
  // Checks and keeps "KP" (trimmed, 6 characters, a decimal number), then
  // ApplyAnnouncedServer.
  void LoginPhase1(bool utf8, TAnsiUnicodeConverter& converter, const TTaggedFields& tags) override;
  // Sends the five-digit answer and CR LF (7 bytes); reads nothing.
  void LoginPhase2() override;
  const std::string& Challenge() const { return challenge_; }

 private:
  std::string challenge_;
};

// Servers without a challenge: phase 1 only takes the announced server.
class TZuvProto2012000 : public TZuvProtoCustom {
 public:
  using TZuvProtoCustom::TZuvProtoCustom;
  TZuvProtoKind Kind() const override { return zpk_2012000; }
  void LoginPhase1(bool utf8, TAnsiUnicodeConverter& converter, const TTaggedFields& tags) override;
  void LoginPhase2() override {}
};

// A new strategy of the kind, owned by the caller.
std::unique_ptr<TZuvProtoCustom> CreateZuvProtoStrategy(TZUVProtocol& owner, TZuvProtoKind kind);

// ==== End of the login's shared declarations ================================

// ==== Client commands, text messages and server lists: shared declarations ==
//
// Design notes:
// - Every record is handled under its own guard: a record that raises is
//   reported as a failed pass is ("Proto thread execute: " + class + ": " +
//   message) and the rest of the batch is still handled, so a failed send
//   loses no request; the records after it meet the dropped link.
// - A value never carries its own end tag: the end tag of every tagged field
//   a command or message builds is removed from the value until none is left.
// - The channel message (code 26) takes its message out of the record
//   before any check; each path frees it once or hands it on, and answers
//   once. A message the text-message sender refused is answered
//   fsca_WrongText.
// - The server's lists are immutable shared arrays, replaced whole by their
//   readers under lists_lock_, so other threads can hold snapshots.

// Queue codes of the client commands.
constexpr uint8_t kZuvProtoCodeFiller = 9;
constexpr uint8_t kZuvProtoCodeAdmin = 11;
constexpr uint8_t kZuvProtoCodeMute = 12;
constexpr uint8_t kZuvProtoCodeBlock = 13;
constexpr uint8_t kZuvProtoCodeNotice = 14;
constexpr uint8_t kZuvProtoCodeTxRight = 15;
constexpr uint8_t kZuvProtoCodeTxEnable = 16;
constexpr uint8_t kZuvProtoCodeEmailRight = 17;
constexpr uint8_t kZuvProtoCodeEmailTxRight = 18;
constexpr uint8_t kZuvProtoCodeMove = 19;
constexpr uint8_t kZuvProtoCodeFixedMessage = 20;
constexpr uint8_t kZuvProtoCodeSendMessages = 21;
constexpr uint8_t kZuvProtoCodeChannelMessage = 26;
constexpr uint8_t kZuvProtoCodeChannelClients = 27;
constexpr uint8_t kZuvProtoCodeChannelMute = 29;
constexpr uint8_t kZuvProtoCodeChannelBlock = 30;
constexpr uint8_t kZuvProtoCodeChannelAdmin = 31;
constexpr uint8_t kZuvProtoCodeChannelEmailRight = 32;
constexpr uint8_t kZuvProtoCodeChannelEmailTxRight = 33;
constexpr uint8_t kZuvProtoCodeChannelTxEnable = 34;
constexpr uint8_t kZuvProtoCodeChannelTxRight = 35;
constexpr uint8_t kZuvProtoCodeChannelMove = 36;
constexpr uint8_t kZuvProtoCodeChannelNotice = 38;

// The permission mask of a privilege (user, admin, network owner, owner:
// 0, 1, 7, 7). Bit 1: mute and block; bit 2: admins; bit 4: owner commands.
uint32_t ZuvPermissionMask(TZUVClientPrivilege privilege);

// Reads a login update line (marker 0x90) into values: only the values it
// carries change. "SEF" and then the transmit digit from the resulting SEF;
// "MTU"/"MT"; "AL" (refusal words raise as at login; missing keeps the
// privilege); then "NT", "ID", "TT", "AVR", "EM", "UT" when present.
void ParseZuvLoginUpdate(const TTaggedFields& tags, TAnsiUnicodeConverter& converter,
                         const std::u16string& password, TZUVLoginValues& values);

// ==== End of the client commands' shared declarations =======================

class TZUVProtocol {
 public:
  // Creates the thread without starting it, in PROTO_STATE_DISCONNECTED, with
  // its connection made by the factory (default: maker.MakeConnection(false)).
  // Copies what it needs of the settings. The engine, the capture FIFO, the
  // pool, the play queue and the maker are not owned and must outlive the
  // object. no_play_list_name: the file of talkers not to play (may be empty).
  TZUVProtocol(TZUVEngineAnswers& engine, TObxPoolFifo& capture, TObxPoolBuffers& pool,
               TZUVQueueFlat& play_queue, const TZUVSetupData& settings, TZUVConnectionMaker& maker,
               const std::u16string& no_play_list_name,
               TZUVConnectionFactory connection_factory = nullptr,
               const TZUVProtocolLoopTimes& times = TZUVProtocolLoopTimes());
  // A running thread is made to end its link (as Terminate, then abort and
  // wake) and joined; then the connection is closed on this thread. Never
  // throws.
  ~TZUVProtocol();
  TZUVProtocol(const TZUVProtocol&) = delete;
  TZUVProtocol& operator=(const TZUVProtocol&) = delete;

  // ---- Before Start only (the owner's thread); afterwards each raises
  // Exception "Protocol thread already started".

  void SetEvents(const TZUVProtocolEvents& events);
  // The link attributes (server entry, login info, network); not owned.
  void SetLinkAttr(TZUVLinkAttr* attr);
  // The recorder, or nullptr for none; not owned.
  void SetRecorder(TZUVProtocolRecorder* recorder);
  // While off, the talker, messenger and cache record events are not raised.
  void SetRecordEvents(bool on);

  // Starts the thread. Raises Exception "Protocol event not set: " + name for
  // the first event that is empty without being optional, and "Protocol
  // thread already started" the second time.
  void Start();

  // ---- Any thread.

  // Set by the thread while its loop runs (the "started" flag of the engine).
  bool Running() const { return running_.load(std::memory_order_acquire); }
  // Set once the thread has left its loop; it never runs again.
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  TZUVProtocolState State() const { return state_.load(std::memory_order_acquire); }
  bool IsLoggedIn() const { return IsLoggedInState(State()); }
  // Passes of the main loop since the start.
  uint64_t TotalPasses() const { return total_passes_.load(std::memory_order_acquire); }

  // Ends the current or next wait of the thread.
  void Wake();
  // Captured blocks were pushed into the capture FIFO: wakes the thread,
  // unless it sleeps until a packet that is not yet due and takes them
  // then. Any thread.
  void CaptureQueued();
  // Queues a disconnect (code 4).
  void RequestDisconnect();
  // Mutes OnConnected, finishes a recording and queues a disconnect.
  void Disconnect();
  // Finishes a recording, mutes OnConnected, marks the thread terminated and
  // queues a disconnect: the thread ends once it is disconnected. Called from
  // another thread it also aborts the connection, so a blocking read (a
  // trickled payload) ends at once.
  void Terminate();
  // Queues a filled record (ownership passes) and wakes the thread.
  void EnqueueRecord(std::unique_ptr<TZUVCLIManagerQueueRecord> record);

  // ---- Protocol thread (or while the thread does not run).

  // The connection is open.
  bool IsConnectionOpen();
  // The first client of the current list whose identifier is id; nullptr for
  // an empty id or list. Valid until the list changes.
  const TZUVClientRec* FindClientByKey(const std::u16string& id) const;
  // Hands a server address the server announced to the link attributes'
  // server entry (nothing without one).
  void SetServerAddress(const std::u16string& host, int32_t port);

  // ==== Connect and login: public operations ================================

  // Before Start only: the phase-2 answer of the 2010002 strategy (nullptr:
  // the placeholder).
  void SetChallengeAnswer(TZuvChallengeAnswer answer);
  // Any thread: the target of the next connect, stored under a small lock;
  // the connect step takes a copy. proxy_mode: 0 not given, 1 direct, 2 proxy.
  void SetConnectTarget(const std::u16string& host, int32_t port, const std::u16string& network,
                        uint8_t proxy_mode);
  TZUVConnectTarget ConnectTarget() const;
  // Any thread: the version announced at the next handshake ("VX").
  void SetPretendAsVersion(int32_t version) {
    pretend_as_version_.store(version, std::memory_order_release);
  }
  int32_t PretendAsVersion() const { return pretend_as_version_.load(std::memory_order_acquire); }
  // Any thread: queues a connect (code 10) when disconnected; nothing in any
  // other state. Raises Exception "connect attributes server not provided"
  // without link attributes and "server not provided" without a server entry.
  void Connect();
  // Any thread: queues the visible status (code 8, a TZUVVisibleStatus
  // digit): kept for the ready line, sent at once while logged in.
  void SetVisibleStatus(uint8_t status);

  // ==== Speech: public operations ===========================================

  // Before Start only: remakes both codec holders with factory (nullptr:
  // real ones). Raises what the factory raises.
  void SetGsmFactory(TZUVGsmFactory factory);
  // Any thread: copies the counters of the last own transmission (all 0
  // before the first one ended).
  void GetTxCounters(TZUVTxCounters& out) const { out = Published()->LastTx; }
  // ==== End of the speech public operations =================================

  // ==== Server markers and public operations: public ========================
  // Any thread; none waits for the protocol thread. The queueing operations
  // push a zero-filled record with their code, flag and parameter, then wake
  // the connection.

  // Code 3: a transmit request. reset_first: the blocks taken before go back
  // to the pool first; line_only: only the request line "TX0" is sent.
  void RequestTx(uint8_t reset_first, uint8_t line_only);
  // Code 1: ends the own transmission.
  void EndTx();
  // Code 2: the capture has ended; what is captured still goes out, then
  // OnTxDrained.
  void EndCapture();
  // Codes 6 and 7: reception of the network's audio on (active once logged
  // in) and off.
  void EnableAudioReceive();
  void DisableAudioReceive();
  // Takes the message over into the outgoing queue, then queues code 21.
  void SendMessage(std::unique_ptr<TZUVMessage> message);
  // Code 5: the ready line.
  void QueueReady();
  // Nothing (the engine's transmit-start-gap setter).
  void NoOp() {}
  // The five login failure counters := 0.
  void ResetFailureCounters();
  // Failure counter index (0..4); 0 for any other index.
  int32_t FailureCounter(int32_t index) const;

  // The network chosen at login while logged in, else the link attributes'
  // network (from the snapshot).
  std::u16string GetNetworkName() const;
  // The own client id while logged in, else empty (from the snapshot).
  std::u16string GetOwnId() const;
  // The oldest received message, handed over; nullptr when none.
  std::unique_ptr<TZUVMessage> PopMessage();
  // ==== End of the markers: public ===========================================

  // ---- Any thread: the published values (one immutable snapshot).
  std::shared_ptr<const TZUVProtocolPublished> Published() const;
  // The server's address text once connected; empty before.
  std::u16string GetPeerText() const;
  uint32_t ServerFeatures() const { return Published()->Login.Sef; }
  int32_t SpeechLimit() const { return Published()->Login.SpeechLimit; }
  std::u16string AccessInfo() const { return Published()->Login.AccessInfo; }
  std::u16string ServerNetwork() const { return Published()->Login.Network; }
  TZUVClientPrivilege Privilege() const { return Published()->Login.Privilege; }
  int32_t ManagerMode() const { return Published()->Login.ManagerMode; }
  int64_t Uptime() const { return Published()->Login.Uptime; }
  std::u16string ServerVersionText() const { return Published()->Login.ServerVersionText; }
  int32_t CacheSize() const { return Published()->CacheSize; }
  // The last networks list the server sent (never null; empty before one).
  std::shared_ptr<const TZUVNetworksArray> Networks() const;

  // ==== Client commands, text messages and server lists: public ===========
  // Any thread: the server's last lists (never null; empty before one came).
  std::shared_ptr<const TZUVAdminsArray> Admins() const;
  std::shared_ptr<const TZUVRightsArray> AccessList() const;
  std::shared_ptr<const TZUVBlockMuteArray> BanList() const;
  std::shared_ptr<const TZUVBlockMuteArray> BanList2() const;
  std::shared_ptr<const TZUVAccessModesArray> AccessModes() const;
  std::shared_ptr<const TZUVNoticesArray> Notices() const;
  // ==== End of the client commands: public ==================================

 private:
  friend class TZUVProtocolTestAccess;

  // ---- The thread (obx_zuv_cli_proto.cpp).
  void Execute();
  void RunLoop();
  // One pass; true when the loop is to end.
  bool RunPass();
  // The wait after a pass; true when the pass goes back to the connect and
  // login machine at once (server silence).
  bool WaitAfterPass();
  void IdleWait();
  // One expiry step of the loop locker when a whole step has passed since
  // its tick.
  void LoopLockerStep(uint32_t now);
  // The guard's report of an exception in a pass.
  void ReportPassException(const std::exception& e) noexcept;
  void PauseAfterError();
  // Queues a record with code, flag and parameter, and wakes the thread.
  void QueueCode(uint8_t code, uint8_t flag = 0, int32_t param = 0);
  // Leaving RX for DISCONNECTING or DISCONNECTED ends the reception first.
  void SetState(TZUVProtocolState state) {
    if (state <= PROTO_STATE_DISCONNECTING && State() == PROTO_STATE_RX) EndReceptionOnLoss();
    state_.store(state, std::memory_order_release);
  }
  // Clears the login values (state DISCONNECTING meanwhile), publishes them,
  // then state DISCONNECTED, FlushTx, aborts the link.
  void Reset();

  // ---- The command queue (obx_zuv_cli_proto_queue.cpp).
  // One batch, each record under its own guard; false when a record raised
  // (reported as the pass guard does, then the pause after an error).
  bool ProcessCommandQueue();
  void HandleCommand(TZUVCLIManagerQueueRecord& record);
  void UnknownQueueCommand();

  // ---- Connect and login (obx_zuv_cli_proto_login.cpp).
  // The step of the current state; false when the loop is to call it again
  // at once, true when it may wait.
  bool ConnectAndLogin();
  void ConnectPoll();

  // ==== Connect and login: the machine (obx_zuv_cli_proto_login.cpp) ========
  friend class TZuvProtoCustom;

  bool StepDisconnecting();
  bool StepConnecting();
  bool StepConnectingInProgress();
  bool StepHandshaking();
  bool StepLoginPhase1();
  bool StepLoginPhase2();
  bool StepLoggedIn();
  // The connect finished: TCP_NODELAY, last-send tick, HANDSHAKING.
  void LinkConnected();
  // Raises EZUVErrorConnectError when TCP_NODELAY cannot be set.
  void EnableNoDelay();
  // Abort, abort-and-shutdown, then Disconnected (state DISCONNECTING).
  void DisconnectSequence();
  // The connection's events relayed as the protocol's.
  void InstallConnectionRelays();
  // A connection error event: OnError and Abort while logged in, else
  // ReportConnectFailed.
  void RelayConnectionError(const std::u16string& text);
  // The connect failed with a proxy error or another exception.
  void ConnectFailedBy(const std::exception& e);
  // The login answer into the login values; an accepted login resets the
  // record cache and publishes. WRONG also queues a disconnect (code 4).
  void ParseLoginAnswer(const TTaggedFields& tags);
  TZUVLoginValues CurrentLoginValues() const;
  void StoreLoginValues(const TZUVLoginValues& v);
  // A new snapshot of the published values, swapped in.
  void Publish();

  // ---- Rows of the thread used by every sender and reader.
  // One whole write; nothing for a length below 1. A failure runs
  // Disconnected and raises again.
  void SendRaw(const void* bytes, int32_t length);
  // Flush of the connection; a failure ends the link (Disconnected).
  void AfterSend();
  // SendRaw, AfterSend, last-send tick := pass tick, OnBytesSent(length).
  void SendCommand(const void* bytes, int32_t length);
  // Aborts an open connection; state DISCONNECTING.
  void Disconnected();
  // One line of at most max bytes through the payload reading layer; any
  // failure runs Reset and raises again.
  void ReadLineChecked(std::string& line, int32_t max);
  // The first connect failure of an attempt goes to OnConnectFailed.
  void ReportConnectFailed(const std::u16string& reason);
  // State DISCONNECTING, then OnProtocolError(-1, text, text2).
  void ProtocolError(const std::u16string& text, const std::u16string& text2);
  // The ready line: "RX0\r\n", after "ST:d\r\n" when the visible status is
  // not 0, in one write built per call.
  void SendReady();

  // ---- Markers (obx_zuv_cli_proto_markers.cpp).
  // Handles last_marker_, then the keep-alive rule.
  void DispatchMarker();
  void HandleKeepAlive();
  // Marker 5; false when the dispatcher is to return at once.
  bool HandleNetworksMarker();
  void LoginDone();
  void KeepAliveRule();
  [[noreturn]] void UnknownMarker();
  // The networks payload into the list (ReadLineChecked semantics).
  void ReadNetworks(bool utf8);

  // ==== Server markers: private (obx_zuv_cli_proto_markers.cpp) ===========
  // Marker 3: the text client list, then the status flip.
  void HandleTextClientList();
  // Marker 10: the stored marker byte becomes 0xFF, then the access modes;
  // two or more set the TX and RX switches from entries 0 and 1.
  void HandleAccessModesMarker();
  // Markers 4 and 0x85: a message into the incoming queue, which keeps the
  // newest kZuvIncomingMessageMax; the oldest beyond that are dropped and
  // counted for one warning per burst.
  void HandleMessageMarker(bool utf8_lines);
  // The warning of the messages dropped since the last one ("Incoming
  // message queue full: N oldest messages dropped"), if any. A burst ends
  // when the thread is about to wait (nothing more to read), or after
  // kDropReportIntervalMs of drops.
  void ReportDroppedMessages();
  static constexpr uint32_t kDropReportIntervalMs = 10000;
  int64_t dropped_messages_ = 0;
  uint32_t drop_burst_tick_ = 0;
  // The link is lost during a reception: EndReception with its stop marked
  // cut off; a failure of its own is reported through OnError, so leaving
  // the state never raises.
  void EndReceptionOnLoss() noexcept;
  // ==== End of the markers: private ==========================================

  // ==== Client commands, text messages and server lists: private ==========
  // (obx_zuv_cli_proto_queue.cpp, obx_zuv_cli_proto_lists.cpp)

  // Texts of a command: UTF-8 with SEF 0x08, else in the server charset.
  std::string CommandText(const std::u16string& text);
  // A tagged field of a command, its end tag removed from the value first.
  std::string CommandTagged(const char* tag, const std::u16string& value);
  // The rows without answer (codes 9, 11 to 21).
  void SendAdminLine(const TZUVCLIManagerQueueRecord& r);
  void SendMuteLine(const TZUVCLIManagerQueueRecord& r, const char* set, const char* clear);
  void SendNoticeLine(const TZUVCLIManagerQueueRecord& r);
  void SendEmailLine(const TZUVCLIManagerQueueRecord& r, const char* set, const char* clear);
  void SendMoveLine(const TZUVCLIManagerQueueRecord& r);
  void SendLine(const std::string& line) {
    SendCommand(line.data(), static_cast<int32_t>(line.size()));
  }
  // Code 21: every queued outgoing message, sent while the link holds.
  void SendQueuedMessages();
  // The answer pattern: link, permission bit, then the row's own body,
  // which returns the answer (or -1 when it posted an answer text). An
  // exception of the body answers fsca_NotConnectedToServer and passes on.
  void RunAnswered(const TZUVCLIManagerQueueRecord& r, uint32_t bit,
                   TZUVChannelCommandAnswer denied, const std::function<int()>& body);
  void Answer(const TZUVCLIManagerQueueRecord& r, TZUVChannelCommandAnswer code);
  void AnswerText(const TZUVCLIManagerQueueRecord& r, const std::string& text);
  void HandleChannelMessage(TZUVCLIManagerQueueRecord& r);
  std::string ChannelClientListText() const;
  // The receiver's details into a private message, from the first source
  // that knows its identifier.
  void FillReceiverDetails(TZUVMessage& message) const;
  // Writes one outgoing message ("TM:" or "TME:"); the message stays the
  // caller's. False (after OnError and an abort of the connection, nothing
  // sent) for no message, a private message without receiver or a public
  // one with a receiver. A failed send raises.
  bool SendTextMessage(const TZUVMessage* message);

  // The list handlers: each reads its payload through ReadLineChecked and
  // replaces its list only when the whole payload was read.
  void ReadAdminsText();
  void ReadAdminsTLV();
  void ReadAccessListText();
  void ReadAccessListTLV();
  void ReadBlockMuteText(bool second);
  void ReadBlockMuteTLV(bool second);
  void ReadAccessModes();
  void ReadNotices(bool utf8);
  // One tagged line of changed login values; the record cache stays.
  void ReadLoginUpdate();
  TZUVLineReader CheckedLineReader();

  mutable std::mutex lists_lock_;
  std::shared_ptr<const TZUVAdminsArray> admins_ = std::make_shared<const TZUVAdminsArray>();
  std::shared_ptr<const TZUVRightsArray> access_list_ = std::make_shared<const TZUVRightsArray>();
  std::shared_ptr<const TZUVBlockMuteArray> ban_list_ =
      std::make_shared<const TZUVBlockMuteArray>();
  std::shared_ptr<const TZUVBlockMuteArray> ban_list2_ =
      std::make_shared<const TZUVBlockMuteArray>();
  std::shared_ptr<const TZUVAccessModesArray> access_modes_ =
      std::make_shared<const TZUVAccessModesArray>();
  std::shared_ptr<const TZUVNoticesArray> notices_ = std::make_shared<const TZUVNoticesArray>();
  // ==== End of the client commands: private =================================

  // Connect target (target_lock_) and the copy the connect step took.
  mutable std::mutex target_lock_;
  TZUVConnectTarget target_;
  TZUVConnectTarget work_target_;
  TZuvChallengeAnswer challenge_answer_;
  std::unique_ptr<TZuvProtoCustom> strategy_;
  // The handshake's answer lines and the tag table over answer_line_.
  std::string first_line_;
  std::string answer_line_;
  std::array<TTaggedField, kZuvAnswerTagsMax> tag_items_{};
  TTaggedFields tags_;
  int32_t client_last_version_ = 0;
  int32_t server_version_ = 0;
  std::u16string peer_text_;
  // Published values: the snapshot is replaced whole under published_lock_;
  // readers copy the pointer. Lock order: none is taken while holding it.
  mutable std::mutex published_lock_;
  std::shared_ptr<const TZUVProtocolPublished> published_;
  mutable std::mutex networks_lock_;
  std::shared_ptr<const TZUVNetworksArray> networks_;
  // ==== End of the connect and login members =================================

  // ==== Speech (obx_zuv_cli_proto_speech.cpp) ================================
  // Protocol thread only.

  // Creates the holders, the transit extractor (transit mode) and the
  // no-play list; clamps the late-audio threshold. Called by the constructor.
  void CreateSpeech();
  // Loads the no-play list from the file (missing or unreadable: empty).
  void LoadNoPlayList(const std::u16string& file_name);
  // The queue codes of speech (0, 1, 2, 3, 6, 7); false for any other code.
  bool HandleSpeechCommand(TZUVCLIManagerQueueRecord& record);
  // Code 3: a transmit request (flag: release taken blocks first; a
  // parameter not 0 sends only the request line).
  void RequestTx(const TZUVCLIManagerQueueRecord& record);

  // Markers 1, 2 and 0x81: read the payload exactly, then hand it on.
  void ReadTalkerIndexMarker();
  void ReadSoundMarker(bool short_frame);
  // The talker index (0-based; -1 for none) of marker 1.
  void HandleTalkerIndex(int32_t index);
  void ApproveTx();
  // A received packet: index 0-based, five pairs (325 bytes) or one (65).
  void HandleSound(int32_t index, const uint8_t* pairs);
  void HandleShortSound(int32_t index, const uint8_t* pair);
  void HandleSoundPackets(int32_t index, const uint8_t* pairs, int32_t count);
  // The late-audio rule for a packet of count pairs; true: decode it.
  bool LateAudioAllows(int32_t count);
  void DecodeSoundPacket(const uint8_t* pairs);
  void DecodeShortSoundPacket(const uint8_t* pair);
  void DecodePairs(const uint8_t* pairs, int32_t count);
  void BeginReception(const TZUVClientRec& rec);
  // State IDLE; the play-stop of a queued start. Also used by the commands.
  // cut_off: the link's loss ends it, not the server (the stop says so, and
  // the engine plays no end-of-reception sound for it).
  void EndReception(bool cut_off = false);
  void QueuePlayStop(bool cut_off = false);

  // Transmit side.
  void PrepareTx();
  void TransmitPacing();
  // Normal coding of one taken block into the next slot.
  void EncodeTxBlock(void* block);
  // Transit mode: the next pair found in the taken blocks into the next
  // slot; false when none was found. out_of_blocks: the capture FIFO gave
  // nothing more.
  bool TakeTransitPair(bool& out_of_blocks);
  // Taken blocks back to the pool, then up to 64 new ones from the capture
  // FIFO; false when none came.
  bool RefillTxBlocks();
  // Writes the packet (330 bytes, or 70 in short-frame mode) in one write.
  void SendTxPacket();
  bool ShortFrames() const { return packet_[2] == '8'; }
  void ReleaseTxBlocks();
  // Taken blocks and the capture FIFO back to the pool; transmit counters 0.
  void FlushTx();
  // The capture FIFO back to the pool, 64 blocks at a time.
  void DrainCapture();
  void EndOwnTx();
  void RefuseTx();
  void TxEndedByServer();
  // Leaving states 9 and 10: the transmission's counters are published.
  void PublishTxCounters();

  std::unique_ptr<TGSM49Processor> gsm_encoder_;
  std::unique_ptr<TGSM49Processor> gsm_decoder_;
  std::unique_ptr<TGsmPassExtractor> pass_extractor_;
  std::unique_ptr<TZUVSortedAnsiStringList> no_play_;
  // Late-audio bookkeeping of the current reception.
  uint32_t packet_tick_ = 0;
  uint32_t played_ms_ = 0;
  uint32_t lag_ms_ = 0;
  int32_t skip_blocks_ = 0;
  // The current reception's start was queued: its stop is owed.
  bool rx_start_queued_ = false;
  uint32_t approval_tick_ = 0;
  TZUVTxCounters last_tx_;
  // The payload of one sound marker, and one pair as 16-bit samples.
  std::array<uint8_t, kZuvSoundPayload> rx_buffer_{};
  std::array<int16_t, 320> pcm_{};
  // ==== End of speech ========================================================

  // Engine-side objects (not owned) and the copied settings.
  TZUVEngineAnswers& engine_;
  TObxPoolFifo& capture_;
  TObxPoolBuffers& pool_;
  TZUVQueueFlat& play_queue_;
  TZUVConnectionMaker& maker_;
  const TZUVSetupData settings_;
  const TZUVProtocolLoopTimes times_;
  const std::u16string no_play_list_name_;
  TZUVProtocolRecorder* recorder_ = nullptr;
  TZUVLinkAttr* link_attr_ = nullptr;
  bool connect_failure_reported_ = false;

  // Owned helpers. The connection comes first: the client lists refer to it.
  std::unique_ptr<TZUVConnection> conn_;
  std::unique_ptr<TAnsiUnicodeConverter> converter_;
  std::unique_ptr<TZUVCLILoopLocker> loop_locker_;
  std::unique_ptr<TZUVClientLists> clients_;
  std::unique_ptr<TZUVMessageQueue> in_messages_;
  std::unique_ptr<TZUVMessageQueue> out_messages_;
  TZUVCLIManagerQueue cmd_queue_;

  // Login values (written by the login answer; cleared by Reset).
  uint32_t sef_ = 0;          // the server's feature word
  uint32_t login_word2_ = 0;  // the second login-answer word
  TZUVClientPrivilege privilege_ = clpr_USER;
  std::u16string access_info_;     // the server's text
  std::u16string server_network_;  // the network chosen at login
  std::u16string own_id_;
  std::u16string own_id_copy_;
  std::u16string rx_talker_;  // talker of the current reception
  int32_t speech_limit_ = 0;
  std::u16string server_version_text_;
  int32_t manager_mode_ = -1;
  int64_t uptime_ = -1;
  // Written by the protocol thread, zeroed from any thread.
  std::array<std::atomic<int32_t>, 5> failure_counters_{};

  // Flags of the link.
  bool tx_enabled_ = false;
  bool rx_enabled_ = false;
  bool net_change_ = false;
  bool audio_rx_requested_ = false;
  bool audio_rx_active_ = false;
  bool silent_ = false;
  uint8_t drain_flag_ = 0;
  uint8_t last_marker_ = 0;
  bool loop_locker_enabled_ = false;

  // Transmit state: blocks taken from the capture FIFO.
  std::array<void*, 64> tx_blocks_{};
  int32_t tx_taken_ = 0;
  int32_t tx_next_ = 0;
  int32_t tx_pairs_ = 0;
  bool first_packet_ = false;
  // Whether CaptureQueued wakes the thread (TZUVLoopWait::CaptureWakes of
  // its last wait). The thread stores it before it looks at the FIFO, the
  // pusher loads it after its push: one of them sees the other.
  std::atomic<bool> capture_wakes_{true};

  // Ticks.
  uint32_t pass_tick_ = 0;
  uint32_t loop_locker_tick_ = 0;
  uint32_t budget_tick_ = 0;
  uint32_t last_receive_tick_ = 0;
  uint32_t tx_request_tick_ = 0;
  uint32_t last_send_tick_ = 0;

  // Late audio (values from the settings).
  bool skip_enabled_ = false;   // [Server] RxAlignEnabled
  int32_t skip_threshold_ = 0;  // [Server] RxAlignTime, ms
  bool status_flip_ = false;    // [Server] Zadrot
  uint8_t visible_status_ = 0;  // TZUVVisibleStatus
  bool gsm_pass_mode_ = false;  // [Audio] GsmPassMode
  std::atomic<int32_t> pretend_as_version_{kZuvDefaultAnnouncedVersion};

  // Statistics of the current reception or transmission.
  uint32_t stat_start_tick_ = 0;
  uint32_t stat_end_tick_ = 0;
  uint32_t stat_blocks_ = 0;
  uint32_t stat_passes_ = 0;
  uint32_t stat_waits_ = 0;

  // The speech packet: header "TX1\r\n" (or "TX8\r\n") and five pairs.
  std::array<uint8_t, 330> packet_{};

  // Events: set before Start, read by the thread without a lock.
  TZUVProtocolEvents events_;
  bool record_events_ = false;
  bool started_ = false;  // the owner's own flag: Start ran

  // Shared with other threads.
  std::atomic<TZUVProtocolState> state_{PROTO_STATE_DISCONNECTED};
  std::atomic<bool> running_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> events_muted_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> total_passes_{0};
  std::atomic<uint64_t> loop_locker_walks_{0};

  std::thread thread_;
};
