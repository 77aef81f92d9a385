#include "app/channel/obx_zuv_cli_cmd_thread.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <string>

#include "config/types/obx_zuv_shared_constants.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/system/obx_thread_name.h"
#include "foundation/system/obx_thread_start.h"
#include "foundation/text/obx_types.h"
#include "foundation/time/obx_tick.h"
#include "net/obx_collector_socket.h"
#include "net/obx_sock.h"

namespace {

constexpr char kBusyAnswer[] = "-BUSY\r\n";
constexpr char kOkAnswer[] = "+OK\r\n";

// Seconds of a [Command] time-out as milliseconds; the loader keeps them in
// 1..5, and a value that did not pass it must neither close every
// connection at once nor overflow.
uint32_t TimeoutMs(int32_t seconds) {
  return static_cast<uint32_t>(std::clamp<int32_t>(seconds, 1, 3600)) * 1000u;
}

// Refuses a socket of a kind that is already served: "-BUSY", then close.
void RefuseSocket(int& fd) {
  int32_t sent = 0;
  SockSendNoWait(fd, kBusyAnswer, static_cast<int32_t>(sizeof(kBusyAnswer) - 1), MSG_DONTWAIT,
                 sent);
  SockCloseReuseVar(fd);
}

// Room in the socket's send buffer for at least a small write: a TCP socket
// reports POLLOUT only with a third of its buffer free.
bool HasRoom(int fd) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLOUT;
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0 &&
         (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

std::u16string OnOff(bool on, const char16_t* yes, const char16_t* no) {
  return on ? yes : no;
}

}  // namespace

// ==== Life ===================================================================

TZUVCLICommandThread::TZUVCLICommandThread(TZUVCommandHost& host,
                                           const TZUVCommandParams& settings)
    : host_(host),
      timeout1_ms_(TimeoutMs(settings.CommandTimeout1)),
      timeout2_ms_(TimeoutMs(settings.CommandTimeout2)) {
  amplitude_line_.reserve(100);
  thread_ = StartWorkerThread("Command", "command", [this] {
    SetCurrentThreadName("command");
    Execute();
  });
}

TZUVCLICommandThread::~TZUVCLICommandThread() {
  Stop();
  if (thread_.joinable()) thread_.join();
  queue_.Clear();
}

void TZUVCLICommandThread::Stop() {
  terminated_.store(true, std::memory_order_release);
  waiter_.Wake();
}

void TZUVCLICommandThread::QueueAmplitude(char letter, int32_t value) {
  auto r = std::make_unique<TZUVCLIManagerQueueRecord>();
  r->Code = kCmdThreadAmplitude;
  r->Param = static_cast<uint8_t>(letter);
  r->RequestNo = value;
  PostRecord(std::move(r));
}

void TZUVCLICommandThread::QueueAnswerCode(TZUVChannelCommandAnswer answer, int32_t request_no) {
  auto r = std::make_unique<TZUVCLIManagerQueueRecord>();
  r->Code = kCmdThreadAnswerCode;
  r->Param = static_cast<int32_t>(answer);
  r->RequestNo = request_no;
  PostRecord(std::move(r));
}

void TZUVCLICommandThread::PostRecord(std::unique_ptr<TZUVCLIManagerQueueRecord> record) {
  if (record == nullptr) return;
  queue_.Push(std::move(record));
  waiter_.Wake();
}

// ==== The loop ===============================================================

void TZUVCLICommandThread::Execute() {
  started_.store(true, std::memory_order_release);
  try {
    bool waiting = true;
    while (waiting && !terminated_.load(std::memory_order_acquire)) {
      try {
        waiting = Pass();
      } catch (const std::exception& e) {
        CloseBoth();
        host_.PostCommandThreadError(SystemToUnicode(ExceptionClassName(e)) + u": " +
                                     SystemToUnicode(e.what()));
      }
    }
  } catch (...) {
    // A failure of the report itself ends the thread; the engine still
    // learns of the end below.
  }
  CloseBoth();
  try {
    host_.PostCommandThreadStopped();
  } catch (...) {
  }
  finished_.store(true, std::memory_order_release);
}

bool TZUVCLICommandThread::Pass() {
  now_ = GetTickMs();
  if (queue_.Count() > 0) ProcessQueue();
  CloseFlagged();

  uint32_t wait = kCmdThreadIdleWaitMs;
  if (command_reg_ != nullptr) {
    const uint32_t left = collector_->RemainingTimeAt(now_);
    if (left == 0) {
      CloseCommand();
    } else if (left < wait) {
      wait = left;
    }
  }
  // A batch may have left records behind; the wake that brought them is
  // spent, so look again at once.
  if (queue_.Count() > 0) wait = 0;
  UpdateInterest();

  TWaitParams params;
  params.Timeout = wait;
  params.OnWaited = [this](TWaitEvent& e) { now_ = e.Tick; };
  params.OnEvent = [this](TWaitEvent& e) { OnSocketEvent(e); };
  // A failed wait leaves the thread unable to sleep: the loop ends.
  if (waiter_.Wait(params) == wr_Error) return false;
  CloseFlagged();
  return true;
}

void TZUVCLICommandThread::UpdateInterest() {
  if (command_reg_ != nullptr) {
    // While an answer is being written no request is read: one answer at
    // most is ever held.
    waiter_.SetInterest(command_reg_, out_pos_ < out_.size() ? kWaitWriteBits : kWaitReadBits);
  }
  if (amplitude_reg_ != nullptr) waiter_.SetInterest(amplitude_reg_, kWaitReadBits);
}

void TZUVCLICommandThread::CloseFlagged() {
  if (command_reg_ != nullptr && command_reg_->SkipFlag != 0) CloseCommand();
  if (amplitude_reg_ != nullptr && amplitude_reg_->SkipFlag != 0) CloseAmplitude();
}

void TZUVCLICommandThread::CloseCommand() {
  if (command_reg_ != nullptr) {
    TWaitResource* reg = command_reg_;
    command_reg_ = nullptr;
    waiter_.Unregister(reg);
  }
  has_command_.store(false, std::memory_order_release);
  SockCloseReuseVar(command_fd_);
  collector_.reset();
  out_.clear();
  out_pos_ = 0;
}

void TZUVCLICommandThread::CloseAmplitude() {
  if (amplitude_reg_ != nullptr) {
    TWaitResource* reg = amplitude_reg_;
    amplitude_reg_ = nullptr;
    waiter_.Unregister(reg);
  }
  has_amplitude_.store(false, std::memory_order_release);
  SockCloseReuseVar(amplitude_fd_);
}

void TZUVCLICommandThread::CloseBoth() noexcept {
  try {
    CloseCommand();
  } catch (...) {
    command_reg_ = nullptr;
    SockCloseReuseVar(command_fd_);
  }
  try {
    CloseAmplitude();
  } catch (...) {
    amplitude_reg_ = nullptr;
    SockCloseReuseVar(amplitude_fd_);
  }
}

// ==== The queue ==============================================================

void TZUVCLICommandThread::ProcessQueue() {
  // Every record taken is freed with the array, also the ones after a record
  // that raised (their sockets are closed).
  TZUVCLIManagerQueue::TRecordPtr batch[kCmdThreadBatch];
  const int32_t n = queue_.PopArray(batch, kCmdThreadBatch);
  for (int32_t i = 0; i < n; ++i) HandleItem(*batch[i]);
}

void TZUVCLICommandThread::HandleItem(TZUVCLIManagerQueueRecord& r) {
  switch (r.Code) {
    case kCmdThreadAnswerCode:
      // A code without a wire name writes nothing.
      WriteAnswer(r.RequestNo, std::string(ZUVChannelAnswerLine(r.Param & 0xFF)));
      break;
    case kCmdThreadAnswerText:
      WriteAnswer(r.RequestNo, r.AnswerText);
      break;
    case kCmdThreadAmplitude:
      WriteAmplitude(static_cast<char>(r.Param & 0xFF), r.RequestNo);
      break;
    case kCmdThreadAmplitudeSocket:
      NewAmplitudeConnection(r);
      break;
    case kCmdThreadCommandSocket:
      NewCommandConnection(r);
      break;
    default:
      throw Exception("Unknown command thread queue command");
  }
}

void TZUVCLICommandThread::WriteAnswer(int32_t request_no, const std::string& text) {
  // An answer to an earlier connection, or one that comes after this
  // connection was closed, has nobody to go to.
  if (command_reg_ == nullptr || request_no != request_no_.load(std::memory_order_relaxed)) {
    return;
  }
  if (stage_ != kStageWait) throw Exception("Got answer not on WAIT stage");
  if (command_reg_->SkipFlag != 0) return;
  SendCommandBytes(text);
}

void TZUVCLICommandThread::WriteAmplitude(char letter, int32_t value) {
  if (amplitude_reg_ == nullptr || amplitude_reg_->SkipFlag != 0) return;
  amplitude_line_.clear();
  amplitude_line_.push_back(letter);
  amplitude_line_ += std::to_string(value);
  amplitude_line_ += "\r\n";
  int32_t sent = 0;
  const int32_t length = static_cast<int32_t>(amplitude_line_.size());
  // A line that cannot go out whole would run into the next one: a client
  // that does not keep up loses the connection, never half a line.
  if (!HasRoom(amplitude_fd_) ||
      SockSendNoWait(amplitude_fd_, amplitude_line_.data(), length, MSG_DONTWAIT, sent) != 0 ||
      sent != length) {
    amplitude_reg_->SkipFlag = 1;
  }
}

void TZUVCLICommandThread::NewAmplitudeConnection(TZUVCLIManagerQueueRecord& r) {
  if (amplitude_reg_ != nullptr) {
    RefuseSocket(r.Handle);
    return;
  }
  amplitude_reg_ = waiter_.Register(nullptr, r.Handle);
  amplitude_fd_ = r.Handle;
  r.Handle = -1;
  has_amplitude_.store(true, std::memory_order_release);
}

void TZUVCLICommandThread::NewCommandConnection(TZUVCLIManagerQueueRecord& r) {
  if (command_reg_ != nullptr) {
    RefuseSocket(r.Handle);
    return;
  }
  auto collector = std::make_unique<TCollectorSocket>(r.Handle, kCmdThreadCollectorCapacity);
  collector->OverflowPolicy = colop_EndRead;
  collector->Timeout = timeout1_ms_;
  collector->BeginRead(now_, static_cast<uint32_t>(kZUVChannelMaxRequestLength));
  command_reg_ = waiter_.Register(nullptr, r.Handle);
  command_fd_ = r.Handle;
  r.Handle = -1;
  collector_ = std::move(collector);
  stage_ = kStageRead;
  out_.clear();
  out_pos_ = 0;
  request_no_.store(r.RequestNo, std::memory_order_release);
  has_command_.store(true, std::memory_order_release);
}

// ==== The sockets ============================================================

void TZUVCLICommandThread::OnSocketEvent(TWaitEvent& e) {
  if (e.Resource == amplitude_reg_) {
    // An amplitude client only listens: a byte, its end or an error ends it.
    if ((e.ReadySet & kWaitReadBits) != 0) amplitude_reg_->SkipFlag = 1;
    return;
  }
  if (e.Resource != command_reg_) return;
  const bool was_writing = out_pos_ < out_.size();
  if ((e.ReadySet & kWaitWriteBits) != 0) FlushCommandOutput();
  // Once an answer is out, lines that waited behind it in the reader are
  // taken at once: the socket will not report them again.
  if (command_reg_->SkipFlag == 0 && out_pos_ >= out_.size() &&
      ((e.ReadySet & kWaitReadBits) != 0 || was_writing)) {
    ReadRequests();
  }
}

void TZUVCLICommandThread::ReadRequests() {
  // Lines that arrived together are taken one after another while the
  // previous one was accepted; the socket will not report them again.
  for (;;) {
    if (out_pos_ < out_.size()) return;  // the rest waits for the answer to go out
    switch (collector_->Poll()) {
      case colsr_Pending:
        return;
      case colsr_Line:
        break;
      default:  // end of stream, error, deadline passed, line too long
        command_reg_->SkipFlag = 1;
        return;
    }
    if (stage_ == kStageWait || !HandleRequest(collector_->Line(), collector_->CrLfSeen())) {
      command_reg_->SkipFlag = 1;
      return;
    }
    if (command_reg_->SkipFlag != 0) return;
    collector_->Timeout = timeout2_ms_;
    collector_->BeginRead(now_, static_cast<uint32_t>(kZUVChannelMaxRequestLength));
  }
}

void TZUVCLICommandThread::SendCommandBytes(const std::string& text) {
  if (text.empty()) return;
  if (out_pos_ >= out_.size()) {
    out_.clear();
    out_pos_ = 0;
  }
  out_ += text;
  FlushCommandOutput();
}

void TZUVCLICommandThread::FlushCommandOutput() {
  while (out_pos_ < out_.size()) {
    const size_t left = out_.size() - out_pos_;
    const int32_t chunk = static_cast<int32_t>(std::min<size_t>(left, 1u << 30));
    int32_t sent = 0;
    if (SockSendNoWait(command_fd_, out_.data() + out_pos_, chunk, MSG_DONTWAIT, sent) != 0) {
      command_reg_->SkipFlag = 1;
      return;
    }
    if (sent == 0) return;  // no room now: the rest goes when the socket is writable
    out_pos_ += static_cast<size_t>(sent);
  }
  out_.clear();
  out_pos_ = 0;
}

// ==== Requests ===============================================================

bool TZUVCLICommandThread::HandleRequest(const std::string& line, bool crlf) {
  // The CR before the LF counts against the line's limit.
  if (crlf && line.size() + 1 > static_cast<size_t>(kZUVChannelMaxRequestLength)) return false;
  TZUVChannelRequest request;
  if (!ParseChannelRequest(line, request)) return false;
  if (host_.LogChannelCommands()) host_.PostChannelLog(ChannelRequestLogText(request));
  ActOnRequest(request);
  return true;
}

void TZUVCLICommandThread::ActOnRequest(const TZUVChannelRequest& q) {
  const int32_t no = request_no_.load(std::memory_order_relaxed);
  // The stage becomes WAIT before the engine hears of the request, so an
  // answer can never find it still reading.
  auto wait = [this] { stage_ = kStageWait; };
  switch (q.Letter) {
    case 'B':
      SendCommandBytes(kOkAnswer);
      command_reg_->SkipFlag = 1;
      host_.Abort(u"STOP COMMAND");
      return;
    case 'C':
      wait();
      host_.ChannelList(no);
      return;
    case 'D':
      wait();
      host_.ChannelMute(no, q.Param == 1, q.ClientId, q.Time);
      return;
    case 'E':
      wait();
      host_.ChannelBlock(no, q.Param == 1, q.ClientId, q.Time);
      return;
    case 'F':
      wait();
      host_.ChannelAdmin(no, q.Param == 1, q.ClientId);
      return;
    case 'G':
      wait();
      host_.ChannelRight(no, q.Param == 1, q.Email);
      return;
    case 'H':
      wait();
      host_.ChannelRightMark(no, q.Param == 1, q.Email);
      return;
    case 'I':
      wait();
      host_.ChannelSetNotice(no, q.Text);
      return;
    case 'J':
      wait();
      host_.ChannelSetNotice(no, std::u16string());
      return;
    case 'K':
      wait();
      host_.ChannelConn(no, q.Param);
      return;
    case 'L':
      wait();
      host_.ChannelTalk(no, q.Param);
      return;
    case 'M':
      host_.PostReopenLog();
      SendCommandBytes(kOkAnswer);
      return;
    case 'R':
      SendCommandBytes(ChannelUptimeAnswer(host_.UptimeSeconds()));
      return;
    case 'S':
      wait();
      host_.ChannelMoveClient(no, q.ClientId, q.Network, q.Time);
      return;
    case 'T':
      host_.ChannelDisconnect(no);
      SendCommandBytes(kOkAnswer);
      return;
    case 'U':
      wait();
      host_.ChannelSendMessage(no, q.Recipient, q.Text);
      return;
    case 'W':
      wait();
      host_.ChannelLogText(no, q.Text);
      return;
    case 'X':
      SendCommandBytes("+1\r\n" + std::to_string(host_.ProcessId()) + "\r\n");
      return;
    case 'a':
      host_.ChannelCarrier(no, q.Param == 1);
      SendCommandBytes(kOkAnswer);
      return;
    case 'e':
      if (q.Param >= 1 && q.Param <= 3) {
        wait();
        host_.ChannelRadioControl(no, q.Param);
      } else {
        host_.ChannelRadioControl(no, q.Param);
        SendCommandBytes(kOkAnswer);
      }
      return;
    case 'f':
      wait();
      host_.ChannelGetNetworkName(no);
      return;
    case 'g':
      wait();
      host_.ChannelGetNetworks(no);
      return;
    case 'h':
      if (q.Param == 2) {
        wait();
        host_.ChannelWorkStatus(no);
      } else {
        host_.PostWork(q.Param == 1);
        SendCommandBytes(kOkAnswer);
      }
      return;
    case 'n':
      wait();
      host_.ChannelGetFreeBuffers(no);
      return;
    default:
      // ParseChannelRequest knows no other letter.
      throw Exception("Unknown channel request letter");
  }
}

std::u16string ChannelRequestLogText(const TZUVChannelRequest& q) {
  const bool on = q.Param == 1;
  const std::u16string time = u", time=" + IntToStrU(q.Time);
  std::u16string s;
  switch (q.Letter) {
    case 'B':
      s = u"DStop";
      break;
    case 'C':
      s = u"List";
      break;
    case 'D':
    case 'E': {
      const bool mute = q.Letter == 'D';
      if (!on) {
        s = (mute ? u"Unmute, clientid=" : u"Unblock, clientid=") + q.ClientId;
      } else if (q.Time > 0) {
        s = (mute ? u"MuteTemp, clientid=" : u"BlockTemp, clientid=") + q.ClientId + time;
      } else {
        s = (mute ? u"Mute, clientid=" : u"Block, clientid=") + q.ClientId;
      }
      break;
    }
    case 'F':
      s = OnOff(on, u"AdminAdd, clientid=", u"AdminDel, clientid=") + q.ClientId;
      break;
    case 'G':
      s = OnOff(on, u"RightAdd: email=", u"RightDel: email=") + q.Email;
      break;
    case 'H':
      // "Rigth" is how the daemon has always spelt it; log readers match it.
      s = OnOff(on, u"RightMark, email=", u"RigthUnmark, email=") + q.Email;
      break;
    case 'I':
      s = u"NoticeSet, text=\"" + q.Text + u"\"";
      break;
    case 'J':
      s = u"NoticeClear";
      break;
    case 'K':
      s = q.Param == 1 ? u"ConnEnable" : q.Param == 0 ? u"ConnDisable" : u"ConnStatus";
      break;
    case 'L':
      s = q.Param == 1 ? u"TalkEnable" : q.Param == 0 ? u"TalkDisable" : u"TalkStatus";
      break;
    case 'M':
      s = u"DReopenLog";
      break;
    case 'R':
      s = u"Uptime";
      break;
    case 'S':
      s = q.Time > 0 ? u"MoveTemp, clientid=" + q.ClientId + time : u"Move, clientid=" + q.ClientId;
      break;
    case 'T':
      s = u"Disconnect";
      break;
    case 'U':
      s = q.Recipient.empty() ? std::u16string(u"Public (send public message)")
                              : u"Private (send private message), to=" + q.Recipient;
      s += u", text=\"" + q.Text + u"\"";
      break;
    case 'W':
      return u"Got command: LogText";
    case 'X':
      s = u"DPid";
      break;
    case 'a':
      s = OnOff(on, u"CarrierOn", u"CarrierOff");
      break;
    case 'e': {
      static const char16_t* const kFunctions[] = {u"Ptt", u"Cos", u"Radio"};
      const int32_t function = (q.Param & 0x0F) - 1;
      const char16_t* what = (q.Param & 0x80) != 0   ? u"Disable"
                             : (q.Param & 0x40) != 0 ? u"Enable"
                                                     : u"Status";
      if (function >= 0 && function < 3) s = std::u16string(kFunctions[function]) + what;
      break;
    }
    case 'f':
      s = u"Get active network name";
      break;
    case 'g':
      s = u"Get last list of networks(rooms)";
      break;
    case 'h':
      s = q.Param == 0 ? u"Work stop" : q.Param == 1 ? u"Work start" : u"Work status";
      break;
    case 'n':
      s = u"Get free audio buffers";
      break;
    default:
      break;
  }
  return u"Got channel command: " + s;
}
