// The daemon's side of the local command channel and of the amplitude
// channel: one worker thread that serves at most one command connection and
// one amplitude connection at a time. It reads request lines, checks them
// with ParseChannelRequest, answers some at once and hands the others to the
// engine, writes the engine's answers when they come back, and streams the
// amplitude values it is given to the amplitude client.
//
// How it runs: the constructor starts the thread; it sleeps on its own
// eventfd waiter (room for the two sockets) and wakes for a readable or
// writable socket, for a record in its queue, for Stop, or when the command
// connection's deadline passes. Other threads reach it only through its
// queue (QueueAmplitude, QueueAnswerCode, PostRecord) and Stop; it reaches
// the engine only through TZUVCommandHost, whose operations post and return.
//
// Design notes:
// - Time-outs: CommandTimeout1 for the first request line, CommandTimeout2
//   after every accepted line; the deadline also bounds the writing of an
//   answer. A line during WAIT, the end of the stream, a read error, a line
//   over 2500 bytes (a CR before its LF counted) or a passed deadline closes
//   the connection without an answer.
// - Pipelined requests: after an accepted line the line reader is polled
//   again at once, so a request that came in the same segment as the one
//   before it is served without waiting for more bytes.
// - Writing never waits: what a send does not take is kept and sent when
//   the socket is writable; meanwhile no further request is read, so one
//   answer at most is held. An amplitude line goes out whole or not at all:
//   when the socket has no room for it the amplitude connection is closed,
//   so the client sees only whole lines.
// - A second connection of a kind while one is open gets "-BUSY" CR LF and
//   is closed before anything is read; the first is untouched.
// - An answer item carries the number of the request it answers; one for an
//   earlier connection, or one that comes after the connection closed, is
//   dropped. One for the current request outside WAIT is a fault: both
//   connections are closed and the engine is told.
// - The request number and the two connection flags are atomics written
//   only by the thread, so the engine may read them from its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "config/types/obx_zuv_command_common.h"
#include "config/types/obx_zuv_setup_types.h"
#include "foundation/waiters/obx_waiter2_linux.h"
#include "proto/obx_zuv_cli_proto_types.h"

class TCollectorSocket;

// What the command thread asks of the engine. Every operation is called on
// the command thread and must only record the request for the engine's own
// thread (a queued record, a stop request) and return. request_no is the
// number of the command connection the request came on; the engine answers
// a request marked WAIT below through QueueAnswerCode or a prepared answer
// record (code 25) carrying that number.
class TZUVCommandHost {
 public:
  virtual ~TZUVCommandHost() = default;

  // ---- Requests the engine answers later (the thread waits: stage WAIT).
  virtual void ChannelList(int32_t request_no) = 0;
  // on: mute (block) rather than unmute (unblock); time in seconds, 0 for
  // good.
  virtual void ChannelMute(int32_t request_no, bool on, const std::u16string& client_id,
                           int32_t time) = 0;
  virtual void ChannelBlock(int32_t request_no, bool on, const std::u16string& client_id,
                            int32_t time) = 0;
  virtual void ChannelAdmin(int32_t request_no, bool add, const std::u16string& client_id) = 0;
  virtual void ChannelRight(int32_t request_no, bool add, const std::u16string& email) = 0;
  virtual void ChannelRightMark(int32_t request_no, bool mark, const std::u16string& email) = 0;
  // An empty text clears the notice.
  virtual void ChannelSetNotice(int32_t request_no, const std::u16string& text) = 0;
  // param: 1 enable, 0 disable, -1 status.
  virtual void ChannelConn(int32_t request_no, int32_t param) = 0;
  virtual void ChannelTalk(int32_t request_no, int32_t param) = 0;
  virtual void ChannelMoveClient(int32_t request_no, const std::u16string& client_id,
                                 const std::u16string& network, int32_t time) = 0;
  // An empty recipient sends a public message.
  virtual void ChannelSendMessage(int32_t request_no, const std::u16string& recipient,
                                  const std::u16string& text) = 0;
  // sub: 1, 2, 3 the status of PTT, COS, both (answered later); 0x41..0x43
  // enable and 0x81..0x83 disable them (answered at once by the thread).
  virtual void ChannelRadioControl(int32_t request_no, int32_t sub) = 0;
  virtual void ChannelGetNetworkName(int32_t request_no) = 0;
  virtual void ChannelGetNetworks(int32_t request_no) = 0;
  virtual void ChannelWorkStatus(int32_t request_no) = 0;
  virtual void ChannelGetFreeBuffers(int32_t request_no) = 0;
  // A line for the daemon's log: answered once it is written, so that a
  // log that cannot be written (a full file system) is not reported as
  // success.
  virtual void ChannelLogText(int32_t request_no, const std::u16string& text) = 0;

  // ---- Requests the thread answers "+OK" at once.
  virtual void ChannelDisconnect(int32_t request_no) = 0;
  virtual void ChannelCarrier(int32_t request_no, bool on) = 0;
  virtual void PostReopenLog() = 0;
  virtual void PostWork(bool on) = 0;
  // Stops the daemon; the thread has already answered and closed.
  virtual void Abort(const std::u16string& reason) = 0;

  // ---- Reports.
  // A request log line (only while LogChannelCommands is on).
  virtual void PostChannelLog(const std::u16string& text) = 0;
  // A fault in a loop pass: class name, ": " and message.
  virtual void PostCommandThreadError(const std::u16string& text) = 0;
  // Once, when the loop has ended.
  virtual void PostCommandThreadStopped() = 0;

  // ---- Queries (any thread).
  // [System] LogChannelCommands.
  virtual bool LogChannelCommands() const = 0;
  // The engine's uptime in seconds.
  virtual int64_t UptimeSeconds() const = 0;
  // The daemon's process ID.
  virtual int32_t ProcessId() const = 0;
};

// Queue item codes (the Code of a TZUVCLIManagerQueueRecord).
constexpr uint8_t kCmdThreadAnswerCode = 0x18;      // Param: the answer; RequestNo
constexpr uint8_t kCmdThreadAnswerText = 0x19;      // AnswerText; RequestNo
constexpr uint8_t kCmdThreadAmplitude = 0x27;       // Param: the letter; RequestNo: the value
constexpr uint8_t kCmdThreadAmplitudeSocket = 0x29;  // Handle: an accepted amplitude socket
constexpr uint8_t kCmdThreadCommandSocket = 0x2a;    // Handle: a command socket; RequestNo

// Longest wait without a command connection (12 hours).
constexpr uint32_t kCmdThreadIdleWaitMs = 43200000;
// Records taken from the queue per pass, and the queue's growth step.
constexpr int32_t kCmdThreadBatch = 32;
constexpr int32_t kCmdThreadQueueBlock = 32;
// Buffer of the request line reader.
constexpr int32_t kCmdThreadCollectorCapacity = 4000;

class TZUVCLICommandThread {
 public:
  // Takes the two time-outs of the [Command] settings (seconds, times 1000)
  // and starts the thread at once. The host must outlive the thread. Raises
  // the waiter's exceptions when its waiter cannot be made.
  TZUVCLICommandThread(TZUVCommandHost& host, const TZUVCommandParams& settings);
  // Stops and joins the thread (its loop closes both connections); then
  // frees the records still queued (closing the sockets they carry). Never
  // throws.
  ~TZUVCLICommandThread();
  TZUVCLICommandThread(const TZUVCLICommandThread&) = delete;
  TZUVCLICommandThread& operator=(const TZUVCLICommandThread&) = delete;

  // ---- Any thread.
  // Asks the loop to end and wakes it.
  void Stop();
  // One amplitude line: the letter, the signed decimal value, CR LF.
  void QueueAmplitude(char letter, int32_t value);
  // Answers the request request_no with the answer's wire text.
  void QueueAnswerCode(TZUVChannelCommandAnswer answer, int32_t request_no);
  // Hands a record over (an answer text, a new connection); the thread owns
  // it from here on. nullptr is ignored.
  void PostRecord(std::unique_ptr<TZUVCLIManagerQueueRecord> record);

  bool Started() const { return started_.load(std::memory_order_acquire); }
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  // The number of the current command connection (-1 before the first).
  int32_t RequestNo() const { return request_no_.load(std::memory_order_acquire); }
  bool HasCommandConnection() const { return has_command_.load(std::memory_order_acquire); }
  bool HasAmplitudeConnection() const { return has_amplitude_.load(std::memory_order_acquire); }

  // The two time-outs in milliseconds.
  uint32_t FirstTimeoutMs() const { return timeout1_ms_; }
  uint32_t SecondTimeoutMs() const { return timeout2_ms_; }

 private:
  static constexpr uint8_t kStageRead = 0;
  static constexpr uint8_t kStageWait = 1;

  void Execute();
  // One pass of the loop; false when the wait failed.
  bool Pass();
  void ProcessQueue();
  void HandleItem(TZUVCLIManagerQueueRecord& record);
  void NewCommandConnection(TZUVCLIManagerQueueRecord& record);
  void NewAmplitudeConnection(TZUVCLIManagerQueueRecord& record);
  void WriteAnswer(int32_t request_no, const std::string& text);
  void WriteAmplitude(char letter, int32_t value);
  // The waiter's callback for a ready socket.
  void OnSocketEvent(TWaitEvent& event);
  void ReadRequests();
  // Checks and carries out one request line; false when it is invalid.
  bool HandleRequest(const std::string& line, bool crlf);
  void LogRequest(const TZUVChannelRequest& request);
  void ActOnRequest(const TZUVChannelRequest& request);
  // Queues text for the command socket and sends what the socket takes.
  void SendCommandBytes(const std::string& text);
  void FlushCommandOutput();
  void CloseFlagged();
  void CloseCommand();
  void CloseAmplitude();
  void CloseBoth() noexcept;
  void UpdateInterest();

  TZUVCommandHost& host_;
  const uint32_t timeout1_ms_;
  const uint32_t timeout2_ms_;
  TWaiter2LinuxEventfd waiter_{2, "Command thread"};
  TZUVCLIManagerQueue queue_{kCmdThreadQueueBlock};

  // ---- The thread's own state.
  uint32_t now_ = 0;
  uint8_t stage_ = kStageRead;
  int command_fd_ = -1;
  int amplitude_fd_ = -1;
  TWaitResource* command_reg_ = nullptr;
  TWaitResource* amplitude_reg_ = nullptr;
  std::unique_ptr<TCollectorSocket> collector_;
  // What the command socket has not taken yet, from out_pos_ on.
  std::string out_;
  size_t out_pos_ = 0;
  std::string amplitude_line_;

  // ---- Read by other threads.
  std::atomic<bool> terminated_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::atomic<int32_t> request_no_{-1};
  std::atomic<bool> has_command_{false};
  std::atomic<bool> has_amplitude_{false};

  std::thread thread_;
};

// The request log line of a valid request ("Got channel command: List",
// "Got command: LogText", ...).
std::u16string ChannelRequestLogText(const TZUVChannelRequest& request);
