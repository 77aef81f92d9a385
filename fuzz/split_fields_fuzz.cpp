// Lines of the state files and sound tables cut into fields: no read
// outside the line, every field inside it, and without skipping the fields
// joined by the delimiter give the line back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/system/obx_tgetopt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool skip_empty = (data[0] & 1) != 0;
  const int32_t max = (data[0] >> 1) % 12;  // 0..11 fields
  const char delim = static_cast<char>(data[1]);
  // An exact-size copy, so that a read past the end is caught.
  const size_t len = size - 2;
  std::unique_ptr<char[]> line(new char[len == 0 ? 1 : len]);
  for (size_t i = 0; i < len; ++i) line[i] = static_cast<char>(data[i + 2]);
  std::vector<TSplitField> fields(static_cast<size_t>(max) + 1);
  TSplitFieldsRequest r;
  r.Text = line.get();
  r.Length = static_cast<int32_t>(len);
  r.Fields = fields.data();
  r.MaxFields = max;
  r.Delimiter = delim;
  r.SkipEmpty = skip_empty;
  const int32_t count = SplitFields(r);
  if (count == -2) return 0;
  if (count < 0 || count > max) std::abort();
  std::string joined;
  for (int32_t i = 0; i < max; ++i) {
    const TSplitField& f = fields[static_cast<size_t>(i)];
    if (f.Len < 0 || f.Ptr < line.get() || f.Ptr + f.Len > line.get() + len) std::abort();
    if (i >= count && (f.Len != 0 || f.Ptr != line.get() + len)) std::abort();
    if (i < count) {
      for (int32_t k = 0; k < f.Len; ++k) {
        const unsigned char b = static_cast<unsigned char>(f.Ptr[k]);
        if ((b < 0x20 && b != 0x09) || f.Ptr[k] == delim) std::abort();
      }
      if (skip_empty && f.Len == 0) std::abort();
      if (i > 0) joined += delim;
      joined.append(f.Ptr, static_cast<size_t>(f.Len));
    }
  }
  if (!skip_empty && count < max && joined != std::string(line.get(), len)) std::abort();
  return 0;
}
