/*
 * Puts a signaler behind the engine's radio port and gives its lines an owner that answers from
 * the engine's callbacks. Control runs down from the port calls into the signaler, and back up
 * either through the three handlers set on it or, for carrier and test tone, through the owner.
 * Line state stays in the signaler; the adapter adds only the callback checks and small changes to
 * two calls' results and arguments.
 */
#include "engine/workers/obx_zuv_radio_adapter.h"

bool TZUVRadioAdapter::TOwner::GetCtrlCarrier() {
  // The emptiness test comes first because calling an empty std::function throws
  // std::bad_function_call; with no callback the && stops there and the answer is false.
  return callbacks_.GetCtrlCarrier && callbacks_.GetCtrlCarrier();
}

void TZUVRadioAdapter::TOwner::ClearCtrlCarrier() {
  if (callbacks_.ClearCtrlCarrier) callbacks_.ClearCtrlCarrier();
}

void TZUVRadioAdapter::TOwner::SetTestTone(bool on) {
  if (callbacks_.SetTestTone) callbacks_.SetTestTone(on);
}

// The handlers are in place before the constructor returns, so they are set before a line can be
// added through the port, and errors from the first line already have somewhere to go.
TZUVRadioAdapter::TZUVRadioAdapter(const TZUVRadioContext& context) : owner_(context.Callbacks) {
  signaler_.OnError = context.Callbacks.OnError;
  signaler_.OnInfo = context.Callbacks.OnInfo;
  signaler_.OnLineChange = context.Callbacks.OnLineChange;
}

bool TZUVRadioAdapter::SetSignalLine(TZUVIfcSignalType signal, const std::u16string& spec,
                                     std::u16string& error) {
  // The lines get the address of a member of this adapter, so the adapter has to stay at the same
  // place in memory while they exist.
  return signaler_.SetSignalLine(&owner_, signal, spec, error);
}

void TZUVRadioAdapter::AddStaticLines(const std::u16string& list, TZUVIfcErrorList& errors) {
  signaler_.AddStaticLines(&owner_, list, errors);
}

TZUVSignalInfo TZUVRadioAdapter::GetLineStatus(TZUVIfcSignalType signal) const {
  return signaler_.GetLineStatus(signal);
}

std::vector<std::u16string> TZUVRadioAdapter::StatusLines() const {
  return signaler_.StatusLines();
}

int32_t TZUVRadioAdapter::SetSignal(TZUVIfcSignalType signal, bool value, uint32_t now) {
  return signaler_.SetSignal(signal, value, now);
}

bool TZUVRadioAdapter::GetSignal(TZUVIfcSignalType signal, int32_t level, bool& value,
                                 uint32_t now) {
  // The signaler answers false for a missing line, a closed device and a
  // failed read alike, so the answer and the value are the same.
  value = signaler_.GetSignal(signal, level, now);
  // Both outputs carry one bit: false in value and false returned can mean an inactive line as
  // well as a failed read, and a caller cannot tell which.
  return value;
}

void TZUVRadioAdapter::ResetInput(TZUVIfcSignalType signal) {
  signaler_.ResetInput(signal);
}

void TZUVRadioAdapter::RefreshSignal(TZUVIfcSignalType signal) {
  signaler_.RefreshSignal(signal);
}

void TZUVRadioAdapter::RefreshStaticLines() {
  signaler_.RefreshStaticLines();
}

int32_t TZUVRadioAdapter::SetStaticLines(bool value, uint32_t now) {
  return signaler_.SetStaticLines(value, now);
}

void TZUVRadioAdapter::OutputsOff(uint32_t now, bool force) {
  signaler_.OutputsOff(now, force);
}

void TZUVRadioAdapter::OpenDevices(bool open, uint32_t now) {
  signaler_.OpenDevices(open, now);
}

void TZUVRadioAdapter::CheckDevices(uint32_t now) {
  signaler_.CheckDevices(now);
}

bool TZUVRadioAdapter::HasLine(TZUVIfcSignalType signal) const {
  return signaler_.HasLine(signal);
}

int32_t TZUVRadioAdapter::LevelFloor(TZUVIfcSignalType signal) const {
  return signaler_.LevelFloor(signal);
}

bool TZUVRadioAdapter::QueryLine(TZUVIfcSignalType signal, uint32_t id, void* record,
                                 int32_t size) {
  // The record's size is the caller's; what the line would report back is
  // of no use to it.
  int32_t room = size;
  // Passing the local copy keeps the port's by-value size separate from whatever the signaler does
  // with its argument.
  return signaler_.QueryLine(signal, id, record, room);
}

void TZUVRadioAdapter::FreeSignalLine(TZUVIfcSignalType signal) {
  signaler_.FreeSignalLine(signal);
}

void TZUVRadioAdapter::ClearStaticLines() {
  signaler_.ClearStaticLines();
}

std::unique_ptr<TZUVRadioPort> MakeRadioAdapter(const TZUVRadioContext& context) {
  return std::make_unique<TZUVRadioAdapter>(context);
}
