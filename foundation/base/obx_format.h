// Type-safe replacement of the run-time's Format for messages built in code.
// Every caller passes a literal format; a directive that does not fit its
// argument raises EConvertError instead of reading the wrong type.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

// One argument of Format: a signed or unsigned integer, a floating value or
// an 8-bit text. The text is referenced, not copied: it must outlive the call.
class FormatArg {
 public:
  enum class Kind { Signed, Unsigned, Float, Text };

  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             !std::is_same_v<T, char>,
                                         int> = 0>
  FormatArg(T v) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Signed;
      i_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::Unsigned;
      u_ = static_cast<uint64_t>(v);
    }
  }
  FormatArg(bool v) : kind_(Kind::Signed), i_(v ? 1 : 0) {}  // NOLINT
  FormatArg(double v) : kind_(Kind::Float), f_(v) {}         // NOLINT
  FormatArg(float v) : kind_(Kind::Float), f_(v) {}          // NOLINT
  FormatArg(const char* s) : kind_(Kind::Text), s_(s ? s : "") {}  // NOLINT
  FormatArg(const std::string& s) : kind_(Kind::Text), s_(s) {}    // NOLINT
  FormatArg(std::string_view s) : kind_(Kind::Text), s_(s) {}      // NOLINT

  Kind kind() const { return kind_; }
  int64_t AsSigned() const { return i_; }
  uint64_t AsUnsigned() const { return u_; }
  double AsFloat() const { return f_; }
  std::string_view AsText() const { return s_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string_view s_;
};

// Directives: %d (signed or unsigned integer), %u (non-negative integer),
// %x (integer in upper-case hexadecimal, as the run-time wrote it), %s
// (text), %f %g %e (floating, integers accepted), %% (a percent sign).
// Flags: '-' (left-justify), a width and a '.precision' (digits of %f/%e/%g,
// minimum digits of %d/%u/%x, maximum characters of %s).
// Raises EConvertError "Format '<format>' invalid or incompatible with
// argument" for an unknown directive, a missing argument or a kind mismatch.
std::string FormatV(std::string_view format, const FormatArg* args, size_t count);

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  return FormatV(format, list.data(), list.size());
}
