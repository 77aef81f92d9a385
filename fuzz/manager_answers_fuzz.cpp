// The answers the server checker and the system-manager client read from
// the network: two answer lines of a probed server, and one trimmed answer
// line of the manager in UTF-8 or CP1251. Validation must either pass or
// raise the invalid-server-response error, and classification must give one
// of its outcomes with the fields that outcome promises.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/types/obx_zuv_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/text/obx_types.h"
#include "fuzz/fuzz_check.h"
#include "proto/obx_zuv_cli_checkmain.h"
#include "proto/obx_zuv_dyn_pass.h"

namespace {

TAnsiUnicodeConverter& Converter(bool cp1251) {
  static TAnsiUnicodeConverter utf8;
  static TAnsiUnicodeConverter cyr;
  static bool ready = false;
  if (!ready) {
    utf8.SetCharset(u"UTF-8");
    cyr.SetCharset(u"CP1251");
    ready = true;
  }
  return cp1251 ? cyr : utf8;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t lf = input.find('\n');
  const std::string line1 = input.substr(0, lf);
  const std::string line2 = lf == std::string::npos ? std::string() : input.substr(lf + 1);
  try {
    ValidateCheckAnswer(line1, line2);
  } catch (const EZUVErrorInvalidServerResponse&) {
  }

  const std::u16string answer = Converter(size % 2 == 1).AnsiToUnicode(TrimA(input));
  const TZUVManagerOutcome dp = ClassifyPasswordAnswer(answer);
  switch (dp.Kind) {
    case TZUVManagerOutcome::mo_Password:
      FUZZ_CHECK(dp.Text == answer && !answer.empty() && answer != u"A");
      break;
    case TZUVManagerOutcome::mo_Rejected:
      break;
    case TZUVManagerOutcome::mo_ManagerError:
      FUZZ_CHECK(dp.Code == kManagerErrorNoAnswer && (answer.empty() || answer == u"-"));
      break;
    default:
      FUZZ_CHECK(false);
  }
  const TZUVManagerOutcome ig = ClassifyRegistrationAnswer(answer, u"N0CALL");
  FUZZ_CHECK(ig.Kind == TZUVManagerOutcome::mo_Registered ||
             (ig.Kind == TZUVManagerOutcome::mo_ManagerError && ig.Code >= 12 && ig.Code <= 14));
  return 0;
}
