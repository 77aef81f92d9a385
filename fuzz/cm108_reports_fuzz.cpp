// What a hidraw device hands the CM108 interface, in arbitrary pieces: the
// reader never overruns its buffer, keeps fewer than a report's bytes cut
// short (dropped when the device is reopened after an error), and the
// button state is the first byte of the newest whole 4-byte report.
//
// Input: byte 0 picks the wire read and the inversion; then pieces, each a
// length byte (0: "nothing now", 0xFF: an I/O error, 0xFE: the device gone)
// and that many bytes (cut at the input's end).
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "radio/ifc/obx_hidraw_calls.h"
#include "radio/ifc/obx_zuv_ifc_cm108.h"

namespace {

constexpr int32_t kFd = 1000;

struct TScript {
  const uint8_t* Data = nullptr;
  size_t Size = 0;
  size_t Pos = 0;
  // The model: bytes of a report cut short, and the first byte of the
  // newest whole report since the start.
  std::vector<uint8_t> Pending;
  uint8_t State = 0;
};

TScript g_script;

int32_t ScriptedRead(int32_t fd, void* buffer, int32_t size, int32_t& done) {
  done = 0;
  if (fd != kFd || size < 0) std::abort();
  TScript& s = g_script;
  if (s.Pos >= s.Size) return EAGAIN;
  const uint8_t len = s.Data[s.Pos++];
  if (len == 0) return EAGAIN;
  if (len == 0xFF) return EIO;
  if (len == 0xFE) return ENODEV;
  size_t n = len;
  if (n > s.Size - s.Pos) n = s.Size - s.Pos;
  if (n > static_cast<size_t>(size)) n = static_cast<size_t>(size);  // the kernel cuts a report short
  std::memcpy(buffer, s.Data + s.Pos, n);
  for (size_t i = 0; i < n; ++i) {
    s.Pending.push_back(s.Data[s.Pos + i]);
    if (s.Pending.size() == static_cast<size_t>(ZUVCm108InputReportSize)) {
      s.State = s.Pending[0];
      s.Pending.clear();
    }
  }
  s.Pos += len > s.Size - s.Pos ? s.Size - s.Pos : len;
  done = static_cast<int32_t>(n);
  return 0;
}

const THidrawCalls& Calls() {
  static const THidrawCalls calls{
      [](const char*, int32_t, int32_t, int32_t& fd) {
        fd = kFd;
        return 0;
      },
      ScriptedRead,
      [](int32_t fd, const void*, int32_t size, int32_t& done) {
        if (fd != kFd) std::abort();
        done = size;
        return 0;
      },
      [](int32_t fd) {
        if (fd != kFd) std::abort();
        return 0;
      },
  };
  return calls;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 14) return 0;
  SetHidrawCalls(&Calls());
  g_script = TScript();
  g_script.Data = data + 1;
  g_script.Size = size - 1;
  const bool button_up = (data[0] & 1) == 0;
  const bool inverted = (data[0] & 2) != 0;
  {
    TZUVRadioIfcCm108 cm(nullptr, u"/fake/hidraw0", u"/fake/hidraw0");
    int32_t index = -1;
    if (cm.BindWire(ZUV_BIND_READ, button_up ? u"VOLUP" : u"VOLDN",
                    inverted ? wim_INVERTED : wim_NORMAL, u"", u"", index) != ZUV_BIND_OK) {
      std::abort();
    }
    if (!cm.EnsureOpen(0, true)) std::abort();
    for (int32_t pass = 0; pass < 4096 && g_script.Pos < g_script.Size; ++pass) {
      bool value = false;
      const int32_t code = cm.ReadWire(index, 0, value);
      if (cm.InCount() < 0 || cm.InCount() >= ZUVCm108InputReportSize) std::abort();
      if (static_cast<size_t>(cm.InCount()) != g_script.Pending.size()) std::abort();
      if (cm.InState() != g_script.State) std::abort();
      const uint8_t mask = button_up ? 0x01 : 0x02;
      if (code == 0 && value != (((g_script.State & mask) != 0) != inverted)) std::abort();
      if (code != 0) {
        // A device error: closed, then reopened at a report boundary.
        cm.MarkFailed(0);
        if (!cm.EnsureOpen(0, true)) std::abort();
        g_script.Pending.clear();
      }
    }
  }
  SetHidrawCalls(nullptr);
  return 0;
}
