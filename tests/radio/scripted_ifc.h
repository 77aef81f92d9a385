// A device class written for the tests of the interface base and its lines:
// three wires ("OUT" and "AUX" outputs, "IN" an input), result codes set by
// the test, and a journal of every device call ("open", "close", "check",
// "write OUT 1", "read IN"). Written values are logical (before inversion)
// and stored per wire; inversion is applied as a device would, so the
// journal shows the level on the wire ("write OUT 1" = line high).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "radio/ifc/obx_zuv_cli_ifc.h"

class ScriptedIfc : public TZUVRadioIfc {
 public:
  static constexpr int32_t kOut = 0, kAux = 1, kIn = 2;

  explicit ScriptedIfc(const std::u16string& device = u"dev0")
      : TZUVRadioIfc(nullptr, rit_COM, device, device, device) {}
  ~ScriptedIfc() override { CloseDevice(); }

  // Codes the next calls return (0 = success); they stay until changed.
  int32_t OpenCode = 0;
  int32_t CheckCode = 0;
  int32_t WriteCode = 0;
  int32_t ReadCode = 0;
  bool InputLevel = false;  // level on the IN wire
  bool Opened = false;      // the "device" is open

  std::vector<std::string> Journal;
  // Level last put on each wire (after inversion); -1 never written.
  int32_t Level[3] = {-1, -1, -1};

  std::u16string GetErrorText(int32_t code) const override {
    return code == 0 ? std::u16string() : u"error " + std::u16string(1, char16_t(u'0' + code % 10));
  }
  int32_t WriteWire(int32_t index, bool value) override {
    const bool level = value != Inverted[index];
    Journal.push_back("write " + Name8(index) + (level ? " 1" : " 0"));
    if (WriteCode != 0) return WriteCode;
    Level[index] = level ? 1 : 0;
    return 0;
  }
  int32_t ReadWire(int32_t index, int32_t, bool& value) override {
    Journal.push_back("read " + Name8(index));
    if (ReadCode != 0) return ReadCode;
    value = InputLevel != Inverted[index];
    return 0;
  }
  bool IsWireInverted(int32_t index) const override { return Inverted[index]; }
  bool IsWireOutput(int32_t index) const override { return index != kIn; }
  TZUVWireName GetWireName(int32_t index) const override {
    static const char16_t* const names[] = {u"OUT", u"AUX", u"IN"};
    return index >= 0 && index < 3 ? names[index] : u"";
  }

  bool Inverted[3] = {false, false, false};
  bool Used[3] = {false, false, false};

  // Journal entries since the last call, then cleared.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    out.swap(Journal);
    return out;
  }

 protected:
  int32_t DoOpen() override {
    Journal.push_back("open");
    if (OpenCode != 0) return OpenCode;
    Opened = true;
    return 0;
  }
  void DoClose() noexcept override {
    if (!Opened) return;
    Journal.push_back("close");
    Opened = false;
  }
  int32_t DoCheck() override {
    Journal.push_back("check");
    return CheckCode;
  }
  uint8_t DoBindWire(uint8_t direction, const std::u16string& name, TZUVWireInvertedMode mode,
                     const std::u16string&, const std::u16string&, int32_t& index) override {
    int32_t found = -1;
    for (int32_t i = 0; i < 3; ++i) {
      if (name == GetWireName(i)) found = i;
    }
    if (found < 0) return ZUV_BIND_WIRE_NOT_FOUND;
    if (Used[found]) return ZUV_BIND_WIRE_USED;
    if ((direction == ZUV_BIND_WRITE) != IsWireOutput(found)) return ZUV_BIND_INVALID_ACCESS;
    Used[found] = true;
    Inverted[found] = mode == wim_INVERTED;
    index = found;
    return ZUV_BIND_OK;
  }

 private:
  std::string Name8(int32_t index) const {
    static const char* const names[] = {"OUT", "AUX", "IN"};
    return names[index];
  }
};
