/*
 * Checks three groups of helpers: IPv4 and IPv6 text against address bytes, the making of uniquely
 * named temporary directories, and the UTC offset of a time zone. The address tests compare
 * against written-out bytes and then convert back, so that both directions must agree. The
 * directory tests work inside a TempDir and use an observer, called just before each creation, to
 * put an obstacle under the chosen name. The offset tests start a helper program for each
 * question, since each case needs its own TZ setting, and compare the text it prints.
 */
#include "foundation/system/obx_ipaddr_tmp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/files/obx_fileutils.h"
#include "tests/support/test_support.h"

using testsupport::TempDir;

namespace {

// ---- IPv4

TEST(IPv4Text, Recognised) {
  for (const char* good :
       {"10.0.0.1", "0.0.0.0", "255.255.255.255", " 10 . 0 .0. 1 ", "010.0.0.1"}) {
    EXPECT_TRUE(IsIPv4Text(good)) << good;
  }
  // Four parts are required, each made of digits and at most 255. A sign is refused even where the
  // value would fit, as in "+1", and "99999999999" stands for numbers too wide for 32 bits.
  for (const char* bad : {"10.0.0", "10.0.0.1.5", "10.0.0.256", "10.0.0.+1", "10..0.1", "", "...",
                          "10.0.0.1.", ".10.0.0.1", "a.b.c.d", "10.0.0.-1", "10.0.0.99999999999"}) {
    EXPECT_FALSE(IsIPv4Text(bad)) << bad;
  }
}

// The length 4 is given to each expected string because the bytes hold zeros; built from the
// literal alone, "\x0A\x00\x00\x01" would end after its first byte. In the mixed case 256 is 0x100
// and leaves 0, x gives 0, -1 leaves 0xFF and +7 gives 7, though IsIPv4Text refuses signs. Callers
// that need a real address have to ask IsIPv4Text first.
TEST(IPv4Text, ToBytesChecksNothing) {
  EXPECT_EQ(IPv4TextToBytes("10.0.0.1"), std::string("\x0A\x00\x00\x01", 4));
  EXPECT_EQ(IPv4TextToBytes("192.168.1.254"), std::string("\xC0\xA8\x01\xFE", 4));
  // Low 8 bits of each number; not a number gives 0; missing parts give 0.
  EXPECT_EQ(IPv4TextToBytes("256.x.-1.+7"), std::string("\x00\x00\xFF\x07", 4));
  EXPECT_EQ(IPv4TextToBytes("1.2"), std::string("\x01\x02\x00\x00", 4));
  EXPECT_EQ(IPv4TextToBytes(""), std::string(4, '\0'));
}

// ---- IPv6

struct V6Case {
  std::string text;
  bool valid;
  // Values are in host order and leave out the zone after '%'. The list stays empty for text that
  // must be refused.
  std::vector<uint16_t> groups;  // expected groups when valid
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of V6Case.
// Without it a failure would show the raw bytes of the struct instead of the address.
void PrintTo(const V6Case& c, std::ostream* os) {
  *os << "[" << c.text << "]";
}

class IPv6Text : public ::testing::TestWithParam<V6Case> {};

// One case runs through both recognisers and the converter, which must give the same verdict.
TEST_P(IPv6Text, RecognisedAndConverted) {
  const V6Case& c = GetParam();
  EXPECT_EQ(IsIPv6Text(c.text), c.valid) << c.text;
  EXPECT_EQ(IsIPv6TextP(c.text.c_str()), c.valid) << c.text;
  uint8_t bytes[16];
  // The fill makes the zero check below meaningful: a converter that refused the text without
  // touching the buffer would leave 0xAA behind.
  std::memset(bytes, 0xAA, sizeof bytes);
  EXPECT_EQ(IPv6TextToBytes(c.text, bytes), c.valid) << c.text;
  if (!c.valid) {
    for (uint8_t b : bytes) EXPECT_EQ(b, 0) << c.text;
    return;
  }
  // Has to stop the test on a mismatch, because the loop below indexes eight groups.
  ASSERT_EQ(c.groups.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    // Bytes are in network order, high byte first: group 0x2001 gives 0x20 at 2*i and 0x01 at
    // 2*i+1.
    EXPECT_EQ(bytes[2 * i], c.groups[static_cast<size_t>(i)] >> 8) << c.text << " group " << i;
    EXPECT_EQ(bytes[2 * i + 1], c.groups[static_cast<size_t>(i)] & 0xFF)
        << c.text << " group " << i;
  }
  // The expanded text has eight groups and converts to the same bytes.
  const std::string expanded = ExpandIPv6Text(c.text);
  uint8_t again[16];
  ASSERT_TRUE(IPv6TextToBytes(expanded, again)) << expanded;
  EXPECT_EQ(std::memcmp(bytes, again, 16), 0) << expanded;
  // The zone is cut off before colons are counted. Without a '%' find returns npos and substr
  // keeps the whole text.
  const std::string addr = expanded.substr(0, expanded.find('%'));
  // Seven colons with no "::" among them mean eight written groups.
  EXPECT_EQ(std::count(addr.begin(), addr.end(), ':'), 7) << expanded;
  EXPECT_EQ(addr.find("::"), std::string::npos) << expanded;
}

// A group is limited by value, not by digit count: "0000ffff" passes and "10000" does not. The
// zone is read as a hexadecimal number under the same limit, so "%ff" passes while "%eth0", an
// empty zone and "%10000" fail. Dotted IPv4 tails are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, IPv6Text,
    ::testing::Values(V6Case{"::", true, {0, 0, 0, 0, 0, 0, 0, 0}},
                      V6Case{"::1", true, {0, 0, 0, 0, 0, 0, 0, 1}},
                      V6Case{"fe80::1%2", true, {0xfe80, 0, 0, 0, 0, 0, 0, 1}},
                      V6Case{"2001:db8:0:0:0:0:0:1", true, {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}},
                      V6Case{"fe80::", true, {0xfe80, 0, 0, 0, 0, 0, 0, 0}},
                      V6Case{"FE80::ABCD:1", true, {0xfe80, 0, 0, 0, 0, 0, 0xabcd, 1}},
                      V6Case{"1:2:3:4:5:6:7::", true, {1, 2, 3, 4, 5, 6, 7, 0}},
                      V6Case{"::2:3:4:5:6:7:8", true, {0, 2, 3, 4, 5, 6, 7, 8}},
                      V6Case{"1:2:3::5:6:7:8", true, {1, 2, 3, 0, 5, 6, 7, 8}},
                      V6Case{" 2001 :db8::1 ", true, {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}},
                      V6Case{"0000ffff::", true, {0xffff, 0, 0, 0, 0, 0, 0, 0}},
                      V6Case{"fe80::%ff", true, {0xfe80, 0, 0, 0, 0, 0, 0, 0}},
                      V6Case{"fe80::1%eth0", false, {}}, V6Case{"1:2:3:4:5:6:7:8:9", false, {}},
                      V6Case{"1::2::3", false, {}}, V6Case{"abcd", false, {}},
                      V6Case{"::ffff:1.2.3.4", false, {}}, V6Case{"", false, {}},
                      V6Case{":", false, {}}, V6Case{":::", false, {}},
                      V6Case{"1:2", false, {}},  // too few groups without "::"
                      V6Case{"1:2:3:4:5:6:7", false, {}}, V6Case{":1:2:3:4:5:6:7:8", false, {}},
                      V6Case{"1:2:3:4:5:6:7:8:", false, {}},
                      V6Case{"1:2:3:4::5:6:7:8", false, {}},  // "::" must stand for a group
                      V6Case{"::1::", false, {}}, V6Case{"1:10000::", false, {}},
                      V6Case{"1: :2", false, {}}, V6Case{"g::1", false, {}},
                      V6Case{"fe80::1%", false, {}}, V6Case{"fe80::1%10000", false, {}}));

// Only "::" is replaced, by as many "0" groups as are missing: "fe80::00A1%2" has two groups, so
// six zeros go in. Letter case, leading zeros and the zone remain. The last text already has eight
// groups, leaving nothing for "::" to stand for, and comes back as it was.
TEST(IPv6Text, ExpandKeepsGroupsAsWritten) {
  EXPECT_EQ(ExpandIPv6Text("::1"), "0:0:0:0:0:0:0:1");
  EXPECT_EQ(ExpandIPv6Text("::"), "0:0:0:0:0:0:0:0");
  EXPECT_EQ(ExpandIPv6Text("fe80::"), "fe80:0:0:0:0:0:0:0");
  EXPECT_EQ(ExpandIPv6Text("fe80::00A1%2"), "fe80:0:0:0:0:0:0:00A1%2");
  EXPECT_EQ(ExpandIPv6Text("1:2:3:4:5:6:7::"), "1:2:3:4:5:6:7:0");
  EXPECT_EQ(ExpandIPv6Text("1:2:3:4:5:6:7:8"), "1:2:3:4:5:6:7:8");  // nothing to expand
  EXPECT_EQ(ExpandIPv6Text("1:2:3:4::5:6:7:8"), "1:2:3:4::5:6:7:8");
}

TEST(IPv6Text, NullPointerIsNoAddress) {
  EXPECT_FALSE(IsIPv6TextP(nullptr));
}

// Of two equally long runs the first is shortened: 2001:db8:0:0:1:0:0:1 becomes
// "2001:db8::1:0:0:1". A longer run wins wherever it stands, so 1:0:0:2:0:0:0:3 becomes
// "1:0:0:2::3". Digits come out in lower case without leading zeros.
TEST(IPv6Bytes, ToTextCompressesTheLongestZeroRun) {
  struct Case {
    std::vector<uint16_t> groups;
    std::string text;
  };
  const Case cases[] = {
      {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8::1:1:1:1:1"},  // a single zero group too
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{1, 2, 3, 4, 5, 6, 7, 8}, "1:2:3:4:5:6:7:8"},
      {{1, 0, 0, 2, 0, 0, 0, 3}, "1:0:0:2::3"},
      {{0xFE80, 0, 0, 0, 0x0ABC, 0xDEF0, 0x00F0, 0x000F}, "fe80::abc:def0:f0:f"},
  };
  for (const Case& c : cases) {
    uint8_t bytes[16];
    for (int i = 0; i < 8; ++i) {
      bytes[2 * i] = static_cast<uint8_t>(c.groups[static_cast<size_t>(i)] >> 8);
      // The cast keeps the low 8 bits, here the second byte of the group.
      bytes[2 * i + 1] = static_cast<uint8_t>(c.groups[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(IPv6BytesToText(bytes), c.text);
    // Widening char by char is enough to build the expected UTF-16 text, as address text is pure
    // ASCII.
    EXPECT_EQ(IPv6BytesToTextU(bytes), std::u16string(c.text.begin(), c.text.end()));
    uint8_t back[16];
    ASSERT_TRUE(IPv6TextToBytes(c.text, back)) << c.text;
    EXPECT_EQ(std::memcmp(bytes, back, 16), 0) << c.text;
  }
}

// The result holds the address alone; the port set here must not show up in it.
TEST(SockAddr, AddressBytesByFamily) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(10022);
  ASSERT_EQ(inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr), 1);
  EXPECT_EQ(SockAddrToAddrBytes(false, reinterpret_cast<sockaddr*>(&v4), sizeof v4),
            std::string("\x0A\x01\x02\x03", 4));

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::7", &v6.sin6_addr), 1);
  const std::string b6 = SockAddrToAddrBytes(false, reinterpret_cast<sockaddr*>(&v6), sizeof v6);
  EXPECT_EQ(b6, std::string(reinterpret_cast<const char*>(&v6.sin6_addr), 16));

  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:192.0.2.9", &v6.sin6_addr), 1);
  EXPECT_EQ(SockAddrToAddrBytes(false, reinterpret_cast<sockaddr*>(&v6), sizeof v6),
            std::string("\xC0\x00\x02\x09", 4));
  // The same mapped address as above: with false it shrinks to the 4 IPv4 bytes, with true it
  // keeps all 16.
  EXPECT_EQ(SockAddrToAddrBytes(true, reinterpret_cast<sockaddr*>(&v6), sizeof v6).size(), 16u);

  sockaddr_storage other{};
  other.ss_family = AF_UNIX;
  EXPECT_EQ(SockAddrToAddrBytes(false, reinterpret_cast<sockaddr*>(&other), sizeof other), "");
  // A length too short for the family reads nothing past it.
  EXPECT_EQ(SockAddrToAddrBytes(false, reinterpret_cast<sockaddr*>(&v6), 20), "");
  // In sockaddr_in the address takes bytes 4 to 7, so 6 bytes would cut it in half; in
  // sockaddr_in6 it takes bytes 8 to 23, which 20 bytes do not cover.
  EXPECT_EQ(SockAddrToAddrBytes(false, reinterpret_cast<sockaddr*>(&v4), 6), "");
  EXPECT_EQ(SockAddrToAddrBytes(false, nullptr, 16), "");
}

// ---- Temporary directories

mode_t CurrentUmask() {
  // The mask can be read only by setting it, hence the second call that puts it back. It belongs
  // to the whole process, so a file made by another thread in between would get its mode unmasked.
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Counts the tries and lets a test act between the choice of a name and the mkdir for it. The hook
// receives the full path.
class CountingObserver : public TFileObserver {
 public:
  int made = 0;
  std::function<void(const std::string&)> hook;
  void CreatingDir(const std::string& name) override {
    ++made;
    if (hook) hook(name);
  }
};

// A name is a dot, the prefix without its leading dots, '$' and ten more characters: "..y" gives
// ".y$" plus ten. The counter goes up by one for the single try needed, from 41 to 42.
TEST(UniqueTempDir, NamesByPrefix) {
  TempDir dir;
  struct Case {
    std::string prefix, start;
  };
  const Case cases[] = {
      {"tmp", ".tmp$"}, {"", ".TMP$"}, {".x", ".x$"}, {"..y", ".y$"}, {"CCD", ".CCD$"}};
  for (const Case& c : cases) {
    uint32_t counter = 41;
    std::string name;
    ASSERT_EQ(MakeUniqueTempDir(dir.path(), c.prefix, counter, name), 0) << c.prefix;
    EXPECT_EQ(counter, 42u);
    EXPECT_EQ(name.substr(0, c.start.size()), c.start);
    EXPECT_EQ(name.size(), c.start.size() + 10) << name;
    struct stat st;
    ASSERT_EQ(::lstat(dir.File(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // mkdir takes the umask off the requested mode, so the expected value must do the same; with
    // umask 022, 0750 stays 0750, with 077 it becomes 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700 & ~CurrentUmask());
  }
  uint32_t counter = 0;
  std::string name;
  ASSERT_EQ(MakeUniqueTempDir(dir.path(), "m", counter, name, nullptr, 0750), 0);
  struct stat st;
  ASSERT_EQ(::lstat(dir.File(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750 & ~CurrentUmask());
}

// A file or a link planted under the name about to be made is not
// followed; the next name is tried.
TEST(UniqueTempDir, PlantedEntryMakesTheNextTry) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("target").c_str(), 0700), 0);
  for (bool as_link : {false, true}) {
    CountingObserver obs;
    std::string planted;
    obs.hook = [&](const std::string& path) {
      // Only the first try is obstructed. The second call returns here, so the second name is free
      // and creation succeeds.
      if (!planted.empty()) return;
      planted = path;
      if (as_link) {
        ASSERT_EQ(::symlink(dir.File("target").c_str(), path.c_str()), 0);
      } else {
        testsupport::WriteFile(path, "planted");
      }
    };
    uint32_t counter = 0;
    std::string name;
    ASSERT_EQ(MakeUniqueTempDir(dir.path(), "tmp", counter, name, &obs), 0);
    // Each try uses up one counter value, the failed one included.
    EXPECT_EQ(counter, 2u);
    EXPECT_EQ(obs.made, 2);
    EXPECT_NE(dir.File(name), planted);
    struct stat st;
    // lstat looks at the entry itself; stat would follow the link and report the target.
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), as_link);
    // rmdir succeeds only on an empty directory, which shows that nothing was made through the
    // link. The target is then created again for the next round.
    EXPECT_EQ(::rmdir(dir.File("target").c_str()), 0);  // still empty
    ASSERT_EQ(::mkdir(dir.File("target").c_str(), 0700), 0);
  }
}

// The hook occupies every name, so the search gives up after 128 tries: the counter runs from 10
// to 138 and the caller's name is not written. The raising form reports this with a plain
// Exception; its handler stands second, so that an EFileException is caught first and fails the
// test.
TEST(UniqueTempDir, AlwaysTakenGivesSixteenOrRaises) {
  TempDir dir;
  CountingObserver obs;
  obs.hook = [](const std::string& path) { testsupport::WriteFile(path, ""); };
  uint32_t counter = 10;
  std::string name = "unchanged";
  EXPECT_EQ(MakeUniqueTempDir(dir.path(), "tmp", counter, name, &obs), 16);
  EXPECT_EQ(counter, 138u);
  EXPECT_EQ(obs.made, 128);
  EXPECT_EQ(name, "unchanged");
  try {
    MakeUniqueTempDirRaise(dir.path(), "tmp", counter, name, &obs);
    FAIL();
  } catch (const EFileException&) {
    FAIL() << "not a file exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(),
              "Unable create temporary subdirectory at directory \"" + dir.path() + "\"");
  }
}

// Only a name already taken leads to another try. A missing parent directory would fail under
// every name, so ENOENT comes back after one try with the counter at 1.
TEST(UniqueTempDir, OtherErrorsEndAtOnce) {
  TempDir dir;
  uint32_t counter = 0;
  std::string name;
  EXPECT_EQ(MakeUniqueTempDir(dir.File("missing"), "tmp", counter, name), ENOENT);
  EXPECT_EQ(counter, 1u);
  EXPECT_EQ(MakeUniqueTempDir("", "tmp", counter, name), ENOENT);
  try {
    MakeUniqueTempDirRaise(dir.File("missing"), "tmp", counter, name);
    FAIL();
  } catch (const EFileException& e) {
    // Compares only up to the '$', because the ten characters after it differ from run to run. The
    // 2 in brackets is ENOENT.
    const std::string start = "error [2] of creating directory \"" + dir.File("missing") + "/.tmp$";
    EXPECT_EQ(e.Message().substr(0, start.size()), start);
  }
}

// The work name and a dot go in front of the file name, after the last slash, so the result stays
// in the same directory.
TEST(UniqueAsideName, DirectoryWorkNameAndName) {
  EXPECT_EQ(UniqueAsideName("/etc/zuv/a.cfg", ".tmp$0123456789"), "/etc/zuv/.tmp$0123456789.a.cfg");
  EXPECT_EQ(UniqueAsideName("a.cfg", "W"), "W.a.cfg");
  EXPECT_EQ(UniqueAsideName("/a.cfg", "W"), "/W.a.cfg");
}

// ---- UTC offset, in child processes with their own TZ

std::string RunProg(const std::vector<std::string>& args, const std::string& tz) {
  // Runs the helper program with TZ as its whole environment and returns what it prints, without
  // the final newline. Failures come back as words that match no expected number, so the caller's
  // comparison fails and shows them.
  std::vector<std::string> argv = {testsupport::TestBinDir() + "/obx_fileutils_prog"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> av;
  // These pointers lead into the strings of argv, which must not change from here until the exec.
  for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  const std::string tz_env = "TZ=" + tz;
  char* ev[] = {const_cast<char*>(tz_env.c_str()), nullptr};
  int fds[2];
  // Both pipe ends close on exec, while the copy dup2 makes on standard output does not inherit
  // that flag and stays open in the new program.
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(fds[1], STDOUT_FILENO) < 0) ::_exit(121);
    ::execve(av[0], av.data(), ev);
    ::_exit(122);
  }
  ::close(fds[1]);
  // read reports the end only when every write end is closed, which is why the parent closes its
  // own first. Reading comes before waitpid, since a child blocked on a full pipe would never
  // exit.
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Also covers the exit codes 121 and 122 the child uses when dup2 or execve fails.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Noon UTC on the given day. timegm ignores the TZ of the test process, where mktime would apply
// it.
time_t Utc(int year, int month, int day) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  return ::timegm(&tm);
}

// The bias is UTC minus local time in seconds, so zones east of Greenwich are negative: Tokyo,
// nine hours ahead, gives -9 * 3600 = -32400, and New York in summer, four behind, gives 14400.
TEST(TimeZoneBias, AtGivenInstants) {
  if (::access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0) GTEST_SKIP() << "no tzdata";
  struct Case {
    std::string tz;
    time_t at;
    std::string bias;
  };
  const Case cases[] = {
      {"Asia/Tokyo", Utc(2024, 7, 1), "-32400"},
      {"Asia/Tokyo", Utc(2024, 1, 15), "-32400"},
      {"Europe/Berlin", Utc(2024, 1, 15), "-3600"},
      {"Europe/Berlin", Utc(2024, 7, 1), "-7200"},  // summer time counts
      {"America/New_York", Utc(2024, 7, 1), "14400"},
      {"America/New_York", Utc(2024, 1, 15), "18000"},
      {"UTC", Utc(2024, 7, 1), "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunProg({"tzbias", std::to_string(static_cast<long long>(c.at))}, c.tz), c.bias)
        << c.tz;
  }
  // Tokyo keeps no summer time, so the answer for the present moment does not depend on the date
  // of the run.
  EXPECT_EQ(RunProg({"tzbiasnow"}, "Asia/Tokyo"), "-32400");
}

}  // namespace
