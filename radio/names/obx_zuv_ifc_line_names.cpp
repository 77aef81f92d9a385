#include "radio/names/obx_zuv_ifc_line_names.h"

#include <cstdint>

#include "foundation/text/obx_strutils.h"
#include "foundation/text/obx_types.h"

namespace {

// Position of the first digit after the first "{" and the end of the digit
// run; false when the name is not numbered. The value is capped while
// scanning so a long digit run cannot overflow.
bool ScanNumber(const std::u16string& name, size_t& brace, size_t& digitsEnd, int32_t& value) {
  brace = name.find(u'{');
  if (brace == std::u16string::npos) return false;
  size_t i = brace + 1;
  int64_t v = 0;
  while (i < name.size() && name[i] >= u'0' && name[i] <= u'9') {
    if (v < INT32_MAX) v = v * 10 + (name[i] - u'0');
    ++i;
  }
  if (i == brace + 1) return false;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < 1) return false;
  digitsEnd = i;
  value = static_cast<int32_t>(v);
  return true;
}

}  // namespace

bool IsNumberedName(const std::u16string& name) {
  size_t brace = 0, end = 0;
  int32_t value = 0;
  return ScanNumber(name, brace, end, value);
}

bool SplitNameSuffix(const std::u16string& name, std::u16string& base, int32_t& number) {
  size_t brace = 0, end = 0;
  int32_t value = 0;
  if (!ScanNumber(name, brace, end, value)) return false;
  if (end + 1 != name.size() || name[end] != u'}') return false;
  // The blank before "{" belongs to the suffix, not the base.
  std::u16string head = name.substr(0, brace);
  if (!head.empty()) head.pop_back();
  base = TrimU(head);
  number = value;
  return true;
}

std::vector<std::u16string> MakeLineNamesUnique(const std::vector<std::u16string>& names) {
  std::vector<std::u16string> out = names;
  const size_t n = out.size();
  // Names renamed by an earlier step must not be matched again.
  std::vector<bool> changed(n, false);
  for (size_t i = 0; i < n; ++i) {
    if (changed[i] || IsNumberedName(out[i])) continue;
    const std::u16string text = out[i];
    bool hasTwin = false;
    for (size_t j = i + 1; j < n && !hasTwin; ++j)
      hasTwin = !changed[j] && out[j] == text && !IsNumberedName(out[j]);
    if (!hasTwin) continue;
    int32_t k = 0;
    for (size_t j = i; j < n; ++j) {
      if (changed[j] || out[j] != text || IsNumberedName(out[j])) continue;
      ++k;
      out[j] = text + u" {" + IntToStrU(k) + u"}";
      changed[j] = true;
    }
  }
  return out;
}
