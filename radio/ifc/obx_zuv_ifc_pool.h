// The interfaces of one signaler, shared by its lines: one object per type
// and device. Keys are the type's name, "|" and the device text
// ("COM|/dev/ttyS0"), compared exactly: device paths are case-sensitive, so
// FILE:/tmp/PTT and FILE:/tmp/ptt are two interfaces. No locking (the
// signaler's lock covers it).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "radio/ifc/obx_zuv_cli_ifc.h"

class TZUVRadioIfcPool {
 public:
  TZUVRadioIfcPool() = default;
  // Closes (deliberately, outputs inactive) and frees every interface. The
  // lines bound to them must be gone first.
  ~TZUVRadioIfcPool();
  TZUVRadioIfcPool(const TZUVRadioIfcPool&) = delete;
  TZUVRadioIfcPool& operator=(const TZUVRadioIfcPool&) = delete;

  // The interface stored under the type's name + "|" + device, or nullptr.
  TZUVRadioIfc* Find(TZUVRadioIfcType type, const std::u16string& device) const;
  // Takes the interface and stores it under its TypeName + "|" + Device;
  // a key already present raises EStringListError "Duplicate string" and
  // the interface is freed. Returns the stored interface.
  TZUVRadioIfc* Add(std::unique_ptr<TZUVRadioIfc> ifc);
  int32_t Count() const { return static_cast<int32_t>(Items_.size()); }

  static std::u16string KeyOf(std::u16string_view typeName, const std::u16string& device);

 private:
  std::map<std::u16string, std::unique_ptr<TZUVRadioIfc>> Items_;
};
