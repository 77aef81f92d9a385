// Helpers for interfaces whose wires are a fixed table (the serial port's
// modem lines, the CM108's pins and buttons): each entry has at least
// `Name` (upper-case text) and `Output` (true for a wire that is written).
// The interface keeps its own used and inverted flags per entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/text/obx_types.h"
#include "radio/ifc/obx_zuv_ifc_types.h"

// Every wire of the table with its direction.
template <typename TWire, size_t N>
TZUVIfcWires ListFixedWires(const TWire (&table)[N]) {
  TZUVIfcWires wires;
  wires.reserve(N);
  for (const TWire& w : table) {
    wires.push_back({w.Name, w.Output ? ZUV_WIRE_OUTPUT : ZUV_WIRE_INPUT});
  }
  return wires;
}

// Binds a wire by name (compared upper-cased, ASCII): ZUV_BIND_WIRE_NOT_FOUND
// for an unknown name, ZUV_BIND_WIRE_USED when it is bound already,
// ZUV_BIND_INVALID_ACCESS when the direction is not the wire's; else marks it
// used with its inversion and gives its index.
template <typename TWire, size_t N>
uint8_t BindFixedWire(const TWire (&table)[N], bool (&used)[N], bool (&inverted)[N],
                      uint8_t direction, const std::u16string& name, TZUVWireInvertedMode mode,
                      int32_t& index) {
  const std::u16string upper = AsciiUpperCaseU(name);
  for (size_t i = 0; i < N; ++i) {
    if (upper != table[i].Name) continue;
    if (used[i]) return ZUV_BIND_WIRE_USED;
    if ((direction == ZUV_BIND_WRITE) != table[i].Output) return ZUV_BIND_INVALID_ACCESS;
    inverted[i] = mode == wim_INVERTED;
    used[i] = true;
    index = static_cast<int32_t>(i);
    return ZUV_BIND_OK;
  }
  return ZUV_BIND_WIRE_NOT_FOUND;
}
