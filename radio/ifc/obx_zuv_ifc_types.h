// Records shared by the radio interfaces, their lines, the line factory and
// the signaler: a device's wire list, a parsed signal spec and the result
// codes of binding a wire (a line's status, TZUVSignalInfo, is in
// config/types/obx_zuv_cli_types.h, where the engine's radio port can reach
// it). Plain data; any thread.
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
// A tone interface's frequency or amplitude field is no number.
constexpr uint8_t ZUV_BIND_INVALID_VALUE = 6;

// The query id of the test-tone parameters, answered by a SINUS PTT only
// (QueryLine): the caller passes a TZUVTestToneRecord and its size, 12.
constexpr uint32_t ZUVQueryTestTone = 0x6f6a32fd;

// The test tone a SINUS PTT asks for. The interface writes the first nine
// bytes; the caller applies Inverted (the tone sounds while PTT is off).
struct TZUVTestToneRecord {
  int32_t Frequency = 0;  // Hz, 40..3500
  float Amplitude = 0;    // 0.01..1.0
  uint8_t Inverted = 0;   // 1: the wire was bound INVERTED
  uint8_t Reserved[3] = {};
};
static_assert(sizeof(TZUVTestToneRecord) == 12, "the query's record is 12 bytes");

// The required-field bits of a spec's fields 2 to 6 (the types' table of
// required fields uses them).
constexpr uint8_t ZUV_SPEC_FIELD_PARAMETER = 1;
constexpr uint8_t ZUV_SPEC_FIELD_WIRE = 2;
constexpr uint8_t ZUV_SPEC_FIELD_MODE = 4;
constexpr uint8_t ZUV_SPEC_FIELD_EXTRA1 = 8;
constexpr uint8_t ZUV_SPEC_FIELD_EXTRA2 = 16;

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
