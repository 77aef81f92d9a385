/*
 * Keeps server entries, each with a main and a backup address, and a list that owns them and
 * orders them by last use, newest first. An entry guards its fields with its own lock and points
 * back to its list. MarkUsed stamps an entry and then has the list re-sort, which reads SortKey
 * and Host from each entry. The list therefore takes its own lock first and entry locks inside it,
 * so an entry must not call its list while holding its own lock.
 */
#include "proto/obx_zuv_server.h"

#include <algorithm>

#include "foundation/base/obx_exception.h"
#include "foundation/base/obx_format.h"
#include "foundation/text/obx_types.h"

// ---- TZUVServer

TZUVServer::TZUVServer(TZUVServerClock clock)
    : clock_(clock ? std::move(clock) : TZUVServerClock(&Now)) {}

// Copies all fields in one lock hold, so host and port belong together, which separate Host and
// Port calls cannot promise while another thread writes.
TZUVServerSnapshot TZUVServer::Snapshot() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fields_;
}

std::u16string TZUVServer::Host() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fields_.Host;
}

void TZUVServer::SetHost(const std::u16string& host) {
  std::lock_guard<std::mutex> guard(lock_);
  fields_.Host = host;
}

int32_t TZUVServer::Port() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fields_.Port;
}

void TZUVServer::SetPort(int32_t port) {
  std::lock_guard<std::mutex> guard(lock_);
  fields_.Port = port;
}

std::u16string TZUVServer::BackupHost() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fields_.BackupHost;
}

int32_t TZUVServer::BackupPort() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fields_.BackupPort;
}

// Stores the pair as given: unlike SetBackupServer it ignores BackupLock and calls no handler.
void TZUVServer::SetBackupAddress(const std::u16string& host, int32_t port) {
  std::lock_guard<std::mutex> guard(lock_);
  fields_.BackupHost = host;
  fields_.BackupPort = port;
}

uint8_t TZUVServer::MainServerUseProxy() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fields_.MainServerUseProxy;
}

void TZUVServer::SetMainServerUseProxy(uint8_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  fields_.MainServerUseProxy = value;
}

uint8_t TZUVServer::BackupServerUseProxy() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fields_.BackupServerUseProxy;
}

void TZUVServer::SetBackupServerUseProxy(uint8_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  fields_.BackupServerUseProxy = value;
}

void TZUVServer::SetOnBackupChange(TZUVBackupChangeEvent handler) {
  std::lock_guard<std::mutex> guard(lock_);
  on_backup_change_ = std::move(handler);
}

bool TZUVServer::BackupLock() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fields_.BackupLock;
}

void TZUVServer::SetBackupLock(bool value) {
  std::lock_guard<std::mutex> guard(lock_);
  fields_.BackupLock = value;
}

// Flip and result share one lock hold, so two threads inverting at once each get the state their
// own call produced.
bool TZUVServer::InvertBackupLock() {
  std::lock_guard<std::mutex> guard(lock_);
  fields_.BackupLock = !fields_.BackupLock;
  return fields_.BackupLock;
}

// Takes a new backup address unless the entry is locked or already has it. Half an address counts
// as none: a host with port 0 clears both fields, and the handler then gets an empty host and port
// 0.
void TZUVServer::SetBackupServer(const std::u16string& host, int32_t port) {
  TZUVBackupChangeEvent handler;
  std::u16string main_host;
  std::u16string backup_host;
  int32_t main_port = 0;
  int32_t backup_port = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (fields_.BackupLock) return;
    if (host == fields_.BackupHost && port == fields_.BackupPort) return;
    if (host.empty() || port == 0) {
      fields_.BackupHost.clear();
      fields_.BackupPort = 0;
    } else {
      fields_.BackupHost = host;
      fields_.BackupPort = port;
    }
    // Handler and addresses are copied together, so the call below reports the state this change
    // left, even if another thread alters the entry or replaces the handler meanwhile.
    handler = on_backup_change_;
    main_host = fields_.Host;
    backup_host = fields_.BackupHost;
    main_port = fields_.Port;
    backup_port = fields_.BackupPort;
  }
  // Outside the lock: the handler may read the entry (or write a file) and
  // must not hold up the readers of the entry.
  if (handler) handler(main_host, backup_host, main_port, backup_port);
}

void TZUVServer::SetInfo(const std::u16string& info) {
  std::lock_guard<std::mutex> guard(lock_);
  fields_.Info = info;
}

// Records the current addresses, network and info as those last used. An entry without an owner is
// only stamped; one in a list also moves to its new place through Resort.
void TZUVServer::MarkUsed(const std::u16string& network) {
  const TDateTime now = clock_();
  TZUVServerList* owner;
  {
    std::lock_guard<std::mutex> guard(lock_);
    fields_.LastHost = fields_.Host;
    fields_.LastPort = fields_.Port;
    fields_.LastBackupHost = fields_.BackupHost;
    fields_.LastBackupPort = fields_.BackupPort;
    fields_.LastNetwork = network;
    fields_.Network = network;
    fields_.LastInfo = fields_.Info;
    fields_.Used = true;
    fields_.LastUse = now;
    owner = owner_;
  }
  // The list's lock comes before the entry's, so the re-sort waits until
  // this entry's lock is released.
  if (owner != nullptr) owner->Resort(this);
}

// Turns the last use into a key whose ascending order puts the newest first. Each digit is
// mirrored, as 0x69 - 0x30 = 0x39 makes 0 into 9 and the reverse: a stamp starting 2024 becomes
// 7975 and one starting 2025 becomes 7974, which sorts earlier.
std::string TZUVServer::SortKey() const {
  TDateTime last_use;
  {
    std::lock_guard<std::mutex> guard(lock_);
    last_use = fields_.LastUse;
  }
  std::string key = DateTimeToStamp17(last_use);
  for (char& c : key) c = static_cast<char>(0x69 - static_cast<uint8_t>(c));
  return key;
}

TZUVServerList* TZUVServer::Owner() const {
  std::lock_guard<std::mutex> guard(lock_);
  return owner_;
}

void TZUVServer::SetOwner(TZUVServerList* owner) {
  std::lock_guard<std::mutex> guard(lock_);
  owner_ = owner;
}

// ---- TZUVServerList

TZUVServerList::TZUVServerList() {
  names_.SetSorted(true);
  // Entries may share a host and differ in port, so equal names must all be kept.
  names_.SetDuplicates(dupAccept);
}

// upper_bound places a new entry behind those with an equal key, so ties keep the order of
// insertion. The caller holds the list's lock.
void TZUVServerList::InsertOrdered(TOrdered& ordered, std::string key, TZUVServer* entry) {
  auto at =
      std::upper_bound(ordered.begin(), ordered.end(), key,
                       [](const std::string& k, const std::pair<std::string, TZUVServer*>& e) {
                         return k < e.first;
                       });
  ordered.emplace(at, std::move(key), entry);
}

TZUVServer* TZUVServerList::Add(std::unique_ptr<TZUVServer> entry) {
  TZUVServer* raw = entry.get();
  if (raw == nullptr) throw Exception("server entry is not assigned");
  std::lock_guard<std::mutex> guard(lock_);
  // Both vectors get their room before anything changes. Once the name is added, no later step has
  // to allocate, so a failure cannot leave names_ or ordered_ pointing at an entry that is freed
  // with the parameter.
  entries_.reserve(entries_.size() + 1);
  ordered_.reserve(ordered_.size() + 1);
  // The owner is set before the key is read: a MarkUsed on another thread
  // either changes the time before it (and the key sees it) or re-sorts
  // after this Add (its Resort waits for the list's lock).
  raw->SetOwner(this);
  try {
    std::string key = raw->SortKey();
    names_.AddObject(raw->Host(), raw);
    InsertOrdered(ordered_, std::move(key), raw);
  } catch (...) {
    raw->SetOwner(nullptr);
    throw;
  }
  entries_.push_back(std::move(entry));  // room reserved: cannot fail
  return raw;
}

// Position in last-use order, the same index Get takes, found by comparing pointers. The caller
// must hold lock_; methods that already do call this one, since locking the mutex a second time
// through IndexOf would deadlock.
int32_t TZUVServerList::IndexOfLocked(const TZUVServer* entry) const {
  for (size_t i = 0; i < ordered_.size(); ++i) {
    if (ordered_[i].second == entry) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t TZUVServerList::IndexOf(const TZUVServer* entry) const {
  std::lock_guard<std::mutex> guard(lock_);
  return IndexOfLocked(entry);
}

void TZUVServerList::Resort(const TZUVServer* entry) {
  std::lock_guard<std::mutex> guard(lock_);
  // Tested under the lock: an Add on another thread may be moving the list.
  if (IndexOfLocked(entry) < 0) throw Exception("server not found in list");
  // Both indexes are built aside, so an exception while building leaves the old ones in place. All
  // keys and hosts are read afresh, which also brings a host changed by SetHost into names_.
  // entries_ is untouched, so pointers given out stay valid.
  TOrdered ordered;
  ordered.reserve(ordered_.size());
  TUnicodeStringList names;
  names.SetSorted(true);
  names.SetDuplicates(dupAccept);
  for (const auto& item : ordered_) {
    InsertOrdered(ordered, item.second->SortKey(), item.second);
    names.AddObject(item.second->Host(), item.second);
  }
  ordered_.swap(ordered);
  names_ = std::move(names);
}

int32_t TZUVServerList::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int32_t>(ordered_.size());
}

// The list keeps ownership of the returned entry. A Resort between two calls can put another entry
// at the same index, so keep the pointer rather than the index.
TZUVServer* TZUVServerList::Get(int32_t index) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (index < 0 || static_cast<size_t>(index) >= ordered_.size()) {
    throw EStringListError(Format("List index out of bounds (%d)", index));
  }
  return ordered_[static_cast<size_t>(index)].second;
}

// Searches the names as they were at the entry's Add or the last Resort. Returns nullptr when none
// matches and a single entry when several share the host.
TZUVServer* TZUVServerList::FindHost(const std::u16string& host) const {
  std::lock_guard<std::mutex> guard(lock_);
  const int32_t i = names_.IndexOf(host);
  return i < 0 ? nullptr : static_cast<TZUVServer*>(names_.GetObject(i));
}
