// Drives the loop locker with a stream of private messages and expiry
// passes made of outside bytes: senders, raw texts and tick steps (wrapping
// included). The locker must never hold more than its cap, and every answer
// must leave the key in the state it promises.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_check.h"
#include "proto/obx_zuv_cli_loop_locker.h"

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TZUVMessageParams message;
  message.LoopDetectionTime = 1;
  message.LoopProtectionTime = 10;
  TZUVCLILoopLocker locker(message);
  uint32_t now = 0xFFFFC000u;
  size_t i = 0;
  while (i < size) {
    const uint8_t op = data[i++];
    now += static_cast<uint32_t>(op & 0x0F) * 700u;
    if ((op & 0xC0) == 0xC0) {
      locker.Expire(now);
      continue;
    }
    // A sender of one unit and a raw text of up to 15 bytes; a counter in
    // the text makes many distinct keys so the cap is reached.
    const std::u16string sender(1, static_cast<char16_t>(op >> 4));
    const size_t n = i < size ? (data[i++] & 0x0F) : 0;
    std::string raw(reinterpret_cast<const char*>(data + i), n <= size - i ? n : size - i);
    i += raw.size();
    if (op & 0x80) raw += std::to_string(i);
    const TZUVCLILoopLockerData* before = locker.Find(sender, raw);
    const bool was_present = before != nullptr;
    const bool allowed = locker.CheckAndLock(sender, raw, now);
    const TZUVCLILoopLockerData* after = locker.Find(sender, raw);
    if (allowed) {
      FUZZ_CHECK(after != nullptr && after->Locked && after->Time == now && after->Count == 1);
    } else if (was_present) {
      FUZZ_CHECK(after != nullptr && after->Locked);
    } else {
      FUZZ_CHECK(after == nullptr && locker.Count() == kLoopLockerMaxEntries);
    }
    FUZZ_CHECK(locker.Count() <= kLoopLockerMaxEntries);
  }
  return 0;
}
