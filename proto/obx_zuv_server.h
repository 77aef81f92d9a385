// Server entries: the main address of one Zuv server, the backup address
// the server may announce, what was in use at the last completed login and
// when; and the smallest server list that orders entries by last use. The
// runner creates the entry, the engine chooses its addresses, the protocol
// thread stores announcements and marks logins, the server checker reads it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/containers/obx_unicodestringlist.h"
#include "foundation/time/obx_datetime.h"

class TZUVServerList;

// Called after the backup address changed, as (main host, backup host, main
// port, backup port), on the thread that made the change, with no lock held.
// The runner's save callback (it writes the backup-server state file).
using TZUVBackupChangeEvent =
    std::function<void(const std::u16string& host, const std::u16string& backup_host, int32_t port,
                       int32_t backup_port)>;
// The local date and time that MarkUsed records.
using TZUVServerClock = std::function<TDateTime()>;

// Every field of an entry, copied at one moment.
struct TZUVServerSnapshot {
  std::u16string Host;  // main server
  std::u16string LastHost;
  std::u16string BackupHost;  // announced ("BN") or from the backup-server file
  std::u16string LastBackupHost;
  std::u16string Network;  // at the last completed login
  std::u16string LastNetwork;
  std::u16string Info;
  std::u16string LastInfo;
  int32_t Port = 0;
  int32_t LastPort = 0;
  int32_t BackupPort = 0;
  int32_t LastBackupPort = 0;
  TDateTime LastUse = 0;  // local time of the last completed login
  bool Used = false;      // set at every completed login, never cleared
  uint8_t MainServerUseProxy = 0;
  uint8_t BackupServerUseProxy = 0;
  bool BackupLock = false;
};

// One server entry. Any thread: every field is under the entry's own lock,
// getters return copies, and Snapshot copies all fields at once. Lock order
// where the owner list is involved: the list's lock, then the entry's.
class TZUVServer {
 public:
  // Every text empty, every number 0, every flag off. clock gives the time
  // MarkUsed records (nullptr: Now, the local time).
  explicit TZUVServer(TZUVServerClock clock = nullptr);
  TZUVServer(const TZUVServer&) = delete;
  TZUVServer& operator=(const TZUVServer&) = delete;

  TZUVServerSnapshot Snapshot() const;

  // ---- Fields the runner sets and the engine reads.
  std::u16string Host() const;
  void SetHost(const std::u16string& host);
  int32_t Port() const;
  void SetPort(int32_t port);
  std::u16string BackupHost() const;
  int32_t BackupPort() const;
  // Stores a backup address without calling the handler (the runner's start
  // value from the backup-server file).
  void SetBackupAddress(const std::u16string& host, int32_t port);
  uint8_t MainServerUseProxy() const;
  void SetMainServerUseProxy(uint8_t value);
  uint8_t BackupServerUseProxy() const;
  void SetBackupServerUseProxy(uint8_t value);
  // The save callback: see TZUVBackupChangeEvent.
  void SetOnBackupChange(TZUVBackupChangeEvent handler);

  // ---- The backup lock, which the engine calls its "on-backup flag" or
  // "backup-in-use mark": while it is set, announcements do not change the
  // backup address. Set, inverted, tested and cleared by the engine.
  bool BackupLock() const;
  void SetBackupLock(bool value);
  // Inverts the lock and returns its new value.
  bool InvertBackupLock();

  // ---- Protocol thread.

  // Stores an announced backup address. Nothing happens while the backup
  // lock is set, nor when host and port equal the stored ones (exact
  // comparison). An empty host or port 0 clears both. After a change the
  // handler is called, after the lock is released.
  void SetBackupServer(const std::u16string& host, int32_t port);
  // Text the protocol sets just before MarkUsed.
  void SetInfo(const std::u16string& info);
  // Records a completed login: the last-* fields take the current ones,
  // Network and LastNetwork take network, Used is set and LastUse is the
  // clock's time. Then, with the entry's lock released, an owner re-sorts.
  void MarkUsed(const std::u16string& network);

  // The last-use time as DateTimeToStamp17 with every character c turned
  // into 0x69 - c, so an ascending sort puts the newest entry first and
  // never-used entries ("81008769999999999") last.
  std::string SortKey() const;
  // The list that holds the entry, or nullptr.
  TZUVServerList* Owner() const;

 private:
  friend class TZUVServerList;
  void SetOwner(TZUVServerList* owner);

  const TZUVServerClock clock_;
  mutable std::mutex lock_;  // guards everything below
  TZUVServerList* owner_ = nullptr;
  TZUVServerSnapshot fields_;
  TZUVBackupChangeEvent on_backup_change_;
};

// Server entries ordered by SortKey, newest first; duplicate keys and
// duplicate hosts are accepted. Owns its entries. Any thread: one lock over
// the ordered list and the name index, taken before any entry's lock.
class TZUVServerList {
 public:
  TZUVServerList();
  TZUVServerList(const TZUVServerList&) = delete;
  TZUVServerList& operator=(const TZUVServerList&) = delete;

  // Takes the entry over, makes the list its owner and inserts it by its
  // key, after entries of an equal key. Returns the entry.
  TZUVServer* Add(std::unique_ptr<TZUVServer> entry);
  // The entry's index in the ordered list, or -1.
  int32_t IndexOf(const TZUVServer* entry) const;
  // Rebuilds the ordered list and the name index from the entries' current
  // keys and hosts; equal keys keep their order. Raises Exception "server
  // not found in list" for an entry the list does not hold.
  void Resort(const TZUVServer* entry);
  int32_t Count() const;
  // The entry at index 0 .. Count() - 1 (else EStringListError "List index
  // out of bounds (<index>)"). Entries live as long as the list.
  TZUVServer* Get(int32_t index) const;
  // The first entry whose host equals host in the name index (ASCII and
  // Latin-1 letters compared without case), or nullptr.
  TZUVServer* FindHost(const std::u16string& host) const;

 private:
  using TOrdered = std::vector<std::pair<std::string, TZUVServer*>>;
  static void InsertOrdered(TOrdered& ordered, std::string key, TZUVServer* entry);
  int32_t IndexOfLocked(const TZUVServer* entry) const;

  mutable std::mutex lock_;  // guards the three members below; before an entry's lock
  std::vector<std::unique_ptr<TZUVServer>> entries_;
  TOrdered ordered_;
  TUnicodeStringList names_;  // host -> entry, sorted, duplicates accepted
};
