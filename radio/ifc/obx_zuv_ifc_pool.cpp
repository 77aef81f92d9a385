/*
 * Owns interface objects in a map keyed by type name and device text and lends out plain pointers,
 * which stay valid until the pool is destroyed because entries are never removed.
 */
#include "radio/ifc/obx_zuv_ifc_pool.h"

#include <utility>

#include "config/types/obx_zuv_shared_constants.h"
#include "foundation/containers/obx_unicodestringlist.h"

TZUVRadioIfcPool::~TZUVRadioIfcPool() {
  // Closes every device while all the objects still exist; the map frees them only after this body
  // ends.
  for (auto& item : Items_) item.second->CloseDevice();
}

std::u16string TZUVRadioIfcPool::KeyOf(std::u16string_view typeName, const std::u16string& device) {
  std::u16string key(typeName);
  key += u'|';
  key += device;
  return key;
}

TZUVRadioIfc* TZUVRadioIfcPool::Find(TZUVRadioIfcType type, const std::u16string& device) const {
  const auto it = Items_.find(KeyOf(ZUVRadioIfcTypeNameOf(type), device));
  return it == Items_.end() ? nullptr : it->second.get();
}

TZUVRadioIfc* TZUVRadioIfcPool::Add(std::unique_ptr<TZUVRadioIfc> ifc) {
  std::u16string key = KeyOf(ifc->TypeName(), ifc->Device());
  if (Items_.count(key) != 0) throw EStringListError("Duplicate string");
  // Taken before the move below, which leaves ifc empty.
  TZUVRadioIfc* stored = ifc.get();
  Items_.emplace(std::move(key), std::move(ifc));
  return stored;
}
