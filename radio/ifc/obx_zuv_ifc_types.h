// Records shared by the radio interfaces, their lines, the line factory and
// the signaler: a device's wire list, a parsed signal spec, the status of one
// line, and the result codes of binding a wire. Plain data; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/types/obx_zuv_cli_types.h"

// Direction flags of a wire: it can be read (an input) or written (an output).
constexpr uint8_t ZUV_WIRE_INPUT = 1;
constexpr uint8_t ZUV_WIRE_OUTPUT = 2;

// One wire of a device: its name as a spec writes it and its direction flags.
struct TZUVIfcWireRecord {
  std::u16string Name;
  uint8_t Flags = 0;
};
using TZUVIfcWires = std::vector<TZUVIfcWireRecord>;

using TZUVWireName = std::u16string;

// The direction byte of BindWire: 1 binds the wire for writing, any other
// value for reading.
constexpr uint8_t ZUV_BIND_WRITE = 1;
constexpr uint8_t ZUV_BIND_READ = 0;

// Result codes of BindWire; BindResultText gives their texts.
constexpr uint8_t ZUV_BIND_OK = 0;
constexpr uint8_t ZUV_BIND_DEVICE_NOT_FOUND = 1;
constexpr uint8_t ZUV_BIND_NOT_IMPLEMENTED = 2;
constexpr uint8_t ZUV_BIND_WIRE_NOT_FOUND = 3;
constexpr uint8_t ZUV_BIND_WIRE_USED = 4;
constexpr uint8_t ZUV_BIND_INVALID_ACCESS = 5;

// A signal spec after parsing ("COM:/dev/ttyS0:RTS:INVERTED"): every text
// unescaped and trimmed; absent fields are empty, an absent mode NORMAL.
struct TZUVSignalSpec {
  TZUVRadioIfcType Type = rit_UNKNOWN;
  std::u16string Parameter;
  std::u16string Wire;
  TZUVWireInvertedMode WireMode = wim_NORMAL;
  std::u16string Extra1;
  std::u16string Extra2;
};

// The status of one line as the status listing shows it. A line without an
// interface gives the defaults (rit_UNKNOWN, empty texts, not opened).
struct TZUVSignalInfo {
  TZUVRadioIfcType IfcType = rit_UNKNOWN;
  std::u16string Parameter;
  std::u16string Device;
  std::u16string ShownParameter;
  TZUVWireName WireName;
  TZUVWireInvertedMode WireMode = wim_NORMAL;
  bool Opened = false;
};
