// The rig of the protocol-thread tests, shared by every protocol test:
// settings loaded from an INI file in a per-test temporary directory,
// the engine's objects the thread works with (maker, pool of 750 blocks,
// capture FIFO, play queue of 1500 records, link attributes with a server
// entry and login info), an event recorder that fills all 57 events,
// recording stand-ins for the engine's answer operations and the recorder,
// and an open, silent connection for tests that need the link's states
// without a server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/settings/obx_zuv_setup_loader.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/containers/obx_pool_buffers.h"
#include "foundation/containers/obx_zuv_queue_cmd.h"
#include "foundation/waiters/obx_waiter2_linux.h"
#include "net/obx_zuv_conn.h"
#include "net/obx_zuv_conn_mk.h"
#include "proto/obx_zuv_cli_proto.h"
#include "proto/obx_zuv_link_attr.h"
#include "proto/obx_zuv_logininfo.h"
#include "proto/obx_zuv_message.h"
#include "proto/obx_zuv_server.h"
#include "tests/support/test_support.h"

namespace prototest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline std::string U8(const std::u16string& s) {
  return UnicodeToUtf8Iconv(s);
}

// ---- Events.

struct TEventEntry {
  std::string Name;
  std::string Args;  // the arguments as text, joined with '|'
  Clock::time_point Time;
};

// Fills all 57 events; each call stores (name, arguments, steady time) under
// a lock. Messages handed over by OnChannelMessage are kept until the
// recorder goes. Waits are bounded; a miss reports what did arrive.
class ProtoEventRecorder {
 public:
  void Fill(TZUVProtocolEvents& e) {
    e.OnError = Text("OnError");
    e.OnProxyConnecting = [this](TZUVProxyType type, const std::u16string& host, int32_t port) {
      Add("OnProxyConnecting", std::to_string(type) + "|" + U8(host) + "|" + std::to_string(port));
    };
    e.OnProxyConnected = Notify("OnProxyConnected");
    e.OnProxyError = [this](uint8_t code, const std::u16string& text) {
      Add("OnProxyError", std::to_string(code) + "|" + U8(text));
    };
    e.OnResolve = [this](const std::u16string& host, int32_t port) {
      Add("OnResolve", U8(host) + "|" + std::to_string(port));
    };
    e.OnConnected = Notify("OnConnected");
    e.OnConnectFailed = Text("OnConnectFailed");
    e.OnProtocolError = [this](int32_t code, const std::u16string& a, const std::u16string& b) {
      Add("OnProtocolError", std::to_string(code) + "|" + U8(a) + "|" + U8(b));
    };
    e.OnLoginWrong = [this](const std::u16string& password, const std::u16string& message) {
      Add("OnLoginWrong", U8(password) + "|" + U8(message));
    };
    e.OnLoginBlocked = Text("OnLoginBlocked");
    e.OnLoginError = Text("OnLoginError");
    e.OnLoginDuplicate = Text("OnLoginDuplicate");
    e.OnPeerDisconnected = Notify("OnPeerDisconnected");
    e.OnDisconnecting = Notify("OnDisconnecting");
    e.OnDisconnected = Notify("OnDisconnected");
    e.OnLoginRequest = [this](int32_t version, const std::u16string& line) {
      Add("OnLoginRequest", std::to_string(version) + "|" + U8(line));
    };
    e.OnHandshakeAnswer = [this](int32_t last, int32_t server, const std::u16string& answer) {
      Add("OnHandshakeAnswer",
          std::to_string(last) + "|" + std::to_string(server) + "|" + U8(answer));
    };
    e.OnNetworksChanged = Notify("OnNetworksChanged");
    e.OnLoginPhase1 = Notify("OnLoginPhase1");
    e.OnLoginPhase1Done = [this](TZUVClientPrivilege privilege) {
      Add("OnLoginPhase1Done", std::to_string(privilege));
    };
    e.OnLoginPhase2 = Notify("OnLoginPhase2");
    e.OnLoginPhase2Done = Notify("OnLoginPhase2Done");
    e.OnLoggedIn = Notify("OnLoggedIn");
    e.OnNetworksFirst = Notify("OnNetworksFirst");
    e.OnLoginDone = Notify("OnLoginDone");
    e.OnUnknownMarker = [this](int32_t marker) { Add("OnUnknownMarker", std::to_string(marker)); };
    e.OnClientListQueued = Notify("OnClientListQueued");
    e.OnBanListChanged = Tick("OnBanListChanged");
    e.OnBanList2Changed = Tick("OnBanList2Changed");
    e.OnAdminsChanged = Tick("OnAdminsChanged");
    e.OnAccessListChanged = Tick("OnAccessListChanged");
    e.OnAccessModeChanged = Tick("OnAccessModeChanged");
    e.OnNoticesChanged = Tick("OnNoticesChanged");
    e.OnKeepAlive = Notify("OnKeepAlive");
    e.OnPlayData = Notify("OnPlayData");
    e.OnBytesSent = [this](int32_t count) { Add("OnBytesSent", std::to_string(count)); };
    e.OnTxRequestPending = Notify("OnTxRequestPending");
    e.OnPlayStart = Notify("OnPlayStart");
    e.OnPlayStop = Notify("OnPlayStop");
    e.OnReceptionAborted = Notify("OnReceptionAborted");
    e.OnMessageReceived = Notify("OnMessageReceived");
    e.OnServerSilent = Notify("OnServerSilent");
    e.OnNetworksListed = Tick("OnNetworksListed");
    e.OnTxRefused = Notify("OnTxRefused");
    e.OnTxApproved = Notify("OnTxApproved");
    e.OnChannelMessage = [this](std::unique_ptr<TZUVMessage> m) {
      std::string args = m ? U8(m->Receiver) : std::string("(none)");
      {
        std::lock_guard<std::mutex> hold(m_);
        messages_.push_back(std::move(m));
      }
      Add("OnChannelMessage", args);
    };
    e.OnTxEndedByServer = Notify("OnTxEndedByServer");
    e.OnLateAudioSkipped = [this](int32_t lag, int32_t blocks) {
      Add("OnLateAudioSkipped", std::to_string(lag) + "|" + std::to_string(blocks));
    };
    e.OnPoolEmpty = Notify("OnPoolEmpty");
    e.OnCacheRecordStored = IndexRecord("OnCacheRecordStored");
    e.OnCacheTalker = IndexRecord("OnCacheTalker");
    e.OnCacheMessenger = IndexRecord("OnCacheMessenger");
    e.OnTalkerRecord = Record("OnTalkerRecord");
    e.OnMessengerRecord = Record("OnMessengerRecord");
    e.OnTxDrained = Notify("OnTxDrained");
    e.OnTxPacketSent = Notify("OnTxPacketSent");
    e.OnWarning = Text("OnWarning");
  }

  // Stores one entry (also for handlers a test writes itself).
  void Add(const std::string& name, std::string args) {
    {
      std::lock_guard<std::mutex> hold(m_);
      events_.push_back({name, std::move(args), Clock::now()});
    }
    cv_.notify_all();
  }

  std::vector<TEventEntry> Events() const {
    std::lock_guard<std::mutex> hold(m_);
    return events_;
  }
  std::vector<TEventEntry> Named(const std::string& name) const {
    std::vector<TEventEntry> out;
    for (const TEventEntry& e : Events()) {
      if (e.Name == name) out.push_back(e);
    }
    return out;
  }
  size_t Count(const std::string& name) const { return Named(name).size(); }

  // Waits until pred holds for the entries; false (with a report of what
  // arrived) at the bound.
  bool WaitFor(const std::function<bool(const std::vector<TEventEntry>&)>& pred,
               milliseconds bound = milliseconds(5000)) {
    std::unique_lock<std::mutex> hold(m_);
    if (cv_.wait_for(hold, bound, [&] { return pred(events_); })) return true;
    ADD_FAILURE() << "events so far:\n" << DumpLocked();
    return false;
  }
  // Waits until at least n events of the name were recorded.
  bool WaitCount(const std::string& name, size_t n, milliseconds bound = milliseconds(5000)) {
    return WaitFor(
        [&](const std::vector<TEventEntry>& ev) {
          size_t c = 0;
          for (const TEventEntry& e : ev) c += e.Name == name ? 1 : 0;
          return c >= n;
        },
        bound);
  }
  // Waits until at least n events of the name were recorded, for as long as
  // they keep coming: false (with a report) only when none came for quiet.
  // For a flood whose length follows the machine's speed, where a fixed
  // bound on the whole would measure the machine rather than the code.
  bool WaitCountWhileArriving(const std::string& name, size_t n, milliseconds quiet) {
    std::unique_lock<std::mutex> hold(m_);
    size_t seen = 0;
    size_t count = 0;
    const auto scan = [&] {
      for (; seen < events_.size(); ++seen) count += events_[seen].Name == name ? 1 : 0;
      return count;
    };
    while (scan() < n) {
      const size_t before = count;
      if (!cv_.wait_for(hold, quiet, [&] { return scan() > before; })) {
        ADD_FAILURE() << count << " of " << n << " " << name << ", none for " << quiet.count()
                      << " ms; events so far:\n"
                      << DumpLocked();
        return false;
      }
    }
    return true;
  }
  std::string Dump() const {
    std::lock_guard<std::mutex> hold(m_);
    return DumpLocked();
  }

 private:
  std::string DumpLocked() const {
    std::string out;
    const Clock::time_point t0 = events_.empty() ? Clock::now() : events_.front().Time;
    for (const TEventEntry& e : events_) {
      out += "  +" + std::to_string(std::chrono::duration_cast<milliseconds>(e.Time - t0).count()) +
             " ms " + e.Name + "(" + e.Args + ")\n";
    }
    return out;
  }
  TZUVProtoNotifyEvent Notify(const char* name) {
    return [this, name] { Add(name, std::string()); };
  }
  TZUVProtoTextEvent Text(const char* name) {
    return [this, name](const std::u16string& text) { Add(name, U8(text)); };
  }
  TZUVProtoTickEvent Tick(const char* name) {
    return [this, name](uint32_t tick) { Add(name, std::to_string(tick)); };
  }
  std::function<void(int32_t, const TZUVClientRec&)> IndexRecord(const char* name) {
    return [this, name](int32_t index, const TZUVClientRec& rec) {
      Add(name, std::to_string(index) + "|" + U8(rec.ID));
    };
  }
  std::function<void(const TZUVClientRec&)> Record(const char* name) {
    return [this, name](const TZUVClientRec& rec) { Add(name, U8(rec.ID)); };
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<TEventEntry> events_;
  std::vector<std::unique_ptr<TZUVMessage>> messages_;
};

// ---- Stand-ins for the engine's answer operations and the recorder.

class RecordingEngine : public TZUVEngineAnswers {
 public:
  struct TAnswer {
    bool IsText = false;
    TZUVChannelCommandAnswer Code = fsca_OK;
    const void* Requester = nullptr;
    int32_t RequestNo = 0;
    std::string Text;
  };
  void PostChannelAnswer(TZUVChannelCommandAnswer answer, const void* requester,
                         int32_t request_no) override {
    Push({false, answer, requester, request_no, std::string()});
  }
  void PostChannelAnswerText(const void* requester, int32_t request_no,
                             const std::string& text) override {
    Push({true, fsca_OK, requester, request_no, text});
  }
  std::vector<TAnswer> Answers() const {
    std::lock_guard<std::mutex> hold(m_);
    return answers_;
  }
  bool WaitCount(size_t n, milliseconds bound = milliseconds(5000)) {
    std::unique_lock<std::mutex> hold(m_);
    return cv_.wait_for(hold, bound, [&] { return answers_.size() >= n; });
  }

 private:
  void Push(TAnswer a) {
    {
      std::lock_guard<std::mutex> hold(m_);
      answers_.push_back(std::move(a));
    }
    cv_.notify_all();
  }
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<TAnswer> answers_;
};

class RecordingRecorder : public TZUVProtocolRecorder {
 public:
  std::atomic<bool> Received{true};
  std::atomic<bool> Own{true};

  bool RecordsReceived() const override { return Received.load(); }
  bool RecordsOwn() const override { return Own.load(); }
  void SetTalkerText(const std::u16string& text) override { Add("SetTalkerText|" + U8(text)); }
  void SetOwnIdText(const std::u16string& text) override { Add("SetOwnIdText|" + U8(text)); }
  void Prepare(uint8_t direction, const std::u16string& band_channel,
               const std::u16string& description, const std::u16string& callsign,
               const std::u16string& city, const std::u16string& country) override {
    const bool allowed = direction == kZuvRecordReceived ? Received.load() : Own.load();
    if (!allowed) throw Exception("Recording direction not allowed");
    Add("Prepare|" + std::to_string(direction) + "|" + U8(band_channel) + "|" + U8(description) +
        "|" + U8(callsign) + "|" + U8(city) + "|" + U8(country));
  }
  void Approve() override { Add("Approve"); }
  void WriteData(const void* buffer, int32_t bytes) override {
    std::lock_guard<std::mutex> hold(m_);
    data_.append(static_cast<const char*>(buffer), static_cast<size_t>(bytes > 0 ? bytes : 0));
    calls_.push_back("WriteData|" + std::to_string(bytes));
  }
  void Finish() override { Add("Finish"); }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> hold(m_);
    return calls_;
  }
  size_t Count(const std::string& call) const {
    size_t n = 0;
    for (const std::string& c : Calls()) n += c == call ? 1 : 0;
    return n;
  }
  std::string Data() const {
    std::lock_guard<std::mutex> hold(m_);
    return data_;
  }

 private:
  void Add(std::string call) {
    std::lock_guard<std::mutex> hold(m_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex m_;
  std::vector<std::string> calls_;
  std::string data_;
};

// ---- A connection that is open and never receives anything: the thread can
// sit in the link's states without a server. Its waits sleep on an eventfd
// waiter; writes are kept. OnWaitReadable, when set, runs on the waiting
// thread at the start of each readable wait.
class SilentOpenConnection : public TZUVConnection {
 public:
  SilentOpenConnection() : TZUVConnection(false), waiter_(CreateEventWaiter(0)) {}
  ~SilentOpenConnection() override { waiter_->Close(); }

  std::function<void()> OnWaitReadable;  // set before the thread starts

  std::string Sent() const {
    std::lock_guard<std::mutex> hold(m_);
    return sent_;
  }
  int Closes() const { return closes_.load(); }

  bool IsOpen() override { return open_.load(); }
  TZUVIoResult Recv(void*, int32_t, int32_t& count) override {
    count = 0;
    return zior_OK;
  }
  TZUVIoResult Send(const void* buffer, int32_t size, int32_t& count) override {
    std::lock_guard<std::mutex> hold(m_);
    sent_.append(static_cast<const char*>(buffer), static_cast<size_t>(size));
    count = size;
    return zior_OK;
  }
  void Close() override {
    if (open_.exchange(false)) ++closes_;
    Reset();
  }
  void Wake() override { waiter_->Wake(); }
  void ResetWake() override { waiter_->WaitWakeup(0); }
  int32_t LastErrorCode() override { return 0; }
  uint8_t PollConnect(uint32_t) override { return 2; }
  uint8_t ConnectTimeCheck(uint32_t) override { return 2; }
  void FinishConnect() override {}
  void AbortConnect(int32_t) override {}
  uint32_t PendingWaitTime() override { return 0; }
  uint8_t PendingInterest() override { return 0; }

 protected:
  uint8_t DoBeginConnect() override { return 0; }
  TWaiterResult DoWaitWake(uint32_t ms) override { return waiter_->WaitWakeup(ms); }
  TWaiterResult DoWaitReadable(uint32_t ms) override {
    if (OnWaitReadable) OnWaitReadable();
    return waiter_->WaitWakeup(ms);
  }
  TWaiterResult DoWaitWritable(uint32_t) override { return wr_Descriptor; }
  TWaiterResult DoWaitEvents(uint32_t ms, uint8_t) override { return waiter_->WaitWakeup(ms); }

 private:
  std::unique_ptr<TWaiter2LinuxEventfd> waiter_;
  std::atomic<bool> open_{true};
  std::atomic<int> closes_{0};
  mutable std::mutex m_;
  std::string sent_;
};

// ---- The rig.

// A configuration with an account and a server; tests append sections of
// their own (not [Auth] or [Server]).
inline std::string DefaultIni(const std::string& more = std::string()) {
  return "[Auth]\nCallsign = N0CALL\nOperatorName = Joe\nEMailAddress = n0call@example.org\n"
         "Password = secret\nCity = Town\nCountry = Land\nCharsetName = WINDOWS-1251\n"
         "[Server]\nServerAddress = 127.0.0.1\nServerPort = 1\nNetwork = TEST\n" +
         more;
}

class ProtoRig {
 public:
  // Loads ini from a file in the rig's own directory and builds the engine's
  // objects around the protocol thread (which Make creates).
  explicit ProtoRig(const std::string& ini = DefaultIni()) {
    const std::string path = Dir.File("zuv.cfg");
    testsupport::WriteFile(path, ini);
    TSetupWarningsArray warnings;
    LoadConfig(Utf8ToUnicodeIconv(path), Setup, Utf8ToUnicodeIconv(Dir.path()),
               Utf8ToUnicodeIconv(Dir.path()), 0,
               ZUV_LOAD_SKIP_SYSTEM_CHARSET | ZUV_LOAD_SKIP_PROXY_CHARSET, warnings);
    Maker = std::make_unique<TZUVConnectionMaker>(Setup.Internet);
    Server.SetHost(Setup.ServerConn.ServerAddress);
    Server.SetPort(Setup.ServerConn.ServerPort);
    LoginInfo = std::make_unique<TZUVLoginInfo>(Setup.Auth);
    ApplyServerWorkSettings(LinkAttr, Setup.ServerWork);
    LinkAttr.SetServer(&Server);
    LinkAttr.SetLoginInfo(LoginInfo.get());
    LinkAttr.SetNetworkName(Setup.ServerConn.Network);
    Recorded.Fill(Events);
  }
  ~ProtoRig() {
    Proto.reset();
    PlayQueue.Clear();
  }
  ProtoRig(const ProtoRig&) = delete;
  ProtoRig& operator=(const ProtoRig&) = delete;

  // Creates the protocol thread (not started) with Events, the link
  // attributes and the recorder; the record events on.
  TZUVProtocol& Make(const TZUVProtocolLoopTimes& times = TZUVProtocolLoopTimes(),
                     TZUVConnectionFactory factory = nullptr) {
    Proto = std::make_unique<TZUVProtocol>(Engine, Capture, Pool, PlayQueue, Setup, *Maker,
                                           std::u16string(), std::move(factory), times);
    Proto->SetEvents(Events);
    Proto->SetLinkAttr(&LinkAttr);
    Proto->SetRecorder(&Recorder);
    Proto->SetRecordEvents(true);
    return *Proto;
  }
  // A factory of one SilentOpenConnection, reachable through *out.
  static TZUVConnectionFactory Silent(SilentOpenConnection** out) {
    return [out](TZUVConnectionMaker&) {
      auto c = std::make_unique<SilentOpenConnection>();
      if (out != nullptr) *out = c.get();
      return std::unique_ptr<TZUVConnection>(std::move(c));
    };
  }
  // Waits until the thread has made n passes in all.
  bool WaitPasses(uint64_t n, milliseconds bound = milliseconds(5000)) {
    return testsupport::WaitUntil([&] { return Proto->TotalPasses() >= n; }, bound);
  }
  // An unknown queue code, which the thread reports through OnError.
  static std::unique_ptr<TZUVCLIManagerQueueRecord> UnknownRecord(uint8_t code = 200) {
    auto r = std::make_unique<TZUVCLIManagerQueueRecord>();
    r->Code = code;
    return r;
  }

  testsupport::TempDir Dir;
  TZUVSetupData Setup;
  std::unique_ptr<TZUVConnectionMaker> Maker;
  TObxPoolBuffers Pool{BlockSizeForRate(48000), 750};
  TObxPoolFifo Capture{&Pool, 250};
  TZUVQueueFlat PlayQueue{1500, &Pool};
  TZUVServer Server;
  std::unique_ptr<TZUVLoginInfo> LoginInfo;
  TZUVLinkAttr LinkAttr;
  RecordingEngine Engine;
  RecordingRecorder Recorder;
  ProtoEventRecorder Recorded;
  // Filled by Recorded; a test may replace members before Make.
  TZUVProtocolEvents Events;
  std::unique_ptr<TZUVProtocol> Proto;
};

}  // namespace prototest
