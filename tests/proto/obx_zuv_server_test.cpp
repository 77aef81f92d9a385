/*
 * Exercises a server entry and the sorted list that owns such entries, first alone and then under
 * concurrent use. An entry holds a main and a backup address; an announced backup replaces the
 * stored one unless the backup lock is set, and a real change is reported through a handler.
 * MarkUsed copies the current values into the Last* fields, stamps the time from the entry's clock
 * and, when the entry has an owner, moves it to its new place in the list. Clocks are injected, so
 * order and sort keys come out the same on every run. The last test runs writers and readers
 * together and looks for mixed copies and for lost or reordered handler calls.
 */
#include "proto/obx_zuv_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/text/obx_types.h"
#include "proto/obx_zuv_link_attr.h"

namespace {

// Builds a TDateTime, a count of days whose fraction is the time of day, so 12:00 adds 0.5. A bad
// date or time is reported as a test failure but does not stop the caller.
TDateTime At(int y, int mo, int d, int h, int mi, int s, int ms) {
  TDateTime date = 0;
  TDateTime time = 0;
  EXPECT_TRUE(TryEncodeDate(y, mo, d, date));
  EXPECT_TRUE(TryEncodeTime(h, mi, s, ms, time));
  return date + time;
}

// A clock the test moves by hand.
struct TFixedClock {
  // Shared with the function handed out by Fn, so a write to *Value after the server was built is
  // seen at its next clock reading. The shared pointer also keeps the value alive if the server
  // outlives this struct.
  std::shared_ptr<TDateTime> Value = std::make_shared<TDateTime>(0);
  TZUVServerClock Fn() const {
    auto v = Value;
    return [v] { return *v; };
  }
};

// The four arguments of one backup-change call, in the handler's order, kept as copies so they can
// be compared after the call has returned.
struct TCall {
  std::u16string Host;
  std::u16string BackupHost;
  int32_t Port;
  int32_t BackupPort;
  bool operator==(const TCall& o) const {
    return Host == o.Host && BackupHost == o.BackupHost && Port == o.Port &&
           BackupPort == o.BackupPort;
  }
};

// Lets a failed comparison print both calls as readable text; the UTF-16 hosts are converted to
// UTF-8 for the stream.
std::ostream& operator<<(std::ostream& os, const TCall& c) {
  return os << "(" << UnicodeToUtf8Iconv(c.Host) << ", " << UnicodeToUtf8Iconv(c.BackupHost) << ", "
            << c.Port << ", " << c.BackupPort << ")";
}

TEST(ZuvServer, NewEntryIsEmpty) {
  TZUVServer server;
  const TZUVServerSnapshot s = server.Snapshot();
  EXPECT_EQ(s.Host, u"");
  EXPECT_EQ(s.LastHost, u"");
  EXPECT_EQ(s.BackupHost, u"");
  EXPECT_EQ(s.LastBackupHost, u"");
  EXPECT_EQ(s.Network, u"");
  EXPECT_EQ(s.LastNetwork, u"");
  EXPECT_EQ(s.Info, u"");
  EXPECT_EQ(s.LastInfo, u"");
  EXPECT_EQ(s.Port, 0);
  EXPECT_EQ(s.LastPort, 0);
  EXPECT_EQ(s.BackupPort, 0);
  EXPECT_EQ(s.LastBackupPort, 0);
  // A last use of 0 stands for "never used"; the sort key of such an entry is built from this
  // value and places it behind the used ones.
  EXPECT_EQ(s.LastUse, 0.0);
  EXPECT_FALSE(s.Used);
  EXPECT_EQ(s.MainServerUseProxy, 0);
  EXPECT_EQ(s.BackupServerUseProxy, 0);
  EXPECT_FALSE(s.BackupLock);
  EXPECT_EQ(server.Owner(), nullptr);
}

TEST(ZuvServer, RunnerFieldsAndBackupLock) {
  TZUVServer server;
  server.SetHost(u"zuv.example.org");
  server.SetPort(5100);
  server.SetBackupAddress(u"backup.example.org", 5200);
  server.SetMainServerUseProxy(1);
  server.SetBackupServerUseProxy(2);
  EXPECT_EQ(server.Host(), u"zuv.example.org");
  EXPECT_EQ(server.Port(), 5100);
  EXPECT_EQ(server.BackupHost(), u"backup.example.org");
  EXPECT_EQ(server.BackupPort(), 5200);
  EXPECT_EQ(server.MainServerUseProxy(), 1);
  EXPECT_EQ(server.BackupServerUseProxy(), 2);

  EXPECT_FALSE(server.BackupLock());
  // InvertBackupLock returns the new state, not the previous one: false becomes true and true is
  // returned.
  EXPECT_TRUE(server.InvertBackupLock());
  EXPECT_TRUE(server.BackupLock());
  EXPECT_FALSE(server.InvertBackupLock());
  server.SetBackupLock(true);
  EXPECT_TRUE(server.Snapshot().BackupLock);
  server.SetBackupLock(false);
  EXPECT_FALSE(server.BackupLock());
}

TEST(ZuvServer, BackupAnnouncements) {
  // StoredHost, StoredPort and Locked describe the entry before the announcement, Host and Port
  // the announcement itself, and the Want fields the pair held afterwards. Called tells whether
  // the handler must run, which is the case only if the stored pair really changes.
  struct TCase {
    const char* Name;
    std::u16string StoredHost;
    int32_t StoredPort;
    bool Locked;
    std::u16string Host;
    int32_t Port;
    std::u16string WantHost;
    int32_t WantPort;
    bool Called;
  };
  // Host and port stand or fall together: if either half is missing, both are cleared. An
  // announcement of "" with port 5300 therefore stores "" and 0, and the handler runs because 5200
  // became 0.
  const TCase cases[] = {
      {"first announcement", u"", 0, false, u"b.example.org", 5200, u"b.example.org", 5200, true},
      {"same address", u"b.example.org", 5200, false, u"b.example.org", 5200, u"b.example.org",
       5200, false},
      {"new port", u"b.example.org", 5200, false, u"b.example.org", 5201, u"b.example.org", 5201,
       true},
      {"host compared exactly", u"b.example.org", 5200, false, u"B.example.org", 5200,
       u"B.example.org", 5200, true},
      {"port 0 clears both", u"b.example.org", 5200, false, u"c.example.org", 0, u"", 0, true},
      {"empty host clears both", u"b.example.org", 5200, false, u"", 5300, u"", 0, true},
      {"nothing to nothing", u"", 0, false, u"", 0, u"", 0, false},
      {"locked", u"b.example.org", 5200, true, u"c.example.org", 5300, u"b.example.org", 5200,
       false},
      {"locked, clearing", u"b.example.org", 5200, true, u"", 0, u"b.example.org", 5200, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TZUVServer server;
    server.SetHost(u"zuv.example.org");
    server.SetPort(5100);
    server.SetBackupAddress(c.StoredHost, c.StoredPort);
    server.SetBackupLock(c.Locked);
    std::vector<TCall> calls;
    // Installed after the starting address is stored, so that setup cannot add a call and the
    // count below belongs to SetBackupServer alone.
    server.SetOnBackupChange([&](const std::u16string& host, const std::u16string& backup_host,
                                 int32_t port, int32_t backup_port) {
      calls.push_back({host, backup_host, port, backup_port});
    });
    server.SetBackupServer(c.Host, c.Port);
    EXPECT_EQ(server.BackupHost(), c.WantHost);
    EXPECT_EQ(server.BackupPort(), c.WantPort);
    if (c.Called) {
      ASSERT_EQ(calls.size(), 1u);
      // The handler receives the main address along with the resulting backup pair, not the raw
      // announcement. For "port 0 clears both" it gets "" and 0 although c.example.org was
      // announced.
      EXPECT_EQ(calls[0], (TCall{u"zuv.example.org", c.WantHost, 5100, c.WantPort}));
    } else {
      EXPECT_TRUE(calls.empty());
    }
  }
}

TEST(ZuvServer, HandlerRunsWithoutTheEntryLock) {
  TZUVServer server;
  TZUVServerSnapshot seen;
  server.SetOnBackupChange([&](const std::u16string&, const std::u16string&, int32_t, int32_t) {
    // Would deadlock if the entry's lock were still held.
    seen = server.Snapshot();
    // Setting the lock from inside the handler leaves the address just stored in place and takes
    // effect from the next announcement.
    server.SetBackupLock(true);
  });
  server.SetBackupServer(u"b.example.org", 5200);
  EXPECT_EQ(seen.BackupHost, u"b.example.org");
  EXPECT_EQ(seen.BackupPort, 5200);
  EXPECT_TRUE(server.BackupLock());
  server.SetBackupServer(u"c.example.org", 5300);  // locked now
  EXPECT_EQ(server.BackupHost(), u"b.example.org");
}

TEST(ZuvServer, AnnouncementWithoutHandler) {
  TZUVServer server;
  server.SetBackupServer(u"b.example.org", 5200);
  EXPECT_EQ(server.BackupHost(), u"b.example.org");
}

// The key is 99999999999999999 minus the time written as the 17 digits yyyymmddhhmmsszzz, so a
// later time gives a smaller key and ascending order puts the newest first. For 2024-05-01 10:00
// that is 99999999999999999 - 20240501100000000 = 79759498899999999. Time 0 is 1899-12-30, whose
// key 81008769999999999 is larger than that of any later date.
TEST(ZuvServer, SortKeys) {
  struct TCase {
    TDateTime Time;
    const char* Key;
  };
  const TCase cases[] = {
      {At(2024, 5, 1, 10, 0, 0, 0), "79759498899999999"},
      {At(2024, 4, 30, 23, 59, 59, 999), "79759569764040000"},
      {0, "81008769999999999"},  // never used
  };
  for (const TCase& c : cases) {
    TFixedClock clock;
    *clock.Value = c.Time;
    TZUVServer server(clock.Fn());
    // The zero case skips MarkUsed, so its key comes from an untouched entry rather than from a
    // login at time 0.
    if (c.Time != 0) server.MarkUsed(u"TEST");
    EXPECT_EQ(server.SortKey(), c.Key);
  }
}

// MarkUsed must work on an entry that no list holds: it fills the Last* fields and the time, and
// there is nothing to re-sort.
TEST(ZuvServer, MarkUsedWithoutOwnerChangesOnlyTheEntry) {
  TFixedClock clock;
  *clock.Value = At(2024, 5, 1, 10, 0, 0, 0);
  TZUVServer server(clock.Fn());
  server.SetHost(u"zuv.example.org");
  server.SetPort(5100);
  server.SetBackupAddress(u"b.example.org", 5200);
  server.SetInfo(u"info 1");
  server.MarkUsed(u"TEST");
  TZUVServerSnapshot s = server.Snapshot();
  EXPECT_EQ(s.LastHost, u"zuv.example.org");
  EXPECT_EQ(s.LastPort, 5100);
  EXPECT_EQ(s.LastBackupHost, u"b.example.org");
  EXPECT_EQ(s.LastBackupPort, 5200);
  EXPECT_EQ(s.Network, u"TEST");
  EXPECT_EQ(s.LastNetwork, u"TEST");
  EXPECT_EQ(s.LastInfo, u"info 1");
  EXPECT_TRUE(s.Used);
  EXPECT_EQ(s.LastUse, *clock.Value);
  EXPECT_EQ(server.Owner(), nullptr);

  // The last-* fields follow the next login, not later changes.
  server.SetHost(u"other.example.org");
  server.SetBackupServer(u"", 0);
  s = server.Snapshot();
  EXPECT_EQ(s.LastHost, u"zuv.example.org");
  EXPECT_EQ(s.LastBackupHost, u"b.example.org");
  server.MarkUsed(u"NEXT");
  s = server.Snapshot();
  EXPECT_EQ(s.LastHost, u"other.example.org");
  EXPECT_EQ(s.LastBackupHost, u"");
  EXPECT_EQ(s.LastBackupPort, 0);
  EXPECT_EQ(s.Network, u"NEXT");
}

// Every entry gets a clock of its own, so one can be given a new time without touching the others.
// Host lookup ignores case, whereas a backup announcement that differs only in case counts as a
// change.
TEST(ZuvServerList, NewestFirstNeverUsedLast) {
  TZUVServerList list;
  TFixedClock ca, cb, cc, cd;
  TZUVServer* a = list.Add(std::make_unique<TZUVServer>(ca.Fn()));
  TZUVServer* b = list.Add(std::make_unique<TZUVServer>(cb.Fn()));
  TZUVServer* c = list.Add(std::make_unique<TZUVServer>(cc.Fn()));
  TZUVServer* d = list.Add(std::make_unique<TZUVServer>(cd.Fn()));
  a->SetHost(u"a.example.org");
  b->SetHost(u"b.example.org");
  c->SetHost(u"same.example.org");
  d->SetHost(u"same.example.org");
  EXPECT_EQ(a->Owner(), &list);
  ASSERT_EQ(list.Count(), 4);

  *cb.Value = At(2024, 4, 30, 23, 59, 59, 999);
  b->MarkUsed(u"TEST");
  // b was added second but is the only used entry so far, so its login alone must carry it past a,
  // c and d.
  EXPECT_EQ(list.IndexOf(b), 0);
  *ca.Value = At(2024, 5, 1, 10, 0, 0, 0);
  a->MarkUsed(u"TEST");

  // a (newest), b, then the two never-used ones with equal keys, both kept.
  EXPECT_EQ(list.Get(0), a);
  EXPECT_EQ(list.Get(1), b);
  EXPECT_EQ(list.IndexOf(a), 0);
  EXPECT_EQ(list.IndexOf(b), 1);
  EXPECT_EQ(list.Get(2)->SortKey(), list.Get(3)->SortKey());
  EXPECT_TRUE((list.Get(2) == c && list.Get(3) == d) || (list.Get(2) == d && list.Get(3) == c));

  // The name index was rebuilt with the hosts set after Add; duplicate
  // hosts are accepted.
  EXPECT_EQ(list.FindHost(u"A.EXAMPLE.ORG"), a);
  EXPECT_EQ(list.FindHost(u"b.example.org"), b);
  // With two entries of the same host either one may be returned, so callers must not count on
  // getting a particular one.
  TZUVServer* same = list.FindHost(u"same.example.org");
  EXPECT_TRUE(same == c || same == d);
  EXPECT_EQ(list.FindHost(u"none.example.org"), nullptr);

  // A later login of b puts it first.
  *cb.Value = At(2024, 5, 2, 0, 0, 0, 0);
  b->MarkUsed(u"TEST");
  EXPECT_EQ(list.Get(0), b);
  EXPECT_EQ(list.Get(1), a);
}

// Resort accepts only entries the list holds. For another one it throws and leaves the list as it
// was, which the checks after the catch confirm.
TEST(ZuvServerList, ResortOfAForeignEntryFails) {
  TZUVServerList list;
  TZUVServer* held = list.Add(std::make_unique<TZUVServer>());
  TZUVServer foreign;
  try {
    list.Resort(&foreign);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "server not found in list");
  }
  EXPECT_EQ(list.IndexOf(&foreign), -1);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Get(0), held);
}

TEST(ZuvServerList, GetOutOfRange) {
  TZUVServerList list;
  list.Add(std::make_unique<TZUVServer>());
  // With one entry only index 0 is valid; -1 and 1 are its nearest neighbours on both sides. The
  // message has to carry the rejected index.
  for (int32_t index : {-1, 1}) {
    try {
      list.Get(index);
      ADD_FAILURE() << "no exception for " << index;
    } catch (const EStringListError& e) {
      EXPECT_EQ(std::string(e.what()), "List index out of bounds (" + std::to_string(index) + ")");
    }
  }
}

// One thread announces backups and marks the entry used (which re-sorts its
// list); one reads snapshots and the link's version as the server checker
// does; one reads hosts, ports and proxy flags as the engine does; one adds
// entries to the list. Every snapshot must be one consistent copy, and the
// handler must see every change once, in order.
TEST(ZuvServerThreaded, WritersAndReadersAgree) {
  constexpr int kRounds = 2000;
  TZUVServerList list;
  auto clock_ticks = std::make_shared<std::atomic<int64_t>>(0);
  // Each reading moves this clock on by one second, 1/86400 of a day, so a later login gets a
  // later time however fast the loop runs. The counter is atomic, so the clock may be read from
  // different threads.
  TZUVServer* server = list.Add(std::make_unique<TZUVServer>(
      [clock_ticks] { return 45000.0 + static_cast<double>(++*clock_ticks) / 86400.0; }));
  server->SetHost(u"zuv.example.org");
  server->SetPort(5100);
  server->SetMainServerUseProxy(1);
  server->SetBackupServerUseProxy(2);
  TZUVLinkAttr attr;
  attr.SetServer(server);

  std::mutex calls_lock;
  std::vector<TCall> calls;
  server->SetOnBackupChange([&](const std::u16string& host, const std::u16string& backup_host,
                                int32_t port, int32_t backup_port) {
    std::lock_guard<std::mutex> guard(calls_lock);
    calls.push_back({host, backup_host, port, backup_port});
  });

  // The backup host always names its port: "h<port>".
  auto host_of = [](int32_t port) { return port == 0 ? std::u16string() : u"h" + IntToStrU(port); };
  // Done before the threads start, so the engine thread never meets an empty host or port 0. It
  // does not run the handler, although that is already installed: the final count allows for the
  // kRounds announcements only.
  server->SetBackupAddress(host_of(10000), 10000);
  std::atomic<bool> done{false};
  // The threads count mismatches here instead of asserting; the total is checked once they have
  // been joined.
  std::atomic<int> failures{0};

  std::thread announcer([&] {
    for (int i = 1; i <= kRounds; ++i) {
      const int32_t port = 10000 + i;
      server->SetBackupServer(host_of(port), port);
      server->SetBackupServer(host_of(port), port);  // no change, no call
      attr.SetVersion(2014000 + i);
      // Logins happen only in rounds divisible by 4. As 10000 is divisible by 4 too, a login can
      // record port 10004 or 10008 but never 10005, which is what the checker relies on. kRounds
      // is a multiple of 4, so the last round ends with a login.
      if (i % 4 == 0) {
        server->SetInfo(u"info");
        server->MarkUsed(u"TEST");
      }
    }
    done = true;
  });
  std::thread checker([&] {
    int32_t last_version = 0;
    while (!done) {
      const TZUVServerSnapshot s = server->Snapshot();
      // A snapshot taken halfway through a change would pair, say, "h10003" with port 10004 and
      // fail here.
      if (s.BackupHost != host_of(s.BackupPort)) ++failures;
      // Holds before the first login as well: the last port is then 0, for which host_of gives the
      // empty host.
      if (s.LastBackupHost != host_of(s.LastBackupPort)) ++failures;
      if (s.Used && s.LastBackupPort % 4 != 0) ++failures;
      const int32_t version = attr.Version();
      // The announcer only ever raises the version, so a reader may see the same value again but
      // not a smaller one.
      if (version < last_version) ++failures;
      last_version = version;
    }
  });
  std::thread engine([&] {
    while (!done) {
      if (server->Host() != u"zuv.example.org" || server->Port() != 5100) ++failures;
      if (server->MainServerUseProxy() != 1 || server->BackupServerUseProxy() != 2) ++failures;
      // Host and port are read by separate calls here, and an announcement may fall between them.
      // They are therefore checked one by one, for range and for not being empty, and not against
      // each other as in a snapshot.
      const int32_t port = server->BackupPort();
      if (port < 10000 || port > 10000 + kRounds) ++failures;
      if (server->BackupHost().empty()) ++failures;
      if (server->BackupLock()) ++failures;
    }
  });
  // Adds entries while the announcer's logins re-sort the same list. The new ones are never used,
  // so they must not displace the marked server from first place.
  std::thread adder([&] {
    for (int i = 0; i < 50 && !done; ++i) {
      TZUVServer* other = list.Add(std::make_unique<TZUVServer>());
      if (list.IndexOf(other) < 0) ++failures;
      // At least two: the server under test and the entry just added, since nothing is removed.
      if (list.Count() < 2) ++failures;
      // The result does not matter; the call runs a name lookup alongside the adds and re-sorts.
      list.FindHost(u"zuv.example.org");
    }
  });
  // After the joins no thread can touch calls any more, so it is read below without calls_lock.
  announcer.join();
  checker.join();
  engine.join();
  adder.join();

  EXPECT_EQ(failures.load(), 0);
  // Fatal on a mismatch, because the loop below indexes calls up to kRounds - 1.
  ASSERT_EQ(calls.size(), static_cast<size_t>(kRounds));
  for (int i = 1; i <= kRounds; ++i) {
    const int32_t port = 10000 + i;
    ASSERT_EQ(calls[static_cast<size_t>(i - 1)],
              (TCall{u"zuv.example.org", host_of(port), 5100, port}));
  }
  // The entry used last is the newest one: first in its list.
  EXPECT_EQ(list.Get(0), server);
  // The login of round 2000 came after that round's announcement, so the recorded port is 12000.
  EXPECT_EQ(server->Snapshot().LastBackupPort, 10000 + kRounds);
}

}  // namespace
