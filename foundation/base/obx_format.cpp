/*
 * Builds a string from a format text and an array of tagged arguments in one left-to-right pass.
 * Plain characters are copied; a directive is read as flag, width, precision and letter, takes the
 * next argument, is rendered into a temporary body and then padded into the output. The argument's
 * kind is checked before its value is read, and a mismatch throws, so no partial text is returned.
 */
#include "foundation/base/obx_format.h"

#include <cinttypes>
#include <cstdio>

#include "foundation/base/obx_exception.h"

namespace {

[[noreturn]] void RaiseBadFormat(std::string_view format) {
  std::string msg = "Format '";
  msg.append(format);
  msg += "' invalid or incompatible with argument";
  throw EConvertError(std::move(msg));
}

// Width is a minimum counted in bytes: "ab" at width 5 gets three spaces, while a longer body is
// appended uncut.
void Pad(std::string& out, std::string_view body, int width, bool left) {
  const int fill = width > static_cast<int>(body.size()) ? width - static_cast<int>(body.size()) : 0;
  if (!left) out.append(static_cast<size_t>(fill), ' ');
  out.append(body);
  if (left) out.append(static_cast<size_t>(fill), ' ');
}

// Digits of an unsigned value, left-padded with zeros to at least min_digits.
std::string Digits(uint64_t v, unsigned base, int min_digits) {
  char buf[32];
  int n = 0;
  // The body runs at least once, so zero yields "0" even with no minimum. Digits arrive lowest
  // first and are reversed when copied out.
  do {
    buf[n++] = "0123456789ABCDEF"[v % base];
    v /= base;
  } while (v != 0);
  std::string s;
  for (int i = n; i < min_digits; ++i) s += '0';
  while (n > 0) s += buf[--n];
  return s;
}

}  // namespace

std::string FormatV(std::string_view format, const FormatArg* args, size_t count) {
  std::string out;
  out.reserve(format.size() + 16 * count);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= format.size()) RaiseBadFormat(format);
    if (format[i] == '%') {
      out += '%';
      continue;
    }
    bool left = false;
    if (format[i] == '-') {
      left = true;
      if (++i >= format.size()) RaiseBadFormat(format);
    }
    int width = 0;
    // A leading zero is just part of the number, so "%05d" with 42 pads with spaces, not zeros.
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      width = width * 10 + (format[i] - '0');
      // Checking after each digit keeps the product small enough that int cannot overflow.
      if (width > 4096) RaiseBadFormat(format);
      ++i;
    }
    // -1 means no precision was given; a bare "." means 0, so "%.s" yields empty text.
    int prec = -1;
    if (i < format.size() && format[i] == '.') {
      prec = 0;
      ++i;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        prec = prec * 10 + (format[i] - '0');
        if (prec > 4096) RaiseBadFormat(format);
        ++i;
      }
    }
    // Arguments left over after the last directive are ignored; only missing ones raise.
    if (i >= format.size() || next >= count) RaiseBadFormat(format);
    const FormatArg& a = args[next++];
    const char d = format[i];
    std::string body;
    switch (d) {
      case 'd':
      case 'D':
        if (a.kind() == FormatArg::Kind::Signed) {
          const int64_t v = a.AsSigned();
          // Negating in unsigned arithmetic keeps the lowest int64_t defined: its magnitude, 2^63,
          // does not fit the signed type.
          const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
          // The sign is not counted in the precision: "%.3d" with -5 gives "-005".
          body = (v < 0 ? "-" : "") + Digits(mag, 10, prec);
        } else if (a.kind() == FormatArg::Kind::Unsigned) {
          body = Digits(a.AsUnsigned(), 10, prec);
        } else {
          RaiseBadFormat(format);
        }
        break;
      case 'u':
      case 'U':
      case 'x':
      case 'X': {
        uint64_t v;
        if (a.kind() == FormatArg::Kind::Unsigned) {
          v = a.AsUnsigned();
        } else if (a.kind() == FormatArg::Kind::Signed && a.AsSigned() >= 0) {
          v = static_cast<uint64_t>(a.AsSigned());
        } else {
          RaiseBadFormat(format);
        }
        body = Digits(v, (d == 'u' || d == 'U') ? 10 : 16, prec);
        break;
      }
      case 's':
      case 'S':
        if (a.kind() != FormatArg::Kind::Text) RaiseBadFormat(format);
        body = std::string(a.AsText().substr(0, prec < 0 ? std::string_view::npos : static_cast<size_t>(prec)));
        break;
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'e':
      case 'E': {
        double v;
        if (a.kind() == FormatArg::Kind::Float) {
          v = a.AsFloat();
        } else if (a.kind() == FormatArg::Kind::Signed) {
          v = static_cast<double>(a.AsSigned());
        } else if (a.kind() == FormatArg::Kind::Unsigned) {
          v = static_cast<double>(a.AsUnsigned());
        } else {
          RaiseBadFormat(format);
        }
        // Setting bit 0x20 lower-cases the letter, so "%E" prints a small "e" exponent.
        const char spec[] = {'%', '.', '*', static_cast<char>(d | 0x20), '\0'};
        char buf[512];
        const int n = std::snprintf(buf, sizeof buf, spec, prec < 0 ? (d == 'g' || d == 'G' ? 15 : 2) : prec, v);
        if (n < 0) RaiseBadFormat(format);
        // snprintf returns the untruncated length, so the copy is capped at the 511 characters the
        // buffer can hold.
        body.assign(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
        break;
      }
      default:
        RaiseBadFormat(format);
    }
    Pad(out, body, width, left);
  }
  return out;
}
