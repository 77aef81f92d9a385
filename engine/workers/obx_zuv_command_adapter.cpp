/*
 * Stands between the command thread and the engine and carries traffic both ways. The port methods
 * pass the engine's calls on to thread_. The host methods turn each channel request of the thread
 * into a queue record and hand it to the engine's PostRecord callback, while logs, errors and the
 * stop go through callbacks or hooks directly. Host requests return no result; answer codes and
 * records come back through the port, with the request number to tell them apart.
 */
#include "engine/workers/obx_zuv_command_adapter.h"

#include <utility>

#include "foundation/base/obx_exception.h"
#include "proto/obx_zuv_message.h"

namespace {

// The manager's queue codes of the requests (its control interface).
constexpr uint8_t kCodeDisconnect = 4;
// The receiver of the records picks the operation by these numbers, so a value changed here alone
// would ask for something else. Gaps in the sequence are codes that no method here posts.
constexpr uint8_t kCodeSendMessage = 26;
constexpr uint8_t kCodeList = 27;
constexpr uint8_t kCodeMute = 29;
constexpr uint8_t kCodeBlock = 30;
constexpr uint8_t kCodeAdmin = 31;
constexpr uint8_t kCodeRight = 32;
constexpr uint8_t kCodeRightMark = 33;
constexpr uint8_t kCodeConn = 34;
constexpr uint8_t kCodeTalk = 35;
constexpr uint8_t kCodeMoveClient = 36;
constexpr uint8_t kCodeCarrier = 37;
constexpr uint8_t kCodeSetNotice = 38;
constexpr uint8_t kCodeLogText = 39;
constexpr uint8_t kCodeReopenLog = 40;
constexpr uint8_t kCodeRadioControl = 43;
constexpr uint8_t kCodeNetworkName = 44;
constexpr uint8_t kCodeNetworks = 45;
constexpr uint8_t kCodeWorkStatus = 46;
constexpr uint8_t kCodeFreeBuffers = 47;
constexpr uint8_t kCodeWork = 73;

}  // namespace

// The initialiser list fills everything the host methods read before the body makes the thread, so
// a call from the new thread finds the members ready.
TZUVCommandAdapter::TZUVCommandAdapter(const TZUVCommandContext& context,
                                       TZUVCommandEngineHooks hooks)
    : callbacks_(context.Callbacks),
      hooks_(std::move(hooks)),
      log_commands_(context.Settings.System.LogChannelCommands),
      made_(std::chrono::steady_clock::now()),
      pid_(static_cast<int32_t>(::getpid())) {
  // Abort calls this hook without a test, so an empty one is refused here, before there is a
  // thread to undo. UptimeSeconds may stay empty because it has a fallback.
  if (!hooks_.Abort) throw Exception("The command thread needs the engine's stop operation");
  // The thread calls back into this very object, so the adapter must stay in place for as long as
  // thread_ exists.
  TZUVCommandHost& host = *this;
  thread_ = std::make_unique<TZUVCLICommandThread>(host, context.Settings.Command);
}

// The thread goes first, while callbacks_, hooks_ and the host methods are still intact. Left to
// member destruction, a late call from the thread could find members already destroyed.
TZUVCommandAdapter::~TZUVCommandAdapter() {
  thread_.reset();
}

// ---- The port.

void TZUVCommandAdapter::Stop() {
  thread_->Stop();
}

bool TZUVCommandAdapter::Started() const {
  return thread_->Started();
}

bool TZUVCommandAdapter::Finished() const {
  return thread_->Finished();
}

void TZUVCommandAdapter::QueueAmplitude(char letter, int32_t level) {
  thread_->QueueAmplitude(letter, level);
}

void TZUVCommandAdapter::QueueAnswerCode(TZUVChannelCommandAnswer answer, int32_t request_no) {
  thread_->QueueAnswerCode(answer, request_no);
}

// Runs from the engine to the thread. The callback of the same name, used by Post, carries records
// the opposite way.
void TZUVCommandAdapter::PostRecord(std::unique_ptr<TZUVCLIManagerQueueRecord> record) {
  thread_->PostRecord(std::move(record));
}

int32_t TZUVCommandAdapter::RequestNo() const {
  return thread_->RequestNo();
}

bool TZUVCommandAdapter::HasCommandConnection() const {
  return thread_->HasCommandConnection();
}

bool TZUVCommandAdapter::HasAmplitudeConnection() const {
  return thread_->HasAmplitudeConnection();
}

// ---- The host: one record per request.

std::unique_ptr<TZUVCLIManagerQueueRecord> TZUVCommandAdapter::Request(uint8_t code,
                                                                      int32_t request_no) const {
  // Fills in only what every numbered request shares. The caller adds the fields its code needs
  // and then gives the record away through Post.
  auto r = std::make_unique<TZUVCLIManagerQueueRecord>();
  r->Code = code;
  r->Requester = Identity();
  r->RequestNo = request_no;
  return r;
}

// Takes over the record. With no callback set, it is freed on return and the request vanishes
// without an error to the thread.
void TZUVCommandAdapter::Post(std::unique_ptr<TZUVCLIManagerQueueRecord> record) {
  if (callbacks_.PostRecord) callbacks_.PostRecord(std::move(record));
}

void TZUVCommandAdapter::ChannelList(int32_t request_no) {
  Post(Request(kCodeList, request_no));
}

void TZUVCommandAdapter::ChannelMute(int32_t request_no, bool on, const std::u16string& client_id,
                                     int32_t time) {
  // ChannelMute(7, true, id, 60) posts code 29 with RequestNo 7, the id in Text, Flag 1 and Param
  // 60. Neither the id nor the time is checked here, so that is left to the receiver.
  auto r = Request(kCodeMute, request_no);
  r->Text = client_id;
  r->Flag = on ? 1 : 0;
  r->Param = time;
  Post(std::move(r));
}

void TZUVCommandAdapter::ChannelBlock(int32_t request_no, bool on,
                                      const std::u16string& client_id, int32_t time) {
  // Same field layout as a mute; only the code, 30 instead of 29, tells the two apart.
  auto r = Request(kCodeBlock, request_no);
  r->Text = client_id;
  r->Flag = on ? 1 : 0;
  r->Param = time;
  Post(std::move(r));
}

void TZUVCommandAdapter::ChannelAdmin(int32_t request_no, bool add,
                                      const std::u16string& client_id) {
  // Flag 1 adds and 0 removes. Param is not set, as this request has no time.
  auto r = Request(kCodeAdmin, request_no);
  r->Text = client_id;
  r->Flag = add ? 1 : 0;
  Post(std::move(r));
}

void TZUVCommandAdapter::ChannelRight(int32_t request_no, bool add, const std::u16string& email) {
  // Text carries an e-mail address here, not a client ID as in the mute, block and admin requests.
  auto r = Request(kCodeRight, request_no);
  r->Text = email;
  r->Flag = add ? 1 : 0;
  Post(std::move(r));
}

void TZUVCommandAdapter::ChannelRightMark(int32_t request_no, bool mark,
                                          const std::u16string& email) {
  auto r = Request(kCodeRightMark, request_no);
  r->Text = email;
  r->Flag = mark ? 1 : 0;
  Post(std::move(r));
}

void TZUVCommandAdapter::ChannelSetNotice(int32_t request_no, const std::u16string& text) {
  auto r = Request(kCodeSetNotice, request_no);
  r->Text = text;
  Post(std::move(r));
}

void TZUVCommandAdapter::ChannelConn(int32_t request_no, int32_t param) {
  // The number passes through unchecked in Param; ChannelTalk does the same under its own code.
  auto r = Request(kCodeConn, request_no);
  r->Param = param;
  Post(std::move(r));
}

void TZUVCommandAdapter::ChannelTalk(int32_t request_no, int32_t param) {
  auto r = Request(kCodeTalk, request_no);
  r->Param = param;
  Post(std::move(r));
}

void TZUVCommandAdapter::ChannelMoveClient(int32_t request_no, const std::u16string& client_id,
                                           const std::u16string& network, int32_t time) {
  // The one request that needs two texts: the client goes in Text, the network in Text2. The
  // receiver must read them in the same order.
  auto r = Request(kCodeMoveClient, request_no);
  r->Text = client_id;
  r->Text2 = network;
  r->Param = time;
  Post(std::move(r));
}

void TZUVCommandAdapter::ChannelSendMessage(int32_t request_no, const std::u16string& recipient,
                                            const std::u16string& text) {
  // Recipient and text travel inside the message object in Obj, so Text and Text2 are not set for
  // this code.
  auto r = Request(kCodeSendMessage, request_no);
  r->Obj = CreateMessage(1, recipient, text);
  Post(std::move(r));
}

void TZUVCommandAdapter::ChannelRadioControl(int32_t request_no, int32_t sub) {
  auto r = Request(kCodeRadioControl, request_no);
  r->Param = sub;
  Post(std::move(r));
}

void TZUVCommandAdapter::ChannelGetNetworkName(int32_t request_no) {
  Post(Request(kCodeNetworkName, request_no));
}

void TZUVCommandAdapter::ChannelGetNetworks(int32_t request_no) {
  Post(Request(kCodeNetworks, request_no));
}

void TZUVCommandAdapter::ChannelWorkStatus(int32_t request_no) {
  Post(Request(kCodeWorkStatus, request_no));
}

void TZUVCommandAdapter::ChannelGetFreeBuffers(int32_t request_no) {
  Post(Request(kCodeFreeBuffers, request_no));
}

void TZUVCommandAdapter::ChannelLogText(int32_t request_no, const std::u16string& text) {
  auto r = Request(kCodeLogText, request_no);
  r->Text = text;
  Post(std::move(r));
}

void TZUVCommandAdapter::ChannelDisconnect(int32_t request_no) {
  Post(Request(kCodeDisconnect, request_no));
}

void TZUVCommandAdapter::ChannelCarrier(int32_t request_no, bool on) {
  auto r = Request(kCodeCarrier, request_no);
  r->Flag = on ? 1 : 0;
  Post(std::move(r));
}

// Built without Request because it answers to no numbered request: Requester and RequestNo are not
// set, and the receiver must not rely on them for this code. PostWork does the same.
void TZUVCommandAdapter::PostReopenLog() {
  auto r = std::make_unique<TZUVCLIManagerQueueRecord>();
  r->Code = kCodeReopenLog;
  Post(std::move(r));
}

void TZUVCommandAdapter::PostWork(bool on) {
  auto r = std::make_unique<TZUVCLIManagerQueueRecord>();
  r->Code = kCodeWork;
  r->Flag = on ? 1 : 0;
  Post(std::move(r));
}

// Bypasses the record queue and runs the hook at once on the calling thread, so the hook must be
// fit to be called from there.
void TZUVCommandAdapter::Abort(const std::u16string& reason) {
  hooks_.Abort(reason);
}

void TZUVCommandAdapter::PostChannelLog(const std::u16string& text) {
  if (callbacks_.OnLog) callbacks_.OnLog(text);
}

// Errors and the stopped report carry the same Identity as the records' Requester, so the receiver
// can match them; log texts go without it.
void TZUVCommandAdapter::PostCommandThreadError(const std::u16string& text) {
  if (callbacks_.OnError) callbacks_.OnError(Identity(), text);
}

void TZUVCommandAdapter::PostCommandThreadStopped() {
  if (callbacks_.OnStopped) callbacks_.OnStopped(Identity());
}

// A copy taken at construction, so a later change of the setting does not reach this adapter.
bool TZUVCommandAdapter::LogChannelCommands() const {
  return log_commands_;
}

// Without the hook, the time counts from this adapter's construction. The steady clock ignores
// changes of the system time, and the cast cuts to whole seconds: 59.9 s gives 59.
int64_t TZUVCommandAdapter::UptimeSeconds() const {
  if (hooks_.UptimeSeconds) return hooks_.UptimeSeconds();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - made_)
      .count();
}

int32_t TZUVCommandAdapter::ProcessId() const {
  return pid_;
}

// An empty Abort hook makes this throw; it does not return a null pointer.
std::unique_ptr<TZUVCommandPort> MakeCommandAdapter(const TZUVCommandContext& context,
                                                    TZUVCommandEngineHooks hooks) {
  return std::make_unique<TZUVCommandAdapter>(context, std::move(hooks));
}
