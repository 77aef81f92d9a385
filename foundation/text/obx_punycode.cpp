/*
 * Converts labels to and from Punycode and applies that to each dot-separated label of a host
 * name. The encoder writes the basic characters first and then, in rising code point order, the
 * distance to each insertion as a variable-length number; the decoder replays those insertions.
 * Both must update the bias through PunycodeAdapt with the same values after each insertion, or
 * the digits that follow are misread. The host functions split at dots and fall back to a plain
 * byte conversion for a label that cannot be converted.
 */
#include "foundation/text/obx_punycode.h"

#include <cstring>


namespace {

constexpr uint32_t kBase = 36;
constexpr uint32_t kTMin = 1;
constexpr uint32_t kTMax = 26;
constexpr uint32_t kSkew = 38;
constexpr uint32_t kDamp = 700;
constexpr uint32_t kInitialBias = 72;
constexpr uint32_t kInitialN = 0x80;
constexpr char kDelimiter = '-';
constexpr uint32_t kMaxInt = 0xFFFFFFFFu;
// Code points are UTF-16 units, so a decoded point above this is bad input.
constexpr uint32_t kMaxPoint = 0xFFFF;

inline bool IsBasic(uint32_t cp) {
  return cp < 0x80;
}

// 0..25 -> 'a'..'z' (or 'A'..'Z' when flagged), 26..35 -> '0'..'9'.
inline char EncodeDigit(uint32_t d, bool upper) {
  // 0 + 22 + 75 is 97, 'a'; 26 + 22 is 48, '0'. The upper-case shift of 32 suits letters, so a
  // flagged digit must be below 26.
  return static_cast<char>(d + 22 + 75 * (d < 26) - ((upper ? 1 : 0) << 5));
}

// The digit value of a byte, kBase for a byte that is no digit.
inline uint32_t DecodeDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - 22u;
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  return kBase;
}

inline bool IsUpperAscii(uint8_t c) {
  return c >= 'A' && c <= 'Z';
}

inline char EncodeBasic(uint32_t cp, bool upper) {
  uint32_t c = cp;
  if (c >= 'a' && c <= 'z' && upper) c -= 'a' - 'A';
  if (c >= 'A' && c <= 'Z' && !upper) c += 'a' - 'A';
  return static_cast<char>(c);
}

// Threshold of digit k for the current bias.
inline uint32_t Threshold(uint32_t k, uint32_t bias) {
  // With the initial bias of 72, the digits at k = 36 and 72 get threshold 1 and the one at k =
  // 108 gets 26. A digit below its threshold ends the number.
  return k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
}

}  // namespace

uint32_t PunycodeAdapt(uint32_t delta, uint32_t num_points, bool first_time) {
  delta = first_time ? delta / kDamp : delta / 2;
  delta += delta / num_points;
  uint32_t k = 0;
  // The limit is 35 * 26 / 2 = 455; each division by 35 stands for one more digit position and
  // adds 36 to the bias.
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

TPunycodeStatus PunycodeEncode(int32_t input_count, const char16_t* input, int32_t& output_length,
                               char* output, const uint8_t* case_flags) {
  if (input_count < 0 || (input_count > 0 && input == nullptr)) return punycode_bad_input;
  const bool measure = output == nullptr;
  const int64_t max_out = measure ? INT32_MAX : output_length;
  int64_t out = 0;
  // put does not check the capacity, so a test of out against max_out has to come before it.
  auto put = [&](char c) {
    if (!measure) output[out] = c;
    ++out;
  };

  // Basic code points first.
  for (int32_t j = 0; j < input_count; ++j) {
    if (IsBasic(input[j])) {
      if (out >= max_out) return punycode_big_output;
      if (case_flags != nullptr) {
        put(EncodeBasic(input[j], case_flags[j] != 0));
      } else {
        put(static_cast<char>(input[j]));
      }
    }
  }
  // b is taken before the delimiter is written, because h counts handled input units and the
  // delimiter is not one of them. Purely basic input still gets the delimiter: "abc" becomes
  // "abc-".
  const auto b = static_cast<uint32_t>(out);
  uint32_t h = b;
  if (b > 0) {
    if (out >= max_out) return punycode_big_output;
    put(kDelimiter);
  }

  uint32_t n = kInitialN;
  uint32_t delta = 0;
  uint32_t bias = kInitialBias;
  const auto count = static_cast<uint32_t>(input_count);
  while (h < count) {
    // The smallest code point not yet handled.
    uint32_t m = kMaxInt;
    // h < count means that some unit is still at or above n, so the search always finds one.
    for (int32_t j = 0; j < input_count; ++j) {
      if (input[j] >= n && input[j] < m) m = input[j];
    }
    // Dividing instead of multiplying keeps the test itself from wrapping; it ensures that the
    // next line stays within 32 bits.
    if (m - n > (kMaxInt - delta) / (h + 1)) return punycode_overflow;
    delta += (m - n) * (h + 1);
    n = m;
    for (int32_t j = 0; j < input_count; ++j) {
      // Each smaller unit is already in the decoder's text, so stepping over it costs one
      // position. For "bücher", delta is (0xFC - 0x80) * 6 = 744, plus 1 for the "b", giving 745.
      if (input[j] < n) {
        if (++delta == 0) return punycode_overflow;
      }
      if (input[j] == n) {
        // The delta as a generalized variable-length integer.
        uint32_t q = delta;
        for (uint32_t k = kBase;; k += kBase) {
          // Testing before the break also covers the final digit written after the loop. For 745
          // the digits are 10, 21 and 0, "kva", so the whole result is "bcher-kva".
          if (out >= max_out) return punycode_big_output;
          const uint32_t t = Threshold(k, bias);
          if (q < t) break;
          put(EncodeDigit(t + (q - t) % (kBase - t), false));
          q = (q - t) / (kBase - t);
        }
        // The last digit is below t, which is at most 26, so it is a letter and can carry the case
        // flag; PunycodeDecode reads the flag back from this same digit.
        put(EncodeDigit(q, case_flags != nullptr && case_flags[j] != 0));
        bias = PunycodeAdapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    // Moves on to the next code point value; the extra step accounts for the insertion position at
    // the end of the text.
    ++delta;
    ++n;
  }
  output_length = static_cast<int32_t>(out);
  return punycode_success;
}

TPunycodeStatus PunycodeDecode(int32_t input_length, const char* input, int32_t& output_count,
                               char16_t* output, uint8_t* case_flags) {
  if (input_length < 0 || (input_length > 0 && input == nullptr)) return punycode_bad_input;
  const bool measure = output == nullptr;
  // Without a buffer no flags can be stored either: they belong to it.
  if (measure) case_flags = nullptr;
  const int64_t max_out = measure ? INT32_MAX : output_count;
  const auto* in = reinterpret_cast<const uint8_t*>(input);

  // The basic code points are those before the last delimiter.
  int32_t b = 0;
  for (int32_t j = 0; j < input_length; ++j) {
    if (in[j] == kDelimiter) b = j;
  }
  if (b > max_out) return punycode_big_output;
  for (int32_t j = 0; j < b; ++j) {
    if (!IsBasic(in[j])) return punycode_bad_input;
    if (case_flags != nullptr) case_flags[j] = IsUpperAscii(in[j]) ? 1 : 0;
    if (!measure) output[j] = in[j];
  }
  auto out = static_cast<uint32_t>(b);

  uint32_t n = kInitialN;
  uint32_t i = 0;
  uint32_t bias = kInitialBias;
  // If the last delimiter is at index 0, or there is none, reading starts at 0; a leading '-' is
  // then rejected as a non-digit. out grows after each pass, so out + 1 in the body is the length
  // including the new unit.
  for (int32_t pos = b > 0 ? b + 1 : 0; pos < input_length; ++out) {
    // One generalized variable-length integer, added to i.
    const uint32_t old_i = i;
    uint32_t w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (pos >= input_length) return punycode_bad_input;
      const uint32_t digit = DecodeDigit(in[pos++]);
      if (digit >= kBase) return punycode_bad_input;
      // Both this test and the one on w divide first, so that neither the sum nor the weight can
      // wrap.
      if (digit > (kMaxInt - i) / w) return punycode_overflow;
      i += digit * w;
      const uint32_t t = Threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return punycode_overflow;
      w *= kBase - t;
    }
    // old_i is 0 just for the first insertion, since i is stepped past the inserted unit at the
    // end of each pass; this matches h == b in the encoder.
    bias = PunycodeAdapt(i - old_i, out + 1, old_i == 0);
    if (i / (out + 1) > kMaxInt - n) return punycode_overflow;
    // i combines the code point advance and the position: for "bcher-kva" i is 745 and the new
    // length 6, so n rises by 124 to 0xFC and the unit goes to index 1.
    n += i / (out + 1);
    i %= out + 1;
    if (n > kMaxPoint) return punycode_bad_input;
    if (out >= max_out) return punycode_big_output;
    if (!measure) {
      // Opens a gap at i by moving the tail up one unit; the ranges overlap, hence memmove. The
      // capacity test above guarantees room for it.
      std::memmove(output + i + 1, output + i, (out - i) * sizeof(char16_t));
      output[i] = static_cast<char16_t>(n);
    }
    if (case_flags != nullptr) {
      std::memmove(case_flags + i + 1, case_flags + i, out - i);
      case_flags[i] = IsUpperAscii(in[pos - 1]) ? 1 : 0;
    }
    ++i;
  }
  output_count = static_cast<int32_t>(out);
  return punycode_success;
}

namespace {

void LabelToAscii(const char16_t* p, size_t n, std::string& out) {
  bool ascii = true;
  for (size_t j = 0; j < n; ++j) {
    if (p[j] >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Only an all-ASCII label goes out as it is: comparing the encoded length
  // with the label's would mistake labels such as U+00A0 ("6a") for ASCII.
  if (!ascii && n <= static_cast<size_t>(INT32_MAX)) {
    const auto count = static_cast<int32_t>(n);
    int32_t len = 0;
    // The first call measures and leaves the exact length in len, which then serves as the
    // capacity for the second call.
    if (PunycodeEncode(count, p, len, nullptr, nullptr) == punycode_success) {
      std::string code(static_cast<size_t>(len), '\0');
      if (PunycodeEncode(count, p, len, code.data(), nullptr) == punycode_success) {
        out += "xn--";
        out.append(code, 0, static_cast<size_t>(len));
        return;
      }
    }
  }
  for (size_t j = 0; j < n; ++j) out.push_back(static_cast<char>(p[j] & 0xFF));
}

void LabelToUnicode(const char* p, size_t n, std::u16string& out) {
  if (n > 4 && n - 4 <= static_cast<size_t>(INT32_MAX) && std::memcmp(p, "xn--", 4) == 0) {
    // The decoded label never has more units than its Punycode has bytes.
    const auto len = static_cast<int32_t>(n - 4);
    // Decoding goes into a separate string, so a failure halfway leaves out untouched for the
    // fallback below.
    std::u16string decoded(static_cast<size_t>(len), u'\0');
    int32_t count = len;
    if (PunycodeDecode(len, p + 4, count, decoded.data(), nullptr) == punycode_success) {
      out.append(decoded, 0, static_cast<size_t>(count));
      return;
    }
  }
  // The cast to uint8_t keeps bytes from 0x80 up from being sign-extended: 0xE9 becomes U+00E9,
  // not U+FFE9.
  for (size_t j = 0; j < n; ++j) out.push_back(static_cast<char16_t>(static_cast<uint8_t>(p[j])));
}

}  // namespace

std::string HostToAscii(const std::u16string& host) {
  std::string out;
  out.reserve(host.size());
  size_t start = 0;
  // start may equal the size, which handles the empty label after a trailing dot: "a." yields "a",
  // the dot and an empty label. The break after the last label ends the loop.
  while (start <= host.size()) {
    size_t dot = host.find(u'.', start);
    if (dot == std::u16string::npos) dot = host.size();
    LabelToAscii(host.data() + start, dot - start, out);
    if (dot == host.size()) break;
    out.push_back('.');
    start = dot + 1;
  }
  return out;
}

std::u16string HostToUnicode(const std::string& host) {
  std::u16string out;
  out.reserve(host.size());
  size_t start = 0;
  // Same walk as in HostToAscii, so the number and position of the dots survive a conversion in
  // this direction too.
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string::npos) dot = host.size();
    LabelToUnicode(host.data() + start, dot - start, out);
    if (dot == host.size()) break;
    out.push_back(u'.');
    start = dot + 1;
  }
  return out;
}
