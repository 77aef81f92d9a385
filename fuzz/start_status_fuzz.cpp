// Feeds outside bytes to the front end's small readers of what other
// processes write: the start-status record a daemon sends through its pipe,
// the PID-file text, and the command channel's answer lines (one-line and
// counted classification, answer names). The input is used as given (not
// NUL-terminated), so ASan reports any read past its end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/obx_zuv_cli_daemon.h"
#include "config/types/obx_zuv_command_common.h"
#include "config/types/obx_zuv_shared_constants.h"
#include "foundation/checksums/obx_crc.h"
#include "fuzz/fuzz_check.h"

namespace {

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && static_cast<uint8_t>(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && static_cast<uint8_t>(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  const std::string_view text(p, size);

  if (size >= sizeof(TZUVStartStatus)) {
    TZUVStartStatus record;
    std::memcpy(&record, data, sizeof(record));
    const uint16_t crc = Crc16(kStartStatusCrcInit, data, 16);
    FUZZ_CHECK(CheckStartStatus(record) == (crc == (data[16] | (data[17] << 8))));
  }

  if (size <= 0x7FFFFFFF) {
    int32_t pid = -1;
    if (ParsePidFileText(p, static_cast<int32_t>(size), pid)) {
      FUZZ_CHECK(pid >= 1);
      // The digits of the PID stand in the first 20 bytes.
      const std::string digits = std::to_string(pid);
      FUZZ_CHECK(std::string_view(p, size < 20 ? size : 20).find(digits) != std::string_view::npos);
    } else {
      FUZZ_CHECK(pid == -1);
    }
  }

  TZUVChannelCommandAnswer answer = fsca_OK;
  if (ParseAnswerText(text, answer)) {
    FUZZ_CHECK(ZUVChannelAnswerWord(answer) == text);
  }

  const std::string_view line = Trimmed(text);
  const TZUVChannelCommandAnswer one = ClassifyOneLineAnswer(text);
  FUZZ_CHECK(one < TZUVEnumCount<TZUVChannelCommandAnswer>::Value);
  FUZZ_CHECK((one == fsca_NoAnswer) == line.empty());
  FUZZ_CHECK((one == fsca_OK) == (!line.empty() && line[0] == '+'));

  int32_t count = -1;
  const TZUVChannelCommandAnswer counted = ClassifyCountedAnswer(text, count);
  FUZZ_CHECK(counted < TZUVEnumCount<TZUVChannelCommandAnswer>::Value);
  FUZZ_CHECK(count >= 0 && count <= kZUVChannelMaxAnswerCount);
  if (counted == fsca_OK) {
    FUZZ_CHECK(line[0] == '+');
    FUZZ_CHECK(line.substr(1).find_first_not_of("0123456789") == std::string_view::npos);
  } else {
    FUZZ_CHECK(count == 0);
  }
  FUZZ_CHECK(ChannelCountedAnswerTimeMs(count) == count * int64_t{10} + 2000);
  return 0;
}
