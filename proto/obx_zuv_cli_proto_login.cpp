// The protocol thread's connect, handshake and login machine: one step of
// the current state per call of the main loop, the login answer and the
// reading of a login update (its handler is with the lists), the version
// strategies, the senders and readers every later step uses, and the
// published snapshot of the login values.
#include <cstring>
#include <utility>

#include "config/types/obx_zuv_exception.h"
#include "config/types/obx_zuv_texts.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/text/obx_punycode.h"
#include "foundation/text/obx_strutils.h"
#include "foundation/text/obx_types.h"
#include "foundation/time/obx_tick.h"
#include "net/obx_snps_iptext.h"
#include "net/obx_sock.h"
#include "net/obx_zuv_conn.h"
#include "net/obx_zuv_conn_mk.h"
#include "net/obx_zuv_conn_snps.h"
#include "proto/obx_zuv_cli_proto.h"
#include "proto/obx_zuv_clients.h"
#include "proto/obx_zuv_link_attr.h"
#include "proto/obx_zuv_logininfo.h"
#include "proto/obx_zuv_payload_read.h"
#include "proto/obx_zuv_server.h"

// Sent only when the ProtoClientVersion setting is on; otherwise the login request is built
// without a client version.
const char16_t kZuvClientVersionText[] = u"Tarvolix-Client-r7920(2026-04-11)-Linux-amd64";

namespace {

// The 8-bit message of an exception as the events carry it.
std::u16string MessageOf(const std::exception& e) {
  return SystemToUnicode(e.what());
}

const TTaggedField* FindTag(const TTaggedFields& tags, const char* tag) {
  return FindTaggedField(tags, tag, static_cast<int32_t>(std::strlen(tag)));
}

// The trimmed value of a tag that is present (possibly empty).
bool PresentValue(const TTaggedFields& tags, const char* tag, const char*& p, int32_t& n) {
  const TTaggedField* f = FindTag(tags, tag);
  if (f == nullptr) return false;
  p = f->Value;
  n = f->ValueLength;
  TrimPtr(p, n);
  // Callers pass n on as a byte count, so it must not leave here below zero.
  if (n < 0) n = 0;
  return true;
}

// The trimmed value of a tag; false when the tag is missing or its value
// empty after trimming.
bool TrimmedValue(const TTaggedFields& tags, const char* tag, const char*& p, int32_t& n) {
  return PresentValue(tags, tag, p, n) && n > 0;
}

// True when the text holds a unit below 32 or DEL.
bool HasControlUnit(const std::u16string& s) {
  for (char16_t c : s) {
    if (c < 32 || c == 0x7F) return true;
  }
  return false;
}

// The callers take utf8 from bit 0x08 of the feature word. Without that bit the bytes are read in
// the charset which the handshake set on the converter from the login info.
std::u16string DecodeText(const char* p, int32_t n, bool utf8, TAnsiUnicodeConverter& converter) {
  return utf8 ? Utf8BufToUnicode(p, n) : converter.BufToUnicode(p, n);
}

// The server's details that the login answer and the login update read
// alike: "TT", "AVR", "EM" (first letter S, N, L or Z of either case) and
// "UT", each only when present and not empty after trimming; a number that
// does not parse and an unknown letter are ignored.
void ParseZuvServerInfo(const TTaggedFields& tags, bool utf8, TAnsiUnicodeConverter& converter,
                        TZUVLoginValues& v) {
  const char* p = nullptr;
  int32_t n = 0;
  int32_t tt = 0;
  if (TrimmedValue(tags, "TT", p, n) && TryParseIntBuf(p, n, tt)) v.SpeechLimit = tt;
  if (TrimmedValue(tags, "AVR", p, n)) v.ServerVersionText = DecodeText(p, n, utf8, converter);
  if (TrimmedValue(tags, "EM", p, n)) {
    // Only ASCII a to z is shifted, so 's' (115) becomes 'S' (83) whatever the locale. p[0] can be
    // read because TrimmedValue returned true only for a length above zero.
    switch (p[0] >= 'a' && p[0] <= 'z' ? p[0] - ('a' - 'A') : p[0]) {
      case 'S':
        v.ManagerMode = smm_Standalone;
        break;
      case 'N':
        v.ManagerMode = smm_Notify;
        break;
      case 'L':
        v.ManagerMode = smm_Light;
        break;
      case 'Z':
        v.ManagerMode = smm_ZUV;
        break;
      default:
        break;
    }
  }
  int64_t ut = 0;
  if (TrimmedValue(tags, "UT", p, n) && TryParseInt64Buf(p, n, ut)) v.Uptime = ut;
}

bool IsFiveDigits(const std::string& s) {
  if (s.size() != 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// ==== The login answer ========================================================

void ParseZuvLoginAnswer(const TTaggedFields& tags, TAnsiUnicodeConverter& converter,
                         const std::u16string& password, TZUVLoginValues& v) {
  const char* p = nullptr;
  int32_t n = 0;
  const std::string answer = tags.Text != nullptr && tags.Length > 0
                                 ? std::string(tags.Text, static_cast<size_t>(tags.Length))
                                 : std::string();
  // 1, 2: the feature word and the transmit digit.
  v.TxDigit = '1';
  // The feature word comes first because bit 0x08 decides how the texts below are decoded, and bit
  // 0x10 turns the transmit digit from '1' into '8'. A SEF of 24 (0x18) sets both. A missing or
  // unreadable SEF keeps the word passed in, which the handshake has zeroed, and leaves the digit
  // at '1'.
  if (TrimmedValue(tags, "SEF", p, n)) {
    int32_t sef = 0;
    if (TryParseIntBuf(p, n, sef)) {
      v.Sef = static_cast<uint32_t>(sef);
      if ((v.Sef & 0x10) != 0) v.TxDigit = '8';
    }
  }
  const bool utf8 = (v.Sef & 0x08) != 0;
  // 3: the server text.
  v.AccessInfo.clear();
  // On a UTF-8 link a present MTU wins over MT even when it is blank: the server text then stays
  // empty instead of falling back to MT.
  if (utf8 && FindTag(tags, "MTU") != nullptr) {
    if (TrimmedValue(tags, "MTU", p, n)) {
      v.AccessInfo = Utf8BufToUnicode(p, Utf8PrefixBytes(p, n, kZuvServerTextMax));
    }
  } else if (TrimmedValue(tags, "MT", p, n)) {
    v.AccessInfo = converter.BufToUnicode(p, n < kZuvServerTextMax ? n : kZuvServerTextMax);
  }
  // 4: the access level, or the refusal.
  const TTaggedField* al = FindTag(tags, "AL");
  // The server text had to be read before this point, because the four refusals below hand it to
  // their exceptions. A missing AL is an invalid answer, while an unknown word in it is not.
  if (al == nullptr) RaiseZuvInvalidServerResponse(MsgNoAccessLevelTag(), answer);
  p = al->Value;
  n = al->ValueLength;
  TrimPtr(p, n);
  // The words are compared in upper case, so "admin" and "ADMIN" are the same. A blank value gives
  // an empty string, which like an unknown word reaches the last branch and counts as a plain
  // user.
  std::string level(p, static_cast<size_t>(n > 0 ? n : 0));
  UpperCaseAsciiBytes(level.data(), static_cast<int32_t>(level.size()));
  if (level == "OK") {
    v.Privilege = clpr_USER;
  } else if (level == "ADMIN") {
    v.Privilege = clpr_ADMIN;
  } else if (level == "OWNER") {
    v.Privilege = clpr_SERVOWNER;
  } else if (level == "NETOWNER") {
    v.Privilege = clpr_NETOWNER;
  } else if (level == "WRONG") {
    RaiseZuvProtocolAnswerWrong(MsgWrongAuthDataOrPassword(), password, v.AccessInfo);
  } else if (level == "BLOCK") {
    RaiseZuvProtocolAnswerBlocked(MsgAccountIsBlocked(), v.AccessInfo);
  } else if (level == "DUPL") {
    RaiseZuvProtocolAnswerDupl(MsgAccountIsAlreadyConnected(), v.AccessInfo);
  } else if (level == "ERROR") {
    RaiseZuvProtocolAnswerError(MsgUnknownServerError(), v.AccessInfo);
  } else {
    v.Privilege = clpr_USER;
  }
  // 5, 6: network and own id.
  v.Network = TrimmedValue(tags, "NT", p, n) ? DecodeText(p, n, utf8, converter) : std::u16string();
  // As with the network above, a missing tag empties the id instead of keeping the one from an
  // earlier session. The login update does the opposite and keeps it.
  v.OwnId = TrimmedValue(tags, "ID", p, n) ? DecodeText(p, n, utf8, converter) : std::u16string();
  v.OwnIdCopy = v.OwnId;
  // 7 (the record cache) is the protocol's. 8 to 11:
  ParseZuvServerInfo(tags, utf8, converter, v);
}

// ==== The login update ========================================================

void ParseZuvLoginUpdate(const TTaggedFields& tags, TAnsiUnicodeConverter& converter,
                         const std::u16string& password, TZUVLoginValues& v) {
  const char* p = nullptr;
  int32_t n = 0;
  if (TrimmedValue(tags, "SEF", p, n)) {
    int32_t sef = 0;
    if (TryParseIntBuf(p, n, sef)) v.Sef = static_cast<uint32_t>(sef);
  }
  // The digit always follows the feature word in force: short frames stay
  // short unless the update itself turns them off.
  v.TxDigit = (v.Sef & 0x10) != 0 ? '8' : '1';
  const bool utf8 = (v.Sef & 0x08) != 0;
  // PresentValue accepts a blank value, so an update can clear the server text by sending the tag
  // empty, while leaving the tag out keeps the old text.
  if (utf8 && PresentValue(tags, "MTU", p, n)) {
    v.AccessInfo = Utf8BufToUnicode(p, Utf8PrefixBytes(p, n, kZuvServerTextMax));
  } else if (PresentValue(tags, "MT", p, n)) {
    v.AccessInfo = converter.BufToUnicode(p, n < kZuvServerTextMax ? n : kZuvServerTextMax);
  }
  if (FindTag(tags, "AL") != nullptr) {
    // The level words and the refusals (with the server text) exactly as at
    // login; of that reading only the privilege is taken.
    TZUVLoginValues level = v;
    // The copy is needed because the login reading also resets what an update may leave out, such
    // as the network and the own id. If it throws, v already carries the new feature word, digit
    // and server text, and the caller stores them.
    ParseZuvLoginAnswer(tags, converter, password, level);
    v.Privilege = level.Privilege;
  }
  if (TrimmedValue(tags, "NT", p, n)) v.Network = DecodeText(p, n, utf8, converter);
  if (TrimmedValue(tags, "ID", p, n)) {
    v.OwnId = DecodeText(p, n, utf8, converter);
    v.OwnIdCopy = v.OwnId;
  }
  ParseZuvServerInfo(tags, utf8, converter, v);
}

// Gathers the login members into one value the parsers can change without touching the protocol;
// StoreLoginValues is the way back, so a field added here must be added there too. The transmit
// digit has no member of its own: it lives in byte 2 of packet_.
TZUVLoginValues TZUVProtocol::CurrentLoginValues() const {
  TZUVLoginValues v;
  v.Sef = sef_;
  v.TxDigit = static_cast<char>(packet_[2]);
  v.AccessInfo = access_info_;
  v.Privilege = privilege_;
  v.Network = server_network_;
  v.OwnId = own_id_;
  v.OwnIdCopy = own_id_copy_;
  v.SpeechLimit = speech_limit_;
  v.ServerVersionText = server_version_text_;
  v.ManagerMode = manager_mode_;
  v.Uptime = uptime_;
  return v;
}

void TZUVProtocol::StoreLoginValues(const TZUVLoginValues& v) {
  sef_ = v.Sef;
  packet_[2] = static_cast<uint8_t>(v.TxDigit);
  access_info_ = v.AccessInfo;
  privilege_ = v.Privilege;
  server_network_ = v.Network;
  own_id_ = v.OwnId;
  own_id_copy_ = v.OwnIdCopy;
  speech_limit_ = v.SpeechLimit;
  server_version_text_ = v.ServerVersionText;
  manager_mode_ = v.ManagerMode;
  uptime_ = v.Uptime;
}

// Parses into a copy and stores it on every way out, so the members also keep what was read before
// a refusal. Only an accepted answer goes on to the record cache and to Publish, and a WRONG
// refusal queues a disconnect before the exception continues.
void TZUVProtocol::ParseLoginAnswer(const TTaggedFields& tags) {
  TZUVLoginValues v = CurrentLoginValues();
  const std::u16string password = link_attr_ != nullptr && link_attr_->LoginInfo() != nullptr
                                      ? link_attr_->LoginInfo()->PasswordInUse()
                                      : std::u16string();
  try {
    ParseZuvLoginAnswer(tags, *converter_, password, v);
  } catch (const EZUVErrorProtocolAnswerWrong&) {
    StoreLoginValues(v);
    auto rec = std::make_unique<TZUVCLIManagerQueueRecord>();
    rec->Code = kZuvProtoCodeDisconnect;
    cmd_queue_.Push(std::move(rec));
    throw;
  } catch (...) {
    StoreLoginValues(v);
    throw;
  }
  StoreLoginValues(v);
  // The cache is emptied and prepared before Publish, since the snapshot copies its size.
  clients_->ClearRecordCache();
  clients_->PrepareRecordCache();
  Publish();
}

// ==== Published values ========================================================

void TZUVProtocol::Publish() {
  // The snapshot is filled before the lock is taken, so readers wait for no more than two pointer
  // moves and cannot see it half written. The members are read here without a lock, so this
  // belongs on the thread that changes them.
  auto snap = std::make_shared<TZUVProtocolPublished>();
  snap->Login = CurrentLoginValues();
  snap->CacheSize = clients_->CacheSize();
  snap->PeerText = peer_text_;
  if (link_attr_ != nullptr) snap->LinkNetwork = link_attr_->NetworkName();
  snap->LastTx = last_tx_;
  std::shared_ptr<const TZUVProtocolPublished> old;
  {
    std::lock_guard<std::mutex> hold(published_lock_);
    old = std::move(published_);
    published_ = std::move(snap);
  }
  // The old snapshot, when this was its last holder, is freed outside the lock.
}

std::shared_ptr<const TZUVProtocolPublished> TZUVProtocol::Published() const {
  std::lock_guard<std::mutex> hold(published_lock_);
  return published_;
}

// Reads the published copy and not peer_text_ itself, which the protocol thread rewrites at each
// new link.
std::u16string TZUVProtocol::GetPeerText() const {
  return Published()->PeerText;
}

std::shared_ptr<const TZUVNetworksArray> TZUVProtocol::Networks() const {
  std::lock_guard<std::mutex> hold(networks_lock_);
  return networks_;
}

// ==== Version strategies ======================================================

std::string ZuvChallengeAnswerPlaceholder(const std::string& challenge) {
  // FNV-1a over the challenge, folded into five digits.
  uint32_t h = 2166136261u;
  // The bytes are taken as unsigned so that values above 127 do not sign-extend, and the product
  // wraps modulo 2^32.
  for (unsigned char c : challenge) {
    h ^= c;
    h *= 16777619u;
  }
  std::string out(5, '0');
  uint32_t r = h % 100000u;
  // Filling from the right keeps leading zeros: a remainder of 42 gives "00042". The result
  // therefore has the five digits that the second login phase insists on.
  for (int i = 4; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>('0' + r % 10);
    r /= 10;
  }
  return out;
}

// The server version s decides, and for 2013002 the version v that the client claims decides as
// well. So 2013002 with v 2011002 gives zpk_2010002 and with another v zpk_2012000, while 2013001
// is below 2014000 and gives zpk_2010002. 2012000 is also below that limit but is caught by the
// first line.
TZuvProtoKind ChooseZuvProtoKind(int32_t s, int32_t v) {
  if (s == 2012000 || s == 2014000) return zpk_2012000;
  if (s == 2013002) return v == 2011002 ? zpk_2010002 : zpk_2012000;
  return s < 2014000 ? zpk_2010002 : zpk_2012000;
}

std::unique_ptr<TZuvProtoCustom> CreateZuvProtoStrategy(TZUVProtocol& owner, TZuvProtoKind kind) {
  switch (kind) {
    case zpk_2010002:
      return std::make_unique<TZuvProto2010002>(owner);
    case zpk_2012000:
      return std::make_unique<TZuvProto2012000>(owner);
    case zpk_Custom:
      break;
  }
  // The base strategy's first login phase throws, so a kind without a class of its own ends in a
  // protocol error instead of a half-done login.
  return std::make_unique<TZuvProtoCustom>(owner);
}

void TZuvProtoCustom::LoginPhase1(bool, TAnsiUnicodeConverter&, const TTaggedFields&) {
  throw Exception("Empty method TZuvProtoCustom.LoginPhase1");
}

void TZuvProtoCustom::LoginPhase2() {
  throw Exception("Empty method TZuvProtoCustom.LoginPhase2");
}

// Takes the backup server from BN and BP. A check that fails returns quietly, so a bad
// announcement leaves the stored backup server as it was and the login goes on.
void TZuvProtoCustom::ApplyAnnouncedServer(bool utf8, TAnsiUnicodeConverter& converter,
                                           const TTaggedFields& tags) {
  const char* p = nullptr;
  int32_t n = 0;
  if (!TrimmedValue(tags, "BN", p, n)) return;
  // The whole value, as sent (the trim only decided whether it is blank).
  const TTaggedField* bn = FindTag(tags, "BN");
  const std::string bytes(bn->Value, static_cast<size_t>(bn->ValueLength));
  std::u16string host;
  if (IsAsciiA(bytes)) {
    // Labels that do not decode are widened byte by byte.
    host = HostToUnicode(bytes);
  } else {
    host = DecodeText(bytes.data(), static_cast<int32_t>(bytes.size()), utf8, converter);
  }
  host = AsciiLowerCaseU(host);
  // A control character makes no host name; it would only reach log lines
  // and the backup-server file.
  if (host.empty() || HasControlUnit(host)) return;
  if (!TrimmedValue(tags, "BP", p, n)) return;
  int32_t port = 0;
  if (!TryParseIntBuf(p, n, port) || !IsPortNumber(port)) return;
  int32_t family = 0;
  // Text recognised as an IP address, marked by a family other than 0, is stored in its normalized
  // form; a host name stays as it is.
  const std::u16string normal = NormalizeIpText(host, false, family);
  if (family != 0) host = normal;
  if (link_attr_ == nullptr || link_attr_->Server() == nullptr) return;
  link_attr_->Server()->SetBackupServer(host, port);
}

void TZuvProtoCustom::SendToServer(const std::string& bytes) {
  owner_.SendCommand(bytes.data(), static_cast<int32_t>(bytes.size()));
}

std::string TZuvProtoCustom::AnswerChallenge(const std::string& challenge) {
  // An installed function takes precedence over the built-in fold. The result is not checked here;
  // LoginPhase2 does that before sending.
  return owner_.challenge_answer_ ? owner_.challenge_answer_(challenge)
                                  : ZuvChallengeAnswerPlaceholder(challenge);
}

void TZuvProto2010002::LoginPhase1(bool utf8, TAnsiUnicodeConverter& converter,
                                   const TTaggedFields& tags) {
  const std::string answer = tags.Text != nullptr && tags.Length > 0
                                 ? std::string(tags.Text, static_cast<size_t>(tags.Length))
                                 : std::string();
  const TTaggedField* kp = FindTag(tags, "KP");
  if (kp == nullptr) RaiseZuvInvalidServerResponse(MsgNoControlValueTag(), answer);
  const char* p = kp->Value;
  int32_t n = kp->ValueLength;
  TrimPtr(p, n);
  int64_t number = 0;
  // The number itself is not used, the parse only checks the text. The six bytes are kept as sent,
  // so "012345" does not lose its leading zero; five or seven bytes are refused.
  if (n != 6 || !TryParseInt64Buf(p, n, number)) {
    RaiseZuvInvalidServerResponse(MsgInvalidControlValue(), answer);
  }
  challenge_.assign(p, 6);
  // Comes after the checks of KP, so an answer with a bad control value does not change the backup
  // server.
  ApplyAnnouncedServer(utf8, converter, tags);
}

void TZuvProto2010002::LoginPhase2() {
  const std::string digits = AnswerChallenge(challenge_);
  // Only five digits may go out: anything else is our fault, not the
  // server's, and must not reach the wire.
  if (!IsFiveDigits(digits)) throw Exception("Invalid control answer");
  SendToServer(digits + "\r\n");
}

// This kind does not look at KP, so an answer without a control value is accepted.
void TZuvProto2012000::LoginPhase1(bool utf8, TAnsiUnicodeConverter& converter,
                                   const TTaggedFields& tags) {
  ApplyAnnouncedServer(utf8, converter, tags);
}

// ==== Public operations =======================================================

void TZUVProtocol::SetChallengeAnswer(TZuvChallengeAnswer answer) {
  // The login step reads the function without a lock, so it may be set only before the thread
  // starts.
  if (started_) throw Exception("Protocol thread already started");
  challenge_answer_ = std::move(answer);
}

void TZUVProtocol::SetConnectTarget(const std::u16string& host, int32_t port,
                                    const std::u16string& network, uint8_t proxy_mode) {
  // One lock covers all four values, so the protocol thread cannot copy a new host with an old
  // port. An attempt already running keeps its own copy; a new target counts from the next
  // connect.
  std::lock_guard<std::mutex> hold(target_lock_);
  target_.Host = host;
  target_.Port = port;
  target_.Network = network;
  target_.ProxyMode = proxy_mode;
}

TZUVConnectTarget TZUVProtocol::ConnectTarget() const {
  std::lock_guard<std::mutex> hold(target_lock_);
  return target_;
}

// Only queues the request. The checks run in the caller, so a missing link or server throws here
// and not later on the protocol thread. In any state but disconnected the call does nothing.
void TZUVProtocol::Connect() {
  if (State() != PROTO_STATE_DISCONNECTED) return;
  if (link_attr_ == nullptr) throw Exception("connect attributes server not provided");
  if (link_attr_->Server() == nullptr) throw Exception("server not provided");
  QueueCode(kZuvProtoCodeConnect);
}

void TZUVProtocol::SetVisibleStatus(uint8_t status) {
  QueueCode(kZuvProtoCodeVisibleStatus, 0, status);
}

// ==== Senders and readers =====================================================

void TZUVProtocol::SendRaw(const void* bytes, int32_t length) {
  if (length <= 0) return;
  try {
    // Part of the bytes may be out when a write fails, so the link is given up before the
    // exception goes on.
    conn_->WriteAll(bytes, length);
  } catch (...) {
    Disconnected();
    throw;
  }
}

void TZUVProtocol::AfterSend() {
  try {
    // Unlike a failed write, a failed flush is not thrown on: the caller sees it only in the
    // state, which becomes disconnecting.
    conn_->Flush();
  } catch (const std::exception&) {
    Disconnected();
  }
}

void TZUVProtocol::SendCommand(const void* bytes, int32_t length) {
  SendRaw(bytes, length);
  AfterSend();
  // Reached after a failed flush too, so the count reported is of bytes handed to the connection.
  // The tick is that of the current pass, not a fresh reading.
  last_send_tick_ = pass_tick_;
  events_.OnBytesSent(length);
}

// Closes the link but sends no closing event. The disconnecting state makes ConnectAndLogin run
// StepDisconnecting, which does the rest; on a link already closed only the state changes.
void TZUVProtocol::Disconnected() {
  if (conn_->IsOpen()) conn_->Abort();
  SetState(PROTO_STATE_DISCONNECTING);
}

void TZUVProtocol::ReadLineChecked(std::string& line, int32_t max) {
  try {
    // Reset runs before the exception goes on, so whoever catches it finds the protocol already
    // reset. The handshake handlers then call Reset again, so it has to bear running twice for one
    // failure.
    ReadPayloadLine(*conn_, line, max);
  } catch (...) {
    Reset();
    throw;
  }
}

// One attempt can fail along several paths, through the connection's error callback and again
// through the exception caught in the step. The first reason is reported and later ones are
// dropped until StepConnecting clears the flag.
void TZUVProtocol::ReportConnectFailed(const std::u16string& reason) {
  if (connect_failure_reported_) return;
  connect_failure_reported_ = true;
  if (events_.OnConnectFailed) events_.OnConnectFailed(reason);
}

// The state changes before the event, so its handler already finds the protocol disconnecting. The
// link is not closed here but by StepDisconnecting.
void TZUVProtocol::ProtocolError(const std::u16string& text, const std::u16string& text2) {
  SetState(PROTO_STATE_DISCONNECTING);
  events_.OnProtocolError(-1, text, text2);
}

void TZUVProtocol::SendReady() {
  // Built per call: a buffer shared between protocol objects would be a race.
  char line[11];
  int32_t n = 0;
  // With status 3 the buffer holds "ST:3" and "RX0", each with its line end: six bytes and five,
  // which fill the eleven of line. Status 0 leaves the first part out and sends five.
  if (visible_status_ != 0) {
    const char st[6] = {'S', 'T', ':', static_cast<char>('0' + visible_status_ % 10), '\r', '\n'};
    std::memcpy(line, st, 6);
    n = 6;
  }
  std::memcpy(line + n, "RX0\r\n", 5);
  n += 5;
  SendCommand(line, n);
}

// ==== The machine =============================================================

bool TZUVProtocol::ConnectAndLogin() {
  switch (State()) {
    case PROTO_STATE_DISCONNECTED:
      return true;
    case PROTO_STATE_DISCONNECTING:
      return StepDisconnecting();
    case PROTO_STATE_CONNECTING:
      return StepConnecting();
    case PROTO_STATE_CONNECTING_IN_PROGRESS:
      return StepConnectingInProgress();
    case PROTO_STATE_HANDSHAKING:
      return StepHandshaking();
    case PROTO_STATE_LOGIN_P1:
      return StepLoginPhase1();
    case PROTO_STATE_LOGIN_P2:
      return StepLoginPhase2();
    default:
      // Any state without a case above counts as logged in, so a new state of the connect or login
      // needs its own case, or its bytes would be taken for markers.
      return StepLoggedIn();
  }
}

void TZUVProtocol::DisconnectSequence() {
  if (State() != PROTO_STATE_DISCONNECTED) {
    SetState(PROTO_STATE_DISCONNECTING);
    // Muting comes before the abort, so a connected notification arriving during the teardown is
    // not passed on. The release store pairs with the acquire loads where OnConnected is raised.
    events_muted_.store(true, std::memory_order_release);
    conn_->Abort();
    conn_->AbortShutdown();
  }
  Disconnected();
}

bool TZUVProtocol::StepDisconnecting() {
  try {
    // The order matters to the event handlers: OnDisconnected comes last, when the link is closed,
    // the protocol reset and the recording finished.
    events_.OnDisconnecting();
    DisconnectSequence();
    Reset();
    if (recorder_ != nullptr) recorder_->Finish();
    events_.OnDisconnected();
  } catch (const std::exception&) {
    // An exception skips the rest of the sequence, so the link is closed here if it is still open.
    // A failure of that abort is swallowed, as the step has nothing further to try.
    try {
      if (conn_->IsOpen()) conn_->Abort();
    } catch (...) {
    }
  }
  return true;
}

// A proxy failure goes to its own event with the proxy's code, anything else becomes the connect
// failure. Both end in Reset, so the calling step must not set a state afterwards.
void TZUVProtocol::ConnectFailedBy(const std::exception& e) {
  if (const auto* proxy = dynamic_cast<const EZUVErrorConnectionProxy*>(&e)) {
    if (events_.OnProxyError) events_.OnProxyError(proxy->Code(), MessageOf(e));
  } else {
    ReportConnectFailed(MessageOf(e));
  }
  Reset();
}

bool TZUVProtocol::StepConnecting() {
  try {
    // The target is copied once per attempt, and the handshake takes the network from this copy,
    // so a target set meanwhile cannot mix into the running attempt.
    work_target_ = ConnectTarget();
    conn_->SetHost(work_target_.Host);
    conn_->SetPort(work_target_.Port);
    maker_.ApplyConnectionSettings(*conn_, work_target_.ProxyMode);
    // Stays off until the login request is out. StepHandshaking then turns it on for reading the
    // answer, where a closing peer is reported as a failed connect.
    conn_->SetRaiseOnPeerClose(false);
    // The relays, and the cleared report flag after them, must be in place before BeginConnect,
    // because the connection can report through them from inside that call.
    InstallConnectionRelays();
    connect_failure_reported_ = false;
    conn_->ResetWake();
    // 0 means connected at once and 1 failed; any other result means the connect is still pending
    // and StepConnectingInProgress polls it on later calls.
    switch (conn_->BeginConnect()) {
      case 0:
        LinkConnected();
        return false;
      case 1: {
        conn_->FinishConnect();
        const int32_t code = conn_->LastErrorCode();
        ReportConnectFailed(SocketErrorText(code));
        Reset();
        return true;
      }
      default:
        SetState(PROTO_STATE_CONNECTING_IN_PROGRESS);
        return true;
    }
  } catch (const std::exception& e) {
    ConnectFailedBy(e);
    return true;
  }
}

bool TZUVProtocol::StepConnectingInProgress() {
  try {
    // The result codes are those of BeginConnect. A failure here aborts the link and goes straight
    // to disconnected, without a pass through StepDisconnecting.
    switch (conn_->PollConnect(pass_tick_)) {
      case 0:
        conn_->FinishConnect();
        LinkConnected();
        return false;
      case 1: {
        conn_->FinishConnect();
        const int32_t code = conn_->LastErrorCode();
        ReportConnectFailed(SocketErrorText(code));
        conn_->Abort();
        SetState(PROTO_STATE_DISCONNECTED);
        return false;
      }
      default:
        return true;
    }
  } catch (const std::exception& e) {
    ConnectFailedBy(e);
    return true;
  }
}

void TZUVProtocol::EnableNoDelay() {
  // Only this connection class offers its socket here, so the others are left as they are. An
  // error raises, and the connecting step that called LinkConnected turns it into a failed
  // connect.
  auto* snps = dynamic_cast<TZUVConnSNPS*>(conn_.get());
  if (snps == nullptr) return;
  snps->Socket().SetTcpNoDelay(true);
  const int32_t err = snps->Socket().LastError();
  if (err != 0) RaiseZuvConnectError(u"SynaSock.TcpNoDelay: " + SocketErrorText(err));
}

void TZUVProtocol::LinkConnected() {
  EnableNoDelay();
  // The last send is dated 500 ticks back, so at tick 10000 it reads 9500 and an idle check finds
  // that time already used up.
  last_send_tick_ = pass_tick_ - 500;
  SetState(PROTO_STATE_HANDSHAKING);
  conn_->SetRaiseOnPeerClose(false);
  // Set before Publish, which copies the text into the snapshot that GetPeerText reads.
  peer_text_ = conn_->PeerText();
  Publish();
  // The staged connect never passes through the connection's own connected
  // notification (only the blocking connect does), so the link being up is
  // told here; without it the engine would never clear what the previous
  // link left queued nor report the connection.
  if (!events_muted_.load(std::memory_order_acquire)) events_.OnConnected();
}

void TZUVProtocol::ConnectPoll() {
  // Waits while a connect is pending and leaves the outcome as the poll mode: 1 when the
  // descriptor is ready, 0 after an interrupt or a time-out that has not yet used up the connect
  // time.
  const TWaiterResult r =
      conn_->WaitEvents(conn_->PendingWaitTime() + 15, conn_->PendingInterest());
  switch (r) {
    case wr_Timeout:
      try {
        // Only a result of 1 ends the attempt. The error code is read before the aborts, so the
        // report names the reason for the failure and not the teardown.
        if (conn_->ConnectTimeCheck(pass_tick_) != 1) {
          conn_->SetConnectPollMode(0);
          return;
        }
        const int32_t code = conn_->LastErrorCode();
        conn_->AbortConnect(code);
        conn_->Abort();
        ReportConnectFailed(SocketErrorText(code));
        Reset();
      } catch (const std::exception& e) {
        ConnectFailedBy(e);
      }
      return;
    case wr_Descriptor:
      conn_->SetConnectPollMode(1);
      return;
    case wr_Interrupt:
      conn_->SetConnectPollMode(0);
      return;
    case wr_Error:
      conn_->FinishConnect();
      // A failed wait goes through the disconnecting state, so StepDisconnecting closes the link
      // and sends the events.
      SetState(PROTO_STATE_DISCONNECTING);
      return;
  }
}

void TZUVProtocol::RelayConnectionError(const std::u16string& text) {
  // After login the error is reported and the link aborted; StepLoggedIn finds it closed on its
  // next call and resets. Before login the text is the reason of a failed connect, which
  // ReportConnectFailed lets through once.
  if (IsLoggedIn()) {
    events_.OnError(text);
    conn_->Abort();
  } else {
    ReportConnectFailed(text);
  }
}

void TZUVProtocol::InstallConnectionRelays() {
  // The relays hold the bare this pointer, so the connection must not call them once the protocol
  // object is gone.
  conn_->SetOnResolve(
      [this](const std::u16string& host, int32_t port) { events_.OnResolve(host, port); });
  conn_->SetOnConnected([this] {
    if (!events_muted_.load(std::memory_order_acquire)) events_.OnConnected();
  });
  conn_->SetOnConnectError([this](const std::u16string& text) { ReportConnectFailed(text); });
  conn_->SetOnProxyConnecting([this](TZUVProxyType type, const std::u16string& host, int32_t port) {
    events_.OnProxyConnecting(type, host, port);
  });
  conn_->SetOnProxyConnected([this] { events_.OnProxyConnected(); });
  conn_->SetOnProxyError([this](uint8_t code, const std::u16string& text) {
    if (events_.OnProxyError) events_.OnProxyError(code, text);
  });
  // The read time-out stays unset: a read that times out raises.
  conn_->SetOnReadTimeout(nullptr);
  conn_->SetOnReadError(
      [this](const std::u16string& text) { RelayConnectionError(u"Read error: " + text); });
  conn_->SetOnWriteError(
      [this](const std::u16string& text) { RelayConnectionError(u"Write error: " + text); });
  conn_->SetOnPeerDisconnected([this] { events_.OnPeerDisconnected(); });
  conn_->SetOnDisconnected([this] { events_.OnDisconnected(); });
  conn_->SetOnFatalError(
      [this](const std::u16string& text) { RelayConnectionError(u"Fatal error: " + text); });
}

bool TZUVProtocol::StepHandshaking() {
  // Sending: every failure is a failed connect.
  try {
    // Both lines are cleared so that the error detail put together below cannot quote the answer
    // of an earlier session.
    first_line_.clear();
    answer_line_.clear();
    tags_.Count = 0;
    if (link_attr_ == nullptr || link_attr_->LoginInfo() == nullptr) {
      throw Exception("connect attributes server not provided");
    }
    const int32_t version = PretendAsVersion();
    link_attr_->SetVersion(version);
    // The server version is not known yet, so the base strategy stands in until the answer has
    // been accepted.
    strategy_ = std::make_unique<TZuvProtoCustom>(*this);
    strategy_->SetLinkAttr(link_attr_);
    const TZUVLoginInfo& info = *link_attr_->LoginInfo();
    // Must precede building the request, which is handed the converter; the same charset then
    // decodes the texts of the answer.
    converter_->SetCharset(info.CharsetName());
    std::optional<std::u16string> client_version;
    if (settings_.ServerWork.ProtoClientVersion) client_version = kZuvClientVersionText;
    const std::string line = BuildLoginRequest(
        version, info, work_target_.Network,
        static_cast<uint32_t>(MaskExtenders(static_cast<int32_t>(link_attr_->Extenders()))),
        *converter_, client_version);
    events_.OnLoginRequest(version, TrimU(WidenLatin1(line)));
    SendCommand(line.data(), static_cast<int32_t>(line.size()));
  } catch (const std::exception& e) {
    ReportConnectFailed(MessageOf(e));
    Reset();
    return true;
  }
  conn_->SetRaiseOnPeerClose(true);
  // Reading and parsing the answer.
  try {
    // The answer has two lines. The first should be a client version number, but text that does
    // not parse is recorded as kZuvUnknownClientVersion and the login goes on; the tagged fields
    // are in the second.
    ReadLineChecked(first_line_, kZuvAnswerLineMax);
    int32_t last = 0;
    client_last_version_ =
        TryParseIntBuf(first_line_.data(), static_cast<int32_t>(first_line_.size()), last)
            ? last
            : kZuvUnknownClientVersion;
    last_receive_tick_ = pass_tick_;
    ReadLineChecked(answer_line_, kZuvAnswerLineMax);
    ParseTaggedFields(tags_, answer_line_.data(), static_cast<int32_t>(answer_line_.size()));
    const TTaggedField* sv = FindTag(tags_, "SV");
    // SV must be present and numeric, because the strategy is chosen from it.
    if (sv == nullptr) RaiseZuvInvalidServerResponse(MsgNoServerVersionTag(), answer_line_);
    int32_t server_version = 0;
    if (!TryParseIntBuf(sv->Value, sv->ValueLength, server_version)) {
      RaiseZuvInvalidServerVersion(std::string(sv->Value, static_cast<size_t>(sv->ValueLength)));
    }
    server_version_ = server_version;
    events_.OnHandshakeAnswer(client_last_version_, server_version_, WidenLatin1(answer_line_));
    // ParseLoginAnswer starts from the stored values, so without this an answer lacking SEF would
    // keep the feature bits of the previous session.
    sef_ = 0;
    ParseLoginAnswer(tags_);
    // Chosen only after the answer was accepted; a refusal has thrown by now and leaves the base
    // strategy in place.
    strategy_ =
        CreateZuvProtoStrategy(*this, ChooseZuvProtoKind(server_version_, PretendAsVersion()));
    strategy_->SetLinkAttr(link_attr_);
    SetState(PROTO_STATE_LOGIN_P1);
    return false;
  } catch (const EZUVErrorProtocolAnswerDupl& e) {
    // Handlers are tried in order, so the refusals stand ahead of the std::exception one, which
    // would take them as protocol errors. Each resets first, so the event finds the protocol
    // reset; if no event is installed, the exception leaves the step.
    Reset();
    if (!events_.OnLoginDuplicate) throw;
    events_.OnLoginDuplicate(MessageOf(e));
  } catch (const EZUVErrorProtocolAnswerWrong& e) {
    Reset();
    if (!events_.OnLoginWrong) throw;
    events_.OnLoginWrong(e.Text1(), MessageOf(e));
  } catch (const EZUVErrorProtocolAnswerBlocked& e) {
    Reset();
    if (!events_.OnLoginBlocked) throw;
    events_.OnLoginBlocked(MessageOf(e));
  } catch (const EZUVErrorProtocolAnswerError& e) {
    Reset();
    if (!events_.OnLoginError) throw;
    events_.OnLoginError(MessageOf(e));
  } catch (const EZUVErrorPeerDisconnected& e) {
    ReportConnectFailed(MessageOf(e));
    Reset();
  } catch (const EZUVErrorConnection& e) {
    ReportConnectFailed(u"Connect error: " + MessageOf(e));
    Reset();
  } catch (const std::exception& e) {
    // What arrives here is an answer that could not be understood. The detail shows the raw first
    // line and, if the second one came, adds it after a colon.
    std::string detail = first_line_;
    if (!answer_line_.empty()) detail += ": " + answer_line_;
    ProtocolError(MessageOf(e), converter_->AnsiToUnicode(detail));
    return false;
  }
  return true;
}

bool TZUVProtocol::StepLoginPhase1() {
  try {
    events_.OnLoginPhase1();
    // Works on the tags of the handshake answer; the strategies' first phases read nothing from
    // the link. The tags and their line must therefore stay untouched between the two steps.
    strategy_->LoginPhase1((sef_ & 0x08) != 0, *converter_, tags_);
    last_receive_tick_ = pass_tick_;
    events_.OnLoginPhase1Done(privilege_);
    SetState(PROTO_STATE_LOGIN_P2);
  } catch (const std::exception& e) {
    ProtocolError(MessageOf(e), converter_->AnsiToUnicode(answer_line_));
  }
  return false;
}

bool TZUVProtocol::StepLoginPhase2() {
  try {
    events_.OnLoginPhase2();
    strategy_->LoginPhase2();
    last_receive_tick_ = pass_tick_;
    events_.OnLoginPhase2Done();
    // The ready line must follow the strategy's second phase, so that a control answer is the
    // first thing the server gets after its own answer.
    SendReady();
    audio_rx_active_ = audio_rx_requested_;
    events_.OnLoggedIn();
    // Set only after OnLoggedIn has returned, so a handler that throws makes this a protocol error
    // and the login does not count as done.
    SetState(PROTO_STATE_LOGIN_SEQ);
  } catch (const std::exception& e) {
    ProtocolError(MessageOf(e), u"PROTO_STATE_LOGIN_P2");
  }
  return false;
}

bool TZUVProtocol::StepLoggedIn() {
  if (!conn_->IsOpen()) {
    Reset();
    events_.OnDisconnected();
    return true;
  }
  // Silence is measured against the tick of this pass, and reaching the limit is enough: with a
  // limit of 30000 and a last receipt at 1000, tick 31000 ends the session. The teardown is done
  // right here, in the order StepDisconnecting uses but without OnDisconnecting.
  if (TicksElapsed(last_receive_tick_, pass_tick_) >= conn_->LinkSettings().ReadTimeout) {
    last_receive_tick_ = pass_tick_;
    events_.OnServerSilent();
    DisconnectSequence();
    Reset();
    if (recorder_ != nullptr) recorder_->Finish();
    events_.OnDisconnected();
    return true;
  }
  int32_t waiting = 0;
  try {
    // The query itself can find the link gone. A closing peer gets its own event and other
    // failures go to OnError; both finish the recording and reset.
    waiting = conn_->BytesAvailable();
  } catch (const EZUVErrorPeerDisconnected&) {
    events_.OnPeerDisconnected();
    if (recorder_ != nullptr) recorder_->Finish();
    Reset();
    return false;
  } catch (const std::exception& e) {
    events_.OnError(MessageOf(e));
    if (recorder_ != nullptr) recorder_->Finish();
    Reset();
    return false;
  }
  // The read below is tried only when at least one byte is waiting, so an idle link does not hold
  // up the pass.
  if (waiting <= 0) return true;
  try {
    uint8_t marker = 0;
    if (conn_->ReadExact(&marker, 1) < 1) {
      // The byte never came: never act on a stale marker.
      if (conn_->LastRecvResult() == zior_PeerClosed) {
        events_.OnPeerDisconnected();
        if (recorder_ != nullptr) recorder_->Finish();
        Reset();
      } else {
        Reset();
        events_.OnDisconnected();
      }
      return true;
    }
    last_marker_ = marker;
    // One marker is handled per call. Whatever its handler throws lands in the catch below and
    // ends the session, since the position in the byte stream can no longer be relied on.
    DispatchMarker();
    return false;
  } catch (const std::exception& e) {
    // Closed before the events, so their handlers run with the link already down.
    conn_->Abort();
    events_.OnError(MessageOf(e));
    events_.OnDisconnected();
    Reset();
    return true;
  }
}
