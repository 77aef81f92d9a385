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

// Copies the pointer while the lock is held, so a reader on another thread gets either the old
// list or the new one, whole. The copy keeps its list alive, and a later swap in a handler does
// not touch a list already handed out.
template <typename T>
std::shared_ptr<const T> Snapshot(std::mutex& lock, const std::shared_ptr<const T>& list) {
  std::lock_guard<std::mutex> hold(lock);
  return list;
}

}  // namespace

// ==== The login update ========================================================

void TZUVProtocol::ReadLoginUpdate() {
  ReadLineChecked(answer_line_, kZuvAnswerLineMax);
  tags_.Items = tag_items_.data();
  tags_.Capacity = kZuvAnswerTagsMax;
  ParseTaggedFields(tags_, answer_line_.data(), static_cast<int32_t>(answer_line_.size()));
  // Parsing starts from the values in force, so a field the update does not carry keeps what the
  // login or an earlier update set.
  TZUVLoginValues v = CurrentLoginValues();
  const std::u16string password = link_attr_ != nullptr && link_attr_->LoginInfo() != nullptr
                                      ? link_attr_->LoginInfo()->PasswordInUse()
                                      : std::u16string();
  try {
    ParseZuvLoginUpdate(tags_, *converter_, password, v);
  } catch (const EZUVErrorProtocolAnswerWrong&) {
    // The fields parsed before the refusal are stored and published before the exception goes on.
    // A WRONG refusal also queues a disconnect; the other failures below do not.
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
  // Gives the list readers one way to fetch a line: the same length limit, and a protocol reset
  // before a failed read throws. The lambda holds the bare this pointer, so it must not outlive
  // the protocol object.
  return [this](std::string& line) { ReadLineChecked(line, kZuvAnswerLineMax); };
}

// The list is read in full before the lock is taken, so a slow server cannot hold up Admins(), and
// a read that throws leaves the old list in place. After the swap the local holds the old list;
// being declared before the guard, it is released after the mutex. The other list handlers follow
// the same order.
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

// The flag matters only at the swap: both ban lists come through the same reader and share the
// same lock.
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
