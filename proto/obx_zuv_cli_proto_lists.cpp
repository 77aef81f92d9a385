// The protocol thread's server lists: the handlers that read the
// administrators, the access list, the ban lists, the access modes, the
// notices and the login update, and the snapshots other threads read.
#include <cstring>
#include <utility>

#include "config/types/obx_zuv_exception.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/text/obx_types.h"
#include "net/obx_zuv_conn.h"
#include "proto/obx_zuv_cli_proto.h"
#include "proto/obx_zuv_link_attr.h"
#include "proto/obx_zuv_logininfo.h"

namespace {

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
  if (n < 0) n = 0;
  return true;
}

// The trimmed value of a tag that is present and not empty.
bool FilledValue(const TTaggedFields& tags, const char* tag, const char*& p, int32_t& n) {
  return PresentValue(tags, tag, p, n) && n > 0;
}

std::u16string DecodeText(const char* p, int32_t n, bool utf8, TAnsiUnicodeConverter& converter) {
  return utf8 ? Utf8BufToUnicode(p, n) : converter.BufToUnicode(p, n);
}

template <typename T>
std::shared_ptr<const T> Snapshot(std::mutex& lock, const std::shared_ptr<const T>& list) {
  std::lock_guard<std::mutex> hold(lock);
  return list;
}

}  // namespace

// ==== The login update ========================================================

void ParseZuvLoginUpdate(const TTaggedFields& tags, TAnsiUnicodeConverter& converter,
                         const std::u16string& password, TZUVLoginValues& v) {
  const char* p = nullptr;
  int32_t n = 0;
  if (FilledValue(tags, "SEF", p, n)) {
    int32_t sef = 0;
    if (TryParseIntBuf(p, n, sef)) v.Sef = static_cast<uint32_t>(sef);
  }
  // The digit always follows the feature word in force: short frames stay
  // short unless the update itself turns them off.
  v.TxDigit = (v.Sef & 0x10) != 0 ? '8' : '1';
  const bool utf8 = (v.Sef & 0x08) != 0;
  if (utf8 && PresentValue(tags, "MTU", p, n)) {
    v.AccessInfo = Utf8BufToUnicode(p, Utf8PrefixBytes(p, n, kZuvServerTextMax));
  } else if (PresentValue(tags, "MT", p, n)) {
    v.AccessInfo = converter.BufToUnicode(p, n < kZuvServerTextMax ? n : kZuvServerTextMax);
  }
  if (FindTag(tags, "AL") != nullptr) {
    // The level words and the refusals (with the server text) exactly as at
    // login; of that reading only the privilege is taken.
    TZUVLoginValues level = v;
    ParseZuvLoginAnswer(tags, converter, password, level);
    v.Privilege = level.Privilege;
  }
  if (FilledValue(tags, "NT", p, n)) v.Network = DecodeText(p, n, utf8, converter);
  if (FilledValue(tags, "ID", p, n)) {
    v.OwnId = DecodeText(p, n, utf8, converter);
    v.OwnIdCopy = v.OwnId;
  }
  int32_t tt = 0;
  if (FilledValue(tags, "TT", p, n) && TryParseIntBuf(p, n, tt)) v.SpeechLimit = tt;
  if (FilledValue(tags, "AVR", p, n)) v.ServerVersionText = DecodeText(p, n, utf8, converter);
  if (FilledValue(tags, "EM", p, n)) {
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
  if (FilledValue(tags, "UT", p, n) && TryParseInt64Buf(p, n, ut)) v.Uptime = ut;
}

void TZUVProtocol::ReadLoginUpdate() {
  ReadLineChecked(answer_line_, kZuvAnswerLineMax);
  tags_.Items = tag_items_.data();
  tags_.Capacity = kZuvAnswerTagsMax;
  ParseTaggedFields(tags_, answer_line_.data(), static_cast<int32_t>(answer_line_.size()));
  TZUVLoginValues v = CurrentLoginValues();
  const std::u16string password = link_attr_ != nullptr && link_attr_->LoginInfo() != nullptr
                                      ? link_attr_->LoginInfo()->PasswordInUse()
                                      : std::u16string();
  try {
    ParseZuvLoginUpdate(tags_, *converter_, password, v);
  } catch (const EZUVErrorProtocolAnswerWrong&) {
    StoreLoginValues(v);
    Publish();
    auto rec = std::make_unique<TZUVCLIManagerQueueRecord>();
    rec->Code = kZuvProtoCodeDisconnect;
    cmd_queue_.Push(std::move(rec));
    throw;
  } catch (...) {
    StoreLoginValues(v);
    Publish();
    throw;
  }
  StoreLoginValues(v);
  Publish();
}

// ==== The lists ===============================================================

TZUVLineReader TZUVProtocol::CheckedLineReader() {
  return [this](std::string& line) { ReadLineChecked(line, kZuvAnswerLineMax); };
}

void TZUVProtocol::ReadAdminsText() {
  auto list = ReadZuvAdmins(CheckedLineReader(), false, *converter_);
  std::lock_guard<std::mutex> hold(lists_lock_);
  admins_.swap(list);
}

void TZUVProtocol::ReadAdminsTLV() {
  auto list = ReadZuvAdmins(CheckedLineReader(), true, *converter_);
  std::lock_guard<std::mutex> hold(lists_lock_);
  admins_.swap(list);
}

void TZUVProtocol::ReadAccessListText() {
  auto list = ReadZuvAccessList(CheckedLineReader(), false, *converter_);
  std::lock_guard<std::mutex> hold(lists_lock_);
  access_list_.swap(list);
}

void TZUVProtocol::ReadAccessListTLV() {
  auto list = ReadZuvAccessList(CheckedLineReader(), true, *converter_);
  std::lock_guard<std::mutex> hold(lists_lock_);
  access_list_.swap(list);
}

void TZUVProtocol::ReadBlockMuteText(bool second) {
  auto list = ReadZuvBlockMute(CheckedLineReader(), false, *converter_);
  std::lock_guard<std::mutex> hold(lists_lock_);
  (second ? ban_list2_ : ban_list_).swap(list);
}

void TZUVProtocol::ReadBlockMuteTLV(bool second) {
  auto list = ReadZuvBlockMute(CheckedLineReader(), true, *converter_);
  std::lock_guard<std::mutex> hold(lists_lock_);
  (second ? ban_list2_ : ban_list_).swap(list);
}

void TZUVProtocol::ReadAccessModes() {
  auto list = ReadZuvAccessModes(CheckedLineReader());
  std::lock_guard<std::mutex> hold(lists_lock_);
  access_modes_.swap(list);
}

void TZUVProtocol::ReadNotices(bool utf8) {
  auto list = ReadZuvNotices(CheckedLineReader(), utf8, *converter_);
  std::lock_guard<std::mutex> hold(lists_lock_);
  notices_.swap(list);
}

std::shared_ptr<const TZUVAdminsArray> TZUVProtocol::Admins() const {
  return Snapshot(lists_lock_, admins_);
}
std::shared_ptr<const TZUVRightsArray> TZUVProtocol::AccessList() const {
  return Snapshot(lists_lock_, access_list_);
}
std::shared_ptr<const TZUVBlockMuteArray> TZUVProtocol::BanList() const {
  return Snapshot(lists_lock_, ban_list_);
}
std::shared_ptr<const TZUVBlockMuteArray> TZUVProtocol::BanList2() const {
  return Snapshot(lists_lock_, ban_list2_);
}
std::shared_ptr<const TZUVAccessModesArray> TZUVProtocol::AccessModes() const {
  return Snapshot(lists_lock_, access_modes_);
}
std::shared_ptr<const TZUVNoticesArray> TZUVProtocol::Notices() const {
  return Snapshot(lists_lock_, notices_);
}
