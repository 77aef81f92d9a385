// The command thread's test rig: a stand-in engine behind TZUVCommandHost
// that records every call and lets the test answer when it likes, the real
// listener on two loopback ports handing every accepted socket straight to
// the thread (so the thread's own refusals are what a second client sees),
// and a raw loopback client.
//
//   cmdtest::Rig rig;                       // thread, listener, stand-in
//   cmdtest::Client c = rig.Command();      // connected and served
//   c.Send("00C:00\r\n");
//   ASSERT_TRUE(rig.host.WaitFor("List(1)"));
//   rig.thread->PostRecord(cmdtest::AnswerText(1, "+0\r\n"));
//   EXPECT_EQ(c.ReadExact(4), "+0\r\n");
//
// Promises: every wait is bounded; the stand-in is thread-safe; the rig
// stops the listener before the thread and the thread before the stand-in.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/channel/obx_zuv_cli_cmd_thread.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "net/obx_snps_listen_thread.h"
#include "tests/net/listen_test_util.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/test_support.h"

namespace cmdtest {

inline std::string U8(const std::u16string& s) {
  return UnicodeToUtf8Iconv(s);
}

// The stand-in engine: each call becomes one text in calls ("List(3)",
// "Mute(3|1|AB|600)", "Abort(STOP COMMAND)", ...); log lines and errors go
// to their own lists.
class StandInHost : public TZUVCommandHost {
 public:
  std::atomic<bool> log_commands{false};
  int64_t uptime = 3723;
  int32_t pid = 4242;

  void ChannelList(int32_t no) override { Add("List", no, ""); }
  void ChannelMute(int32_t no, bool on, const std::u16string& id, int32_t time) override {
    Add("Mute", no, B(on) + "|" + U8(id) + "|" + std::to_string(time));
  }
  void ChannelBlock(int32_t no, bool on, const std::u16string& id, int32_t time) override {
    Add("Block", no, B(on) + "|" + U8(id) + "|" + std::to_string(time));
  }
  void ChannelAdmin(int32_t no, bool add, const std::u16string& id) override {
    Add("Admin", no, B(add) + "|" + U8(id));
  }
  void ChannelRight(int32_t no, bool add, const std::u16string& email) override {
    Add("Right", no, B(add) + "|" + U8(email));
  }
  void ChannelRightMark(int32_t no, bool mark, const std::u16string& email) override {
    Add("RightMark", no, B(mark) + "|" + U8(email));
  }
  void ChannelSetNotice(int32_t no, const std::u16string& text) override {
    Add("Notice", no, U8(text));
  }
  void ChannelConn(int32_t no, int32_t param) override {
    Add("Conn", no, std::to_string(param));
  }
  void ChannelTalk(int32_t no, int32_t param) override {
    Add("Talk", no, std::to_string(param));
  }
  void ChannelMoveClient(int32_t no, const std::u16string& id, const std::u16string& network,
                         int32_t time) override {
    Add("Move", no, U8(id) + "|" + U8(network) + "|" + std::to_string(time));
  }
  void ChannelSendMessage(int32_t no, const std::u16string& to,
                          const std::u16string& text) override {
    Add("Message", no, U8(to) + "|" + U8(text));
  }
  void ChannelRadioControl(int32_t no, int32_t sub) override {
    Add("Radio", no, std::to_string(sub));
  }
  void ChannelGetNetworkName(int32_t no) override { Add("Network", no, ""); }
  void ChannelGetNetworks(int32_t no) override { Add("Networks", no, ""); }
  void ChannelWorkStatus(int32_t no) override { Add("WorkStatus", no, ""); }
  void ChannelGetFreeBuffers(int32_t no) override { Add("Buffers", no, ""); }
  void ChannelLogText(int32_t no, const std::u16string& text) override {
    Add("LogText", no, U8(text));
  }
  void ChannelDisconnect(int32_t no) override { Add("Disconnect", no, ""); }
  void ChannelCarrier(int32_t no, bool on) override { Add("Carrier", no, B(on)); }
  void PostReopenLog() override { AddText("ReopenLog()"); }
  void PostWork(bool on) override { AddText("Work(" + B(on) + ")"); }
  void Abort(const std::u16string& reason) override { AddText("Abort(" + U8(reason) + ")"); }
  void PostChannelLog(const std::u16string& text) override {
    std::lock_guard<std::mutex> hold(lock_);
    logs_.push_back(U8(text));
    cv_.notify_all();
  }
  void PostCommandThreadError(const std::u16string& text) override {
    std::lock_guard<std::mutex> hold(lock_);
    errors_.push_back(U8(text));
    cv_.notify_all();
  }
  void PostCommandThreadStopped() override {
    std::lock_guard<std::mutex> hold(lock_);
    ++stopped_;
    cv_.notify_all();
  }
  bool LogChannelCommands() const override { return log_commands.load(); }
  int64_t UptimeSeconds() const override { return uptime; }
  int32_t ProcessId() const override { return pid; }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  std::vector<std::string> Logs() const {
    std::lock_guard<std::mutex> hold(lock_);
    return logs_;
  }
  std::vector<std::string> Errors() const {
    std::lock_guard<std::mutex> hold(lock_);
    return errors_;
  }
  int Stopped() const {
    std::lock_guard<std::mutex> hold(lock_);
    return stopped_;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.clear();
    logs_.clear();
    errors_.clear();
  }
  // Until a call equal to text was recorded.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> hold(lock_);
    return cv_.wait_for(hold, bound, [&] {
      for (const std::string& c : calls_) {
        if (c == text) return true;
      }
      return false;
    });
  }
  bool WaitForError(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> hold(lock_);
    return cv_.wait_for(hold, bound, [&] { return !errors_.empty(); });
  }

 private:
  static std::string B(bool v) { return v ? "1" : "0"; }
  void Add(const char* name, int32_t no, const std::string& args) {
    AddText(std::string(name) + "(" + std::to_string(no) + (args.empty() ? "" : "|" + args) +
            ")");
  }
  void AddText(std::string text) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(std::move(text));
    cv_.notify_all();
  }

  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<std::string> logs_;
  std::vector<std::string> errors_;
  int stopped_ = 0;
};

// What a read to the end gave.
struct TReadEnd {
  std::string data;
  bool closed = false;  // the peer closed (false: the bound passed first)
  std::chrono::milliseconds elapsed{0};
};

// A raw client socket on the loopback; closed with the object.
class Client {
 public:
  Client() = default;
  explicit Client(int fd) : fd_(fd) {}
  Client(Client&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Client& operator=(Client&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~Client() { Close(); }

  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(const std::string& bytes) { return testsupport::WriteAllFd(fd_, bytes); }
  std::string ReadExact(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return testsupport::ReadExactFd(fd_, n, bound);
  }
  // Reads until the peer closes or the bound passes.
  TReadEnd ReadToEnd(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    TReadEnd r;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + bound;
    char buf[65536];
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      pollfd p{fd_, POLLIN, 0};
      const int left =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                               .count()) +
          1;
      if (::poll(&p, 1, left) != 1) continue;
      const ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (got == 0) {
        r.closed = true;
        break;
      }
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        r.closed = true;  // a reset ends the stream too
        break;
      }
      r.data.append(buf, static_cast<size_t>(got));
    }
    r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return r;
  }

 private:
  int fd_ = -1;
};

inline std::unique_ptr<TZUVCLIManagerQueueRecord> AnswerText(int32_t no, std::string text) {
  auto r = std::make_unique<TZUVCLIManagerQueueRecord>();
  r->Code = kCmdThreadAnswerText;
  r->RequestNo = no;
  r->AnswerText = std::move(text);
  return r;
}

// The thread with its listener and stand-in engine. The accept handlers
// number the command connections from 1, as the engine does, and hand every
// socket on. amplitude_send_buffer, when above 0, becomes the SO_SNDBUF of
// each accepted amplitude socket (a client that does not read fills it soon).
class Rig {
 public:
  explicit Rig(TZUVCommandParams settings = TZUVCommandParams(), int amplitude_send_buffer = 0)
      : amplitude_send_buffer_(amplitude_send_buffer) {
    command_port = listentest::FreePort();
    amplitude_port = listentest::FreePort();
    thread = std::make_unique<TZUVCLICommandThread>(host, settings);
    listener = std::make_unique<TSynapseListenerThread>(0);
    listener->Backlog = 5;
    listener->OnListeningStarted = [this](TSynapseListenerThread&) { listening = true; };
    listener->AddLoopbackBindings("Command", command_port, ipver_46, [this](int fd, const TAcceptInfo&) {
      auto r = std::make_unique<TZUVCLIManagerQueueRecord>();
      r->Code = kCmdThreadCommandSocket;
      r->Handle = fd;
      r->RequestNo = ++counter;
      thread->PostRecord(std::move(r));
    });
    listener->AddLoopbackBindings("Amplitude", amplitude_port, ipver_46,
                                  [this](int fd, const TAcceptInfo&) {
                                    if (amplitude_send_buffer_ > 0) {
                                      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF,
                                                   &amplitude_send_buffer_,
                                                   sizeof amplitude_send_buffer_);
                                    }
                                    auto r = std::make_unique<TZUVCLIManagerQueueRecord>();
                                    r->Code = kCmdThreadAmplitudeSocket;
                                    r->Handle = fd;
                                    thread->PostRecord(std::move(r));
                                  });
    listener->Start();
    listener->StartListening();
    EXPECT_TRUE(testsupport::WaitUntil([this] { return listening.load(); }));
  }
  ~Rig() {
    listener.reset();
    thread.reset();
  }

  // A connection to a port, not yet known to be served.
  static Client Connect(const std::string& port, const std::string& address = "127.0.0.1") {
    const int fd = listentest::ConnectTo(address, port);
    EXPECT_GE(fd, 0) << address << ":" << port;
    return Client(fd);
  }
  // A command connection the thread serves (after the previous one ended).
  Client Command() {
    EXPECT_TRUE(testsupport::WaitUntil([this] { return !thread->HasCommandConnection(); }));
    const int32_t before = thread->RequestNo();
    Client c = Connect(command_port);
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return thread->HasCommandConnection() && thread->RequestNo() != before; }));
    return c;
  }
  Client Amplitude() {
    EXPECT_TRUE(testsupport::WaitUntil([this] { return !thread->HasAmplitudeConnection(); }));
    Client c = Connect(amplitude_port);
    EXPECT_TRUE(testsupport::WaitUntil([this] { return thread->HasAmplitudeConnection(); }));
    return c;
  }

  const int amplitude_send_buffer_;
  StandInHost host;
  std::string command_port;
  std::string amplitude_port;
  std::atomic<int32_t> counter{0};
  std::atomic<bool> listening{false};
  std::unique_ptr<TZUVCLICommandThread> thread;
  std::unique_ptr<TSynapseListenerThread> listener;
};

}  // namespace cmdtest
