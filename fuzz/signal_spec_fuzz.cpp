// Feeds outside bytes (a signal spec or a STATIC list from the configuration
// file, or the input check's spec) as UTF-8 to the spec parser for every
// signal and in the input check's form, to the line factory of a signaler
// for every single signal and to the STATIC list. Nothing may be
// opened (every serial-line and hidraw call aborts; a FILE interface that
// was never opened touches no file), and the only exceptions allowed are
// the configuration messages of the parser and the factory.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/types/obx_zuv_cli_types.h"
#include "foundation/base/obx_exception.h"
#include "foundation/text/obx_types.h"
#include "radio/ifc/obx_hidraw_calls.h"
#include "radio/ifc/obx_serial_lines.h"
#include "radio/ifc/obx_zuv_ifc_line.h"
#include "radio/signaler/obx_zuv_cli_signaler.h"

namespace {

[[noreturn]] void NoDeviceCall() {
  std::abort();
}

const TSerialLineCalls kNoCalls{
    [](const char*, int32_t, int32_t, int32_t&) -> int32_t { NoDeviceCall(); },
    [](int32_t, termios&) -> int32_t { NoDeviceCall(); },
    [](int32_t, int32_t, const termios&) -> int32_t { NoDeviceCall(); },
    [](int32_t, int32_t&) -> int32_t { NoDeviceCall(); },
    [](int32_t, int32_t) -> int32_t { NoDeviceCall(); },
    [](int32_t) -> int32_t { NoDeviceCall(); }};

const THidrawCalls kNoHidrawCalls{
    [](const char*, int32_t, int32_t, int32_t&) -> int32_t { NoDeviceCall(); },
    [](int32_t, void*, int32_t, int32_t&) -> int32_t { NoDeviceCall(); },
    [](int32_t, const void*, int32_t, int32_t&) -> int32_t { NoDeviceCall(); },
    [](int32_t) -> int32_t { NoDeviceCall(); }};

bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// The texts a spec may be refused with.
void CheckRefusal(const Exception& e) {
  const std::string& m = e.Message();
  if (StartsWith(m, "Invalid radio interface configuration: \"") ||
      StartsWith(m, "Invalid radio interface type: \"") || StartsWith(m, "Interface type ") ||
      StartsWith(m, "Invalid wire mode: \"") || StartsWith(m, "Radio interface type \"")) {
    return;
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  SetSerialLineCalls(&kNoCalls);
  SetHidrawCalls(&kNoHidrawCalls);
  const std::u16string text = Utf8BufToUnicode(data, static_cast<int32_t>(size));
  const TZUVIfcSignalType signals[] = {ist_PTT, ist_COS, ist_LIGHT, ist_CONNECT, ist_STATIC};
  for (const TZUVIfcSignalType signal : signals) {
    try {
      const TZUVSignalSpec spec = ParseSignalSpec(signal, text);
      if (spec.Type == rit_UNKNOWN || spec.WireMode > wim_INVERTED) std::abort();
    } catch (const Exception& e) {
      CheckRefusal(e);
    }
  }
  // The input check's form: COS rules with the wire optional.
  try {
    const TZUVSignalSpec spec = ParseSignalSpec(ist_COS, text, ZUV_SPEC_FIELD_WIRE);
    if (spec.Type == rit_UNKNOWN || spec.WireMode > wim_INVERTED) std::abort();
  } catch (const Exception& e) {
    CheckRefusal(e);
  }
  TZUVSignaler signaler;
  for (const TZUVIfcSignalType signal : signals) {
    std::u16string error;
    try {
      const bool made = signaler.SetSignalLine(nullptr, signal, text, error);
      if (made != signaler.HasLine(signal) && signal != ist_STATIC) std::abort();
      if (!made && signal != ist_STATIC && error.empty()) std::abort();
    } catch (const Exception& e) {
      CheckRefusal(e);
    }
  }
  TZUVIfcErrorList errors;
  try {
    signaler.AddStaticLines(nullptr, text, errors);
  } catch (const Exception& e) {
    CheckRefusal(e);
  }
  int32_t made = 0;
  for (const TZUVIfcErrorRec& r : errors) {
    if (r.Spec.empty()) std::abort();
    if (r.ErrorText.empty()) ++made;
  }
  if (made != signaler.StaticLineCount()) std::abort();
  return 0;
}
