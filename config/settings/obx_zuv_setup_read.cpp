/*
 * Wraps the ini object's typed getters so that section readers share one set of defaulting rules.
 * The wrappers hold no state; several forward directly, while the others add a range check, port
 * parsing or a remapping of the result.
 */
#include "config/settings/obx_zuv_setup_read.h"

#include "foundation/ini/obx_inifile_utf8.h"
#include "foundation/text/obx_types.h"

std::u16string ReadIniText(const TIniFileUTF8& ini, const std::u16string& section,
                           const std::u16string& key, const std::u16string& def) {
  // The last argument is the result for a present but empty value, which therefore does not become
  // def.
  return ini.ReadStringEx(section, key, def, std::u16string());
}

std::u16string ReadIniTextRaw(const TIniFileUTF8& ini, const std::u16string& section,
                              const std::u16string& key, const std::u16string& def) {
  return ini.ReadStringRaw(section, key, def);
}

int32_t ReadIniInt(const TIniFileUTF8& ini, const std::u16string& section,
                   const std::u16string& key, int32_t def) {
  return ini.ReadInteger(section, key, def);
}

uint32_t ReadIniUInt32(const TIniFileUTF8& ini, const std::u16string& section,
                       const std::u16string& key, uint32_t def) {
  // Read as 64 bits so that 4294967295 fits and "-5" is seen as negative instead of wrapping to a
  // large number.
  const int64_t v = ini.ReadInt64(section, key, def);
  if (v < 0 || v > 4294967295LL) return def;
  return static_cast<uint32_t>(v);
}

int32_t ReadIniInteger(const TIniFileUTF8& ini, const std::u16string& section,
                       const std::u16string& key, int32_t def) {
  uint16_t port = 0;
  // def makes the round trip as text when the key is absent. A def of -1 fails ParsePort as "-1"
  // and is still returned, by this line.
  if (!ParsePort(ini.ReadString(section, key, IntToStrU(def)), port)) return def;
  return port;
}

bool ReadIniBool(const TIniFileUTF8& ini, const std::u16string& section, const std::u16string& key,
                 bool def) {
  return ini.ReadBool(section, key, def);
}

int32_t ReadIniBoolRaw(const TIniFileUTF8& ini, const std::u16string& section,
                       const std::u16string& key) {
  return ini.ReadBoolRaw(section, key, -1);
}

uint8_t ReadIniTriState(const TIniFileUTF8& ini, const std::u16string& section,
                        const std::u16string& key) {
  const int32_t raw = ReadIniBoolRaw(ini, section, key);
  // Maps -1 to 0, 0 to 1 and 1 to 2, so a zeroed field means "not given".
  return raw < 0 ? 0 : (raw == 0 ? 1 : 2);
}

float ReadIniFloat(const TIniFileUTF8& ini, const std::u16string& section,
                   const std::u16string& key, float def) {
  return ini.ReadFloat(section, key, def, TFloatFormat());
}
