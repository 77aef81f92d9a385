/*
 * Owns the radio lines, one for each single signal plus a list of static ones, and serializes
 * access to them with one mutex. Operations that may change an output or a device hold a
 * Publishing object, whose destructor gathers the crash actions of the output lines and publishes
 * them if they differ from those in force. Plain queries take only the guard, and GetSignal
 * publishes just when the device state changed. LineOf and the methods ending in Locked expect the
 * lock to be held already, because a std::mutex cannot be taken twice by the same thread.
 */
#include "radio/signaler/obx_zuv_cli_signaler.h"

#include <climits>
#include <utility>

#include "radio/signaler/obx_crash_release.h"

#include "config/types/obx_zuv_shared_constants.h"
#include "foundation/text/obx_strutils.h"
#include "foundation/text/obx_types.h"

namespace {

using Guard = std::lock_guard<std::mutex>;

// Also the order in which StatusLines lists the signals.
constexpr TZUVIfcSignalType kCheckOrder[] = {ist_PTT, ist_COS, ist_LIGHT, ist_CONNECT};
constexpr TZUVIfcSignalType kOpenOrder[] = {ist_LIGHT, ist_PTT, ist_CONNECT, ist_COS};
constexpr TZUVIfcSignalType kFreeOrder[] = {ist_PTT, ist_COS, ist_CONNECT, ist_LIGHT};
// COS is missing because it is an input; the same list picks the single lines that supply crash
// actions.
constexpr TZUVIfcSignalType kOffOrder[] = {ist_PTT, ist_LIGHT, ist_CONNECT};

constexpr char16_t kListDelimiter = u';';
constexpr char16_t kListEscape = u'\\';

}  // namespace

// Holds the lock for an operation that may change an output or a device,
// and publishes the crash actions before it lets go.
class TZUVSignaler::Publishing {
 public:
  explicit Publishing(TZUVSignaler& signaler) : Signaler_(signaler), Hold_(signaler.Lock_) {}
  // Members are destroyed after this body, so Hold_ still owns the lock while the actions are
  // gathered. Early returns publish as well.
  ~Publishing() { Signaler_.PublishCrashActionsLocked(); }
  Publishing(const Publishing&) = delete;
  Publishing& operator=(const Publishing&) = delete;

 private:
  TZUVSignaler& Signaler_;
  Guard Hold_;
};

TZUVSignaler::TZUVSignaler()
    // Made once: a publish never allocates.
    : CrashScratch_(kCrashActionMax), CrashInForce_(kCrashActionMax) {}

TZUVSignaler::~TZUVSignaler() {
  Guard guard(Lock_);
  // Withdrawn before the lines go, so a crash during their destruction cannot run actions on
  // descriptors that are already closed.
  WithdrawCrashActions(this);
  FreeLinesLocked();
}

// Builds the list in CrashScratch_ and keeps the last published one in CrashInForce_, so an
// unchanged list costs a comparison and no publish.
void TZUVSignaler::PublishCrashActionsLocked() noexcept {
  CrashScratchCount_ = 0;
  auto add = [this](const TZUVRadioIfcLine* line) {
    if (line == nullptr || !line->HasInterface()) return;
    // Actions beyond the capacity are left out. PTT, LIGHT and CONNECT are added before the static
    // lines and so get their places first.
    if (CrashScratchCount_ == CrashScratch_.size()) return;
    // Filled in place: an action is a few kilobytes (its path).
    TZUVCrashAction& action = CrashScratch_[CrashScratchCount_];
    action.Reset();
    // The count moves only on success; otherwise the next line resets and reuses the same entry.
    if (line->Interface()->CrashAction(line->WireIndex(), action)) ++CrashScratchCount_;
  };
  for (const TZUVIfcSignalType signal : kOffOrder) add(LineOf(signal));
  for (const TLine& line : StaticLines_) add(line.get());
  // Most operations (the periodic refresh, a value set again) leave every
  // device as it was: the table in force already says the same.
  if (CrashPublished_ && SameCrashActions(CrashScratch_.data(), CrashScratchCount_,
                                          CrashInForce_.data(), CrashInForceCount_)) {
    return;
  }
  // On failure the flag stays false, which skips the comparison next time and makes the next call
  // try again even with an identical list.
  CrashPublished_ = PublishCrashActions(this, CrashScratch_.data(), CrashScratchCount_);
  if (CrashPublished_) {
    // Swapping avoids copying the large entries, and both vectors keep their fixed size for the
    // next round.
    CrashInForce_.swap(CrashScratch_);
    std::swap(CrashInForceCount_, CrashScratchCount_);
  }
}

TZUVRadioIfcLine* TZUVSignaler::LineOf(TZUVIfcSignalType signal) const {
  const int32_t index = signal;
  if (index < 0 || index >= kSingleCount) return nullptr;
  // The pointer is borrowed: it is good only while the lock is held, since another thread may
  // replace or free the line afterwards.
  return Lines_[static_cast<size_t>(index)].get();
}

bool TZUVSignaler::SetSignalLine(TZUVRadioIfcOwner* owner, TZUVIfcSignalType signal,
                                 const std::u16string& spec, std::u16string& errorText) {
  Publishing guard(*this);
  const int32_t index = signal;
  if (index < 0 || index >= kSingleCount) return false;
  // The old line keeps its place while the new one is made, so a spec that fails leaves it
  // working. On success the assignment below destroys it, still under the lock.
  TLine line = CreateSignalLine(owner, signal, spec, Pool_, OnInfo, OnError, errorText);
  if (!line) return false;
  line->OnChange = OnLineChange;
  Lines_[static_cast<size_t>(index)] = std::move(line);
  return true;
}

void TZUVSignaler::FreeSignalLine(TZUVIfcSignalType signal) {
  Publishing guard(*this);
  const int32_t index = signal;
  if (index < 0 || index >= kSingleCount) return;
  Lines_[static_cast<size_t>(index)].reset();
}

// Appends to the static lines already present; only the error list starts afresh.
void TZUVSignaler::AddStaticLines(TZUVRadioIfcOwner* owner, const std::u16string& list,
                                  TZUVIfcErrorList& errors) {
  Publishing guard(*this);
  errors.clear();
  const int32_t count = EscapedFieldCountU(list, kListDelimiter, kListEscape);
  for (int32_t n = 1; n <= count; ++n) {
    std::u16string item;
    GetEscapedFieldU(list, kListDelimiter, kListEscape, n, item);
    item = TrimU(item);
    // Blank items get no entry in errors, so its positions can differ from the field numbers:
    // "A;;B" yields two entries for three fields.
    if (item.empty()) continue;
    std::u16string errorText;
    TLine line = CreateSignalLine(owner, ist_STATIC, item, Pool_, OnInfo, OnError, errorText);
    // Successful items are recorded too, with an empty text. This must come before the move below,
    // which empties line.
    errors.push_back({item, line ? std::u16string() : errorText});
    if (line) StaticLines_.push_back(std::move(line));
  }
}

void TZUVSignaler::ClearStaticLines() {
  Publishing guard(*this);
  // One by one in list order, so a shared device closes when its last goes.
  for (TLine& line : StaticLines_) line.reset();
  StaticLines_.clear();
}

void TZUVSignaler::FreeLines() {
  Publishing guard(*this);
  FreeLinesLocked();
}

void TZUVSignaler::FreeLinesLocked() {
  // LIGHT goes last of the single signals, then the static lines follow in list order.
  for (const TZUVIfcSignalType signal : kFreeOrder) Lines_[signal].reset();
  for (TLine& line : StaticLines_) line.reset();
  StaticLines_.clear();
}

int32_t TZUVSignaler::SetSignalLocked(TZUVIfcSignalType signal, bool value, uint32_t now,
                                      bool force) {
  TZUVRadioIfcLine* line = LineOf(signal);
  // A signal without a line counts as success, so callers need not check that it is configured.
  return line != nullptr ? line->SetValue(value, now, force) : 0;
}

int32_t TZUVSignaler::SetSignal(TZUVIfcSignalType signal, bool value, uint32_t now) {
  Publishing guard(*this);
  return SetSignalLocked(signal, value, now, false);
}

bool TZUVSignaler::GetSignal(TZUVIfcSignalType signal, int32_t level, uint32_t now) {
  Guard guard(Lock_);
  TZUVRadioIfcLine* line = LineOf(signal);
  if (line == nullptr) return false;
  bool value = false;
  // A read may reopen a failed device or mark one failed.
  const TZUVRadioIfcState was = line->HasInterface() ? line->Interface()->State() : ifs_Closed;
  const int32_t code = line->GetValue(level, value, now);
  // Publishing only on a state change spares ordinary polling the work of gathering the actions.
  // The interface is tested again because the read came in between.
  if (line->HasInterface() && line->Interface()->State() != was) PublishCrashActionsLocked();
  // A failed read counts as an inactive signal, whatever was put into value.
  if (code != 0) return false;
  return value;
}

void TZUVSignaler::ResetInput(TZUVIfcSignalType signal) {
  Guard guard(Lock_);
  if (TZUVRadioIfcLine* line = LineOf(signal)) line->ResetInput();
}

bool TZUVSignaler::QueryLine(TZUVIfcSignalType signal, uint32_t id, void* buffer, int32_t& size) {
  Guard guard(Lock_);
  TZUVRadioIfcLine* line = LineOf(signal);
  return line != nullptr && line->Query(id, buffer, size);
}

void TZUVSignaler::RefreshSignal(TZUVIfcSignalType signal) {
  Publishing guard(*this);
  if (TZUVRadioIfcLine* line = LineOf(signal)) line->Refresh();
}

void TZUVSignaler::RefreshStaticLines() {
  Publishing guard(*this);
  for (TLine& line : StaticLines_) line->Refresh();
}

int32_t TZUVSignaler::SetStaticLinesLocked(bool value, uint32_t now, bool force) {
  int32_t code = 0;
  for (TLine& line : StaticLines_) code = line->SetValue(value, now, force);
  return code;
}

int32_t TZUVSignaler::SetStaticLines(bool value, uint32_t now, bool force) {
  Publishing guard(*this);
  return SetStaticLinesLocked(value, now, force);
}

void TZUVSignaler::OutputsOff(uint32_t now, bool force) {
  Publishing guard(*this);
  // One hold of the lock covers the whole switch-off, so no other call can turn an output on
  // halfway. The static lines go first, then PTT, LIGHT and CONNECT; result codes are dropped, so
  // one failure does not stop the rest.
  SetStaticLinesLocked(false, now, force);
  for (const TZUVIfcSignalType signal : kOffOrder) SetSignalLocked(signal, false, now, force);
}

void TZUVSignaler::OpenDevices(bool open, uint32_t now) {
  Publishing guard(*this);
  auto apply = [open, now](TZUVRadioIfcLine& line) {
    if (open) {
      (void)line.OpenInterface(now);
    } else {
      line.CloseInterface();
    }
  };
  // Closing runs through the same order as opening, unlike freeing, which has its own.
  for (const TZUVIfcSignalType signal : kOpenOrder) {
    if (TZUVRadioIfcLine* line = LineOf(signal)) apply(*line);
  }
  for (TLine& line : StaticLines_) apply(*line);
}

void TZUVSignaler::CheckDevices(uint32_t now) {
  Publishing guard(*this);
  for (const TZUVIfcSignalType signal : kCheckOrder) {
    TZUVRadioIfcLine* line = LineOf(signal);
    if (line != nullptr && line->HasInterface()) line->Interface()->CheckDevice(now);
  }
  for (TLine& line : StaticLines_) {
    if (line->HasInterface()) line->Interface()->CheckDevice(now);
  }
}

bool TZUVSignaler::HasLine(TZUVIfcSignalType signal) const {
  Guard guard(Lock_);
  const TZUVRadioIfcLine* line = LineOf(signal);
  return line != nullptr && line->HasInterface();
}

int32_t TZUVSignaler::LevelFloor(TZUVIfcSignalType signal) const {
  Guard guard(Lock_);
  const TZUVRadioIfcLine* line = LineOf(signal);
  // With no line the floor is the highest possible value, the same answer a disabled VOX gives.
  if (line == nullptr || !line->HasInterface()) return INT32_MAX;
  return line->Interface()->ReadLevelFloor(line->WireIndex());
}

int32_t TZUVSignaler::StaticLineCount() const {
  Guard guard(Lock_);
  return static_cast<int32_t>(StaticLines_.size());
}

TZUVSignalInfo TZUVSignaler::GetLineStatus(TZUVIfcSignalType signal) const {
  Guard guard(Lock_);
  const TZUVRadioIfcLine* line = LineOf(signal);
  return line != nullptr ? line->GetInfo() : TZUVSignalInfo();
}

TZUVSignalInfo TZUVSignaler::GetStaticLineStatus(int32_t index) const {
  Guard guard(Lock_);
  // The index counts from 0 while StatusLines numbers from 1, so index 0 is "STATIC[1]". Out of
  // range gives a default record.
  if (index < 0 || static_cast<size_t>(index) >= StaticLines_.size()) return TZUVSignalInfo();
  return StaticLines_[static_cast<size_t>(index)]->GetInfo();
}

std::vector<std::u16string> TZUVSignaler::StatusLines() const {
  Guard guard(Lock_);
  std::vector<std::u16string> lines;
  lines.push_back(u"Radio interface status:");
  for (const TZUVIfcSignalType signal : kCheckOrder) {
    const std::u16string name(ZUVIfcSignalName(signal));
    const TZUVRadioIfcLine* line = LineOf(signal);
    if (line != nullptr && line->HasInterface()) {
      lines.push_back(SignalStatusText(name, line->GetInfo()));
    } else {
      lines.push_back(u"  " + name + u": not used");
    }
  }
  if (StaticLines_.empty()) {
    lines.push_back(u"  STATIC: not used");
  } else {
    for (size_t i = 0; i < StaticLines_.size(); ++i) {
      const std::u16string name = u"STATIC[" + IntToStrU(static_cast<int32_t>(i) + 1) + u"]";
      lines.push_back(SignalStatusText(name, StaticLines_[i]->GetInfo()));
    }
  }
  return lines;
}

std::u16string SignalStatusText(const std::u16string& name, const TZUVSignalInfo& info) {
  // Empty fields keep their colons: with no shown parameter and no wire name, three colons stand
  // between the type and the mode.
  return u"  " + name + u": " + std::u16string(ZUVRadioIfcTypeNameOf(info.IfcType)) + u":" +
         info.ShownParameter + u":" + info.WireName + u":" +
         std::u16string(ZUVWireModeName(info.WireMode)) + u": " + (info.Opened ? u"ON" : u"OFF");
}
