#include "radio/ifc/obx_zuv_ifc_com.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstring>

#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/text/obx_types.h"
#include "radio/ifc/obx_zuv_ifc_fixed_wires.h"
#include "radio/ifc/obx_serial_lines.h"

namespace {

struct TComWire {
  const char16_t* Name;
  int32_t Bit;  // of TIOCMGET / TIOCMSET
  bool Output;
};

constexpr TComWire kWires[ZUVComWireCount] = {
    {u"ST", 0x008, false},  {u"SR", 0x010, false},  {u"CTS", 0x020, false},
    {u"DCD", 0x040, false}, {u"RING", 0x080, false}, {u"DSR", 0x100, false},
    {u"LE", 0x001, true},   {u"DTR", 0x002, true},  {u"RTS", 0x004, true}};

static_assert(TIOCM_ST == 0x008 && TIOCM_SR == 0x010 && TIOCM_CTS == 0x020 &&
              TIOCM_CAR == 0x040 && TIOCM_RNG == 0x080 && TIOCM_DSR == 0x100 &&
              TIOCM_LE == 0x001 && TIOCM_DTR == 0x002 && TIOCM_RTS == 0x004);

constexpr int32_t kCtsIndex = 2;

// Control flags: clear the speed field (B0: the kernel then holds DTR and
// RTS low), set 0x2580 (CREAD, PARENB, HUPCL and 0x2000) and CLOCAL.
constexpr tcflag_t kSpeedMask = 0x100F;
constexpr tcflag_t kControlBits = 0x2580;

TZUVIfcWires AllWires() {
  return ListFixedWires(kWires);
}

}  // namespace

TZUVRadioIfcCom::TZUVRadioIfcCom(TZUVRadioIfcOwner* owner, const std::u16string& parameter,
                                 const std::u16string& device)
    : TZUVRadioIfc(owner, rit_COM, parameter, device, device) {}

TZUVRadioIfcCom::~TZUVRadioIfcCom() {
  CloseDevice();
  DoClose();
}

TZUVIfcWires TZUVRadioIfcCom::GetInputWires() const {
  return AllWires();
}

TZUVIfcWires TZUVRadioIfcCom::GetOutputWires() const {
  return AllWires();
}

std::u16string TZUVRadioIfcCom::GetErrorText(int32_t code) const {
  if (code == 0) return std::u16string();
  return SystemToUnicode(SerialErrorText(code));
}

bool TZUVRadioIfcCom::HangUpOnClose() const {
  for (int32_t i = 0; i < ZUVComWireCount; ++i) {
    if (kWires[i].Output && Used_[i] && Inverted_[i]) return false;
  }
  return true;
}

int32_t TZUVRadioIfcCom::DoOpen() {
  DoClose();
  const std::string path = UnicodeToSystem(Parameter());
  int32_t fd = -1;
  const int32_t code = SerialOpen(path, fd, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (code != 0) return code;
  termios attr{};
  int32_t error = SerialGetAttr(fd, attr);
  if (error == 0) {
    ::cfmakeraw(&attr);
    attr.c_cflag = (attr.c_cflag & ~kSpeedMask) | kControlBits | CLOCAL;
    if (!HangUpOnClose()) attr.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    error = SerialSetAttr(fd, attr);
  }
  if (error != 0) {
    SerialClose(fd);
    return error;
  }
  Handle_ = fd;
  return 0;
}

void TZUVRadioIfcCom::DoClose() noexcept {
  if (Handle_ == -1) return;
  SerialClose(Handle_);
  Handle_ = -1;
}

int32_t TZUVRadioIfcCom::DoCheck() {
  bool value = false;
  return ReadWire(kCtsIndex, 0, value);
}

int32_t TZUVRadioIfcCom::WriteWire(int32_t index, bool value) {
  if (!ValidIndex(index)) return EINVAL;
  // A closed port has no descriptor to ask (a refresh may write to a
  // failed port): report it without a system call on a stale number.
  if (Handle_ == -1) return EBADF;
  int32_t bits = 0;
  const int32_t code = SerialGetModemLines(Handle_, bits);
  if (code != 0) return code;
  if (value != Inverted_[index]) {
    bits |= kWires[index].Bit;
  } else {
    bits &= ~kWires[index].Bit;
  }
  return SerialSetModemLines(Handle_, bits);
}

int32_t TZUVRadioIfcCom::ReadWire(int32_t index, int32_t, bool& value) {
  value = false;
  if (!ValidIndex(index)) return EINVAL;
  if (Handle_ == -1) return EBADF;
  int32_t bits = 0;
  const int32_t code = SerialGetModemLines(Handle_, bits);
  if (code != 0) return code;
  value = ((bits & kWires[index].Bit) != 0) != Inverted_[index];
  return 0;
}

bool TZUVRadioIfcCom::IsWireInverted(int32_t index) const {
  return ValidIndex(index) && Inverted_[index];
}

bool TZUVRadioIfcCom::IsWireOutput(int32_t index) const {
  return ValidIndex(index) && kWires[index].Output;
}

TZUVWireName TZUVRadioIfcCom::GetWireName(int32_t index) const {
  return ValidIndex(index) ? TZUVWireName(kWires[index].Name) : TZUVWireName();
}

uint8_t TZUVRadioIfcCom::DoBindWire(uint8_t direction, const std::u16string& name,
                                    TZUVWireInvertedMode mode, const std::u16string&,
                                    const std::u16string&, int32_t& index) {
  const uint8_t result = BindFixedWire(kWires, Used_, Inverted_, direction, name, mode, index);
  if (result != ZUV_BIND_OK) return result;
  // An inverted output bound while the port is open: take HUPCL off now, so
  // a later close cannot key it. A port that refuses is found by the next
  // check.
  if (Handle_ != -1 && Inverted_[index] && kWires[index].Output) {
    termios attr{};
    if (SerialGetAttr(Handle_, attr) == 0) {
      attr.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
      (void)SerialSetAttr(Handle_, attr);
    }
  }
  return ZUV_BIND_OK;
}

bool TZUVRadioIfcCom::CrashAction(int32_t index, TZUVCrashAction& action) const {
  if (Handle_ == -1 || !ValidIndex(index) || !IsWireOutput(index)) return false;
  // Inactive: the line low, or high where it is inverted; only this wire's
  // bit moves.
  action.Kind = Inverted_[index] ? cra_ModemSet : cra_ModemClear;
  action.Fd = Handle_;
  action.Bits = kWires[index].Bit;
  return true;
}
