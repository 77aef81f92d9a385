// The command thread behind the engine's command port. The adapter owns a
// TZUVCLICommandThread and is the thread's host: each request the thread
// hands over becomes the engine queue record of the manager's control
// interface (the channel requests with this port as Requester and the
// connection's number, the reopen-log, work and carrier switches), posted
// through the callbacks record the engine filled; log lines, faults and the
// thread's end go to the same record. The engine's stop operation and
// uptime come as hooks, since a worker's callbacks reach only the engine's
// queue. The program's worker factory makes it; engine tests plug it into
// the rig's factory.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/channel/obx_zuv_cli_cmd_thread.h"
#include "engine/obx_zuv_cli_mngr_ports.h"

// What the adapter needs of the engine beyond its queue.
struct TZUVCommandEngineHooks {
  // Stops the daemon with a reason (the manager's Abort); required. Called
  // on the command thread.
  std::function<void(const std::u16string& reason)> Abort;
  // The engine's uptime in seconds, from any thread; when empty the adapter
  // counts from its own making (the engine makes it as it is built).
  std::function<int64_t()> UptimeSeconds;
};

class TZUVCommandAdapter : public TZUVCommandPort, private TZUVCommandHost {
 public:
  // Starts the command thread with the context's [Command] settings. Raises
  // Exception when hooks.Abort is empty.
  TZUVCommandAdapter(const TZUVCommandContext& context, TZUVCommandEngineHooks hooks);
  // Stops and joins the thread. Never throws.
  ~TZUVCommandAdapter() override;

  // ---- TZUVCommandPort.
  void Stop() override;
  bool Started() const override;
  bool Finished() const override;
  void QueueAmplitude(char letter, int32_t level) override;
  void QueueAnswerCode(TZUVChannelCommandAnswer answer, int32_t request_no) override;
  void PostRecord(std::unique_ptr<TZUVCLIManagerQueueRecord> record) override;
  int32_t RequestNo() const override;
  bool HasCommandConnection() const override;
  bool HasAmplitudeConnection() const override;

  TZUVCLICommandThread& Thread() { return *thread_; }

 private:
  // ---- TZUVCommandHost.
  void ChannelList(int32_t request_no) override;
  void ChannelMute(int32_t request_no, bool on, const std::u16string& client_id,
                   int32_t time) override;
  void ChannelBlock(int32_t request_no, bool on, const std::u16string& client_id,
                    int32_t time) override;
  void ChannelAdmin(int32_t request_no, bool add, const std::u16string& client_id) override;
  void ChannelRight(int32_t request_no, bool add, const std::u16string& email) override;
  void ChannelRightMark(int32_t request_no, bool mark, const std::u16string& email) override;
  void ChannelSetNotice(int32_t request_no, const std::u16string& text) override;
  void ChannelConn(int32_t request_no, int32_t param) override;
  void ChannelTalk(int32_t request_no, int32_t param) override;
  void ChannelMoveClient(int32_t request_no, const std::u16string& client_id,
                         const std::u16string& network, int32_t time) override;
  void ChannelSendMessage(int32_t request_no, const std::u16string& recipient,
                          const std::u16string& text) override;
  void ChannelRadioControl(int32_t request_no, int32_t sub) override;
  void ChannelGetNetworkName(int32_t request_no) override;
  void ChannelGetNetworks(int32_t request_no) override;
  void ChannelWorkStatus(int32_t request_no) override;
  void ChannelGetFreeBuffers(int32_t request_no) override;
  void ChannelLogText(int32_t request_no, const std::u16string& text) override;
  void ChannelDisconnect(int32_t request_no) override;
  void ChannelCarrier(int32_t request_no, bool on) override;
  void PostReopenLog() override;
  void PostWork(bool on) override;
  void Abort(const std::u16string& reason) override;
  void PostChannelLog(const std::u16string& text) override;
  void PostCommandThreadError(const std::u16string& text) override;
  void PostCommandThreadStopped() override;
  bool LogChannelCommands() const override;
  int64_t UptimeSeconds() const override;
  int32_t ProcessId() const override;

  // A record of the code for the request: Requester this port, RequestNo
  // the connection's number.
  std::unique_ptr<TZUVCLIManagerQueueRecord> Request(uint8_t code, int32_t request_no) const;
  void Post(std::unique_ptr<TZUVCLIManagerQueueRecord> record);

  const TZUVCommandCallbacks callbacks_;
  const TZUVCommandEngineHooks hooks_;
  const bool log_commands_;
  const std::chrono::steady_clock::time_point made_;
  const int32_t pid_;
  // Made last and stopped first: the thread calls everything above.
  std::unique_ptr<TZUVCLICommandThread> thread_;
};

// The factory's entry: a TZUVCommandAdapter for the context.
std::unique_ptr<TZUVCommandPort> MakeCommandAdapter(const TZUVCommandContext& context,
                                                    TZUVCommandEngineHooks hooks);
