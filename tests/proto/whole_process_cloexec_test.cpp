// Every descriptor the program opens is close-on-exec, shown once for the
// whole process: with the listener listening, the protocol thread logged
// into the fake Zuv server, and an INI save, a state-file rewrite and the
// file mover each held inside an observer callback while their files are
// open, a child started from the process lists its descriptors and must
// hold only 0, 1 and 2.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/state/obx_zuv_cli_backup_file.h"
#include "foundation/files/obx_file_protect_rewrite.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/ini/obx_inifile_utf8.h"
#include "net/obx_snps_listen_thread.h"
#include "proto/obx_zuv_cli_proto.h"
#include "tests/net/listen_test_util.h"
#include "tests/proto/proto_rig.h"
#include "tests/support/fake_zuv/fake_zuv.h"
#include "tests/support/test_support.h"

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kBound(5000);

// Descriptors the process inherited from whoever started it (a build tool's
// job server, say) are not the program's: they are marked close-on-exec, so
// that only what the program itself opens is on trial.
void MarkInheritedDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(d);
}

// Runs the descriptor-listing program with its standard output on a pipe
// and returns what it printed.
std::string ChildDescriptors() {
  const std::string path = testsupport::TestBinDir() + "/open_descriptors_prog";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2";
    return std::string();
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << path;
  } else {
    for (;;) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) {
        ADD_FAILURE() << "child output timed out";
        break;
      }
      char buf[4096];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ::close(out[0]);
  return text;
}

// An observer that holds its caller inside the first callback that `at`
// accepts, until Release: the caller's files stay open meanwhile.
class Gate : public TFileObserver {
 public:
  explicit Gate(std::function<bool(const std::string& what, const std::string& name)> at)
      : at_(std::move(at)) {}
  bool WaitHeld() {
    std::unique_lock<std::mutex> hold(m_);
    return cv_.wait_for(hold, kBound, [&] { return held_; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> hold(m_);
      released_ = true;
    }
    cv_.notify_all();
  }
  void Writing(const std::string& n, int64_t) override { Stop("write", n); }
  void ChangingMode(const std::string& n, mode_t) override { Stop("mode", n); }

 private:
  void Stop(const std::string& what, const std::string& name) {
    std::unique_lock<std::mutex> hold(m_);
    if (held_ || !at_(what, name)) return;
    held_ = true;
    cv_.notify_all();
    // Bounded: a test that fails before releasing still ends.
    cv_.wait_for(hold, milliseconds(30000), [&] { return released_; });
  }
  std::function<bool(const std::string&, const std::string&)> at_;
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

TEST(CloseOnExecThreaded, ChildStartedMidWorkInheritsOnlyTheStandardDescriptors) {
  MarkInheritedDescriptors();
  testsupport::TempDir dir;

  // The listener, listening.
  TSynapseListenerThread listener(0);
  listener.AddBinding("test", "127.0.0.1", listentest::FreePort(), false, false, nullptr);
  listener.Start();
  listener.StartListening();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return listener.Listening(); }, kBound));

  // The protocol thread, logged in: its connection and waiters are open.
  fakezuv::FakeZuvServer server;
  fakezuv::LoginResponder responder;
  fakezuv::LoginAnswer answer;
  answer.second = "<SV>2014004</SV><AL>OK</AL><SEF>0</SEF><ID>17</ID><NT>TEST</NT>";
  responder.SetAnswer(answer);
  responder.Attach(server);
  prototest::ProtoRig rig(
      "[Auth]\nCallsign = N0CALL\nOperatorName = Joe\nEMailAddress = joe@example.org\n"
      "Password = secret\nCity = Springfield\nCountry = US\nCharsetName = UTF-8\n"
      "[Server]\nServerAddress = 127.0.0.1\nServerPort = " +
      std::to_string(server.Port()) + "\nNetwork = TEST\n[Internet]\nActivityTimeout = 30\n");
  rig.LoginInfo->SetPasswordInUse(rig.Setup.Auth.Password, u"127.0.0.1", server.Port());
  TZUVProtocol& proto = rig.Make();
  proto.SetConnectTarget(u"127.0.0.1", server.Port(), u"TEST", kZuvProxyModeDirect);
  proto.Start();
  proto.Connect();
  ASSERT_TRUE(responder.WaitStage(0, fakezuv::LoginStage::Done, kBound));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return proto.IsLoggedIn(); }, kBound));

  // An INI save held while it writes its new file.
  const std::string ini_path = dir.File("zuv.ini");
  testsupport::WriteFile(ini_path, "[a]\nk=1\n");
  Gate ini_gate([](const std::string& what, const std::string&) { return what == "write"; });
  std::thread ini_thread([&] {
    TIniFileUTF8 ini(ini_path, true);
    ini.SetObserver(&ini_gate);
    ini.WriteString(u"a", u"k", u"2");
    ini.Save();
  });

  // A state-file rewrite held while it writes its new copy.
  TZUVSystemParameters sys;
  sys.WriteDir = Utf8ToUnicodeIconv(dir.path());
  Gate state_gate([](const std::string& what, const std::string&) { return what == "write"; });
  std::thread state_thread(
      [&] { SaveBackupServers(sys, u"main.test", u"backup.test", 10024, 10025, &state_gate); });

  // The mover held while the new file it puts in place is open.
  const std::string moved = dir.File("moved.dat");
  Gate mover_gate([](const std::string& what, const std::string&) { return what == "mode"; });
  std::thread mover_thread([&] {
    TFileRewriteProtector protector(moved, dir.path(), &mover_gate);
    testsupport::WriteFile(protector.WritePath(), "new content\n");
    protector.Commit();
  });

  const bool all_held = ini_gate.WaitHeld() && state_gate.WaitHeld() && mover_gate.WaitHeld();
  std::string listed;
  if (all_held) listed = ChildDescriptors();
  ini_gate.Release();
  state_gate.Release();
  mover_gate.Release();
  ini_thread.join();
  state_thread.join();
  mover_thread.join();
  ASSERT_TRUE(all_held);

  std::vector<std::string> extra;
  size_t standard = 0;
  size_t at = 0;
  while (at < listed.size()) {
    const size_t end = listed.find('\n', at);
    const std::string line = listed.substr(at, end - at);
    at = end == std::string::npos ? listed.size() : end + 1;
    if (line.empty()) continue;
    const int fd = std::atoi(line.c_str());
    if (fd <= 2) {
      ++standard;
    } else {
      extra.push_back(line);
    }
  }
  EXPECT_TRUE(extra.empty()) << "inherited by the child:\n" << listed;
  EXPECT_GE(standard, 1u) << listed;  // its standard output, at least

  // The held operations went on to the end.
  EXPECT_EQ(testsupport::ReadFile(ini_path), "[a]\nk=2\n");
  EXPECT_EQ(testsupport::ReadFile(moved), "new content\n");
  std::u16string host;
  int32_t port = 0;
  EXPECT_TRUE(LoadBackupServers(sys, u"main.test", 10024, host, port));
  EXPECT_EQ(host, u"backup.test");

  listener.Terminate();
  listener.WaitFor();
}

}  // namespace
