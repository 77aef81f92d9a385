/*
 * Parses and prints IP address texts, takes raw address bytes out of socket addresses, creates
 * uniquely named directories and computes the local offset from UTC. The IPv6 tests and the
 * conversion to bytes run through ParseIPv6, which cuts the text at colons and hands each group to
 * ParseHex16. ExpandIPv6Text works on the text alone and does not check the digits of the groups.
 * Both directory functions share MakeUniqueTempDirImpl and differ in how they report its result.
 * The name counter belongs to the caller and is advanced in place, so threads sharing one need
 * their own locking.
 */
#include "foundation/system/obx_ipaddr_tmp.h"

#include <netinet/in.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <random>

#include "foundation/base/obx_exception.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/text/obx_types.h"

namespace {

// Control characters and NUL count as blanks too. Without the cast, bytes from 0x80 up would be
// negative where char is signed and would pass as blanks.
bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

void TrimSpan(const char*& b, const char*& e) {
  while (b < e && IsBlank(*b)) ++b;
  while (e > b && IsBlank(e[-1])) --e;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hexadecimal number 0..65535 filling [b, e) after trimming; any number of
// leading zeros is allowed.
bool ParseHex16(const char* b, const char* e, uint16_t& value) {
  TrimSpan(b, e);
  if (b == e) return false;
  uint32_t acc = 0;
  for (; b < e; ++b) {
    const int d = HexValue(*b);
    if (d < 0) return false;
    acc = acc * 16 + static_cast<uint32_t>(d);
    // Tested after each digit, so acc is at most 0xFFFF before the next multiplication and cannot
    // wrap, however long the text is.
    if (acc > 0xFFFF) return false;
  }
  value = static_cast<uint16_t>(acc);
  return true;
}

// The one IPv6 text parser behind IsIPv6Text and IPv6TextToBytes, so that
// what one accepts the other converts.
bool ParseIPv6(const char* p, size_t n, uint8_t (&out)[16]) {
  // Cleared first so that a refused text leaves zeros, and so that the groups covered by "::" need
  // no writing later.
  std::memset(out, 0, sizeof out);
  const char* b = p;
  const char* e = p + n;
  if (const void* pct = std::memchr(p, '%', n)) {
    const char* zone = static_cast<const char*>(pct);
    uint16_t ignored;
    // An empty zone ("fe80::1%") and an interface name ("%eth0") are both refused, since the zone
    // must be a hexadecimal number.
    if (!ParseHex16(zone + 1, e, ignored)) return false;
    e = zone;
  }
  TrimSpan(b, e);

  // Cut at ':'; a part is "empty" only when nothing stands between the
  // colons. A valid text has at most 9 parts ("1:2:3:4:5:6:7::").
  struct Span {
    const char* b;
    const char* e;
    bool empty() const { return b == e; }
  };
  Span parts[9];
  int k = 0;
  for (const char* s = b;;) {
    // After a final colon s equals e, the search covers no bytes, and one last empty part is
    // recorded; the test for a trailing "::" relies on it.
    const void* c = std::memchr(s, ':', static_cast<size_t>(e - s));
    const char* stop = c ? static_cast<const char*>(c) : e;
    // Tested before the store, so a tenth part is refused instead of being written past the array.
    if (k == 9) return false;
    parts[k++] = Span{s, stop};
    if (stop == e) break;
    s = stop + 1;
  }
  if (k < 3) return false;  // at least "::" or eight groups
  // Needs its own case: the leading "::" would use up parts 0 and 1, and the empty part 2 would
  // then be refused as a second gap.
  if (k == 3 && parts[0].empty() && parts[1].empty() && parts[2].empty()) return true;  // "::"

  int first = 0;
  int last = k - 1;
  int gap = -1;  // index among the groups where the zero run goes
  bool trailing = false;
  if (parts[0].empty()) {  // leading "::"
    // A single leading colon, as in ":1:2", is refused here.
    if (!parts[1].empty()) return false;
    gap = 0;
    first = 2;
  }
  if (parts[last].empty()) {  // trailing "::"
    // The middle test keeps the last two parts from overlapping those already taken by a leading
    // "::". For "1::" the parts are "1", "", "", and last drops from 2 to 0.
    if (gap >= 0 || last - 1 < first || !parts[last - 1].empty()) return false;
    trailing = true;
    last -= 2;
  }
  uint16_t groups[8];
  int g = 0;
  for (int i = first; i <= last; ++i) {
    if (parts[i].empty()) {  // inner "::"
      if (gap >= 0 || trailing) return false;
      gap = g;
      continue;
    }
    // The g == 8 test must come first, because nine non-empty parts would otherwise write
    // groups[8].
    if (g == 8 || !ParseHex16(parts[i].b, parts[i].e, groups[g])) return false;
    ++g;
  }
  if (trailing) gap = g;
  // "::" stands for at least one zero group.
  if (gap >= 0 ? g > 7 : g != 8) return false;
  // For "1::2" g is 2, gap is 1 and zeros is 6: the first group goes to slot 0, then slot jumps
  // from 1 to 7 and the second group fills bytes 14 and 15. With a trailing "::" gap equals g, so
  // the loop never meets it and the cleared bytes stay.
  const int zeros = 8 - g;
  int slot = 0;
  for (int i = 0; i < g; ++i) {
    if (i == gap) slot += zeros;
    out[2 * slot] = static_cast<uint8_t>(groups[i] >> 8);
    out[2 * slot + 1] = static_cast<uint8_t>(groups[i]);
    ++slot;
  }
  return true;
}

bool IsIPv4Part(const char* b, const char* e) {
  TrimSpan(b, e);
  if (b == e) return false;
  uint32_t v = 0;
  for (; b < e; ++b) {
    if (*b < '0' || *b > '9') return false;
    v = v * 10 + static_cast<uint32_t>(*b - '0');
    if (v > 255) return false;
  }
  return true;
}

// Shared by both forms: the code and, for the raising form, the path that
// failed to be made.
int32_t MakeUniqueTempDirImpl(const std::string& directory, const std::string& prefix,
                              uint32_t& counter, std::string& name, TFileObserver* observer,
                              mode_t mode, std::string& failed_path) {
  if (directory.empty()) return ENOENT;
  std::random_device seed;
  std::mt19937 rng(seed());
  std::uniform_int_distribution<uint32_t> draw(0, 0x7FFFFFFEu);
  for (int attempt = 0; attempt < 128; ++attempt) {
    // Advanced before each try, so a retry differs from the last one in the counter as well as in
    // the random numbers.
    ++counter;
    const uint32_t r1 = draw(rng);
    const uint32_t r2 = draw(rng);
    const std::string unique = UniqueNameText(r2, counter, directory, std::to_string(r1));
    std::string candidate = prefix.empty() ? ".TMP$" + unique : "." + prefix + "$" + unique;
    // A prefix that starts with a dot would give "..x$"; one dot is dropped at a time until a
    // single one leads.
    while (candidate.size() > 1 && candidate[0] == '.' && candidate[1] == '.') {
      candidate.erase(0, 1);
    }
    const std::string path = directory + "/" + candidate;
    const int32_t r = MkDirCode(path, observer, mode);
    // The creation itself is the test for an existing name, so no separate check can go stale in
    // between.
    if (r == EEXIST) continue;
    if (r != 0) {
      failed_path = path;
      return r;
    }
    name = candidate;
    return 0;
  }
  return 16;
}

}  // namespace

bool IsIPv4Text(const std::string& text) {
  const char* b = text.data();
  const char* const end = b + text.size();
  for (int part = 0; part < 4; ++part) {
    const void* dot = std::memchr(b, '.', static_cast<size_t>(end - b));
    const char* stop = dot ? static_cast<const char*>(dot) : end;
    // The first three parts must stop at a dot and the fourth at the end of the text.
    if ((part < 3) != (stop != end)) return false;  // exactly three dots
    if (!IsIPv4Part(b, stop)) return false;
    b = stop + 1;
  }
  return true;
}

// Missing parts stay 0 and parts after the fourth are ignored: "10.1" gives 10, 1, 0, 0, and a
// part of 300 gives 44.
std::string IPv4TextToBytes(const std::string& text) {
  std::string bytes(4, '\0');
  size_t start = 0;
  for (int part = 0; part < 4 && start <= text.size(); ++part) {
    size_t stop = text.find('.', start);
    if (stop == std::string::npos) stop = text.size();
    int32_t v = 0;
    if (!TryParseIntA(text.substr(start, stop - start), v)) v = 0;
    bytes[static_cast<size_t>(part)] = static_cast<char>(v & 0xFF);
    start = stop + 1;
  }
  return bytes;
}

bool IsIPv6Text(const std::string& text) {
  uint8_t scratch[16];
  return ParseIPv6(text.data(), text.size(), scratch);
}

bool IsIPv6TextP(const char* text) {
  if (text == nullptr) return false;
  uint8_t scratch[16];
  return ParseIPv6(text, std::strlen(text), scratch);
}

bool IPv6TextToBytes(const std::string& text, uint8_t (&bytes)[16]) {
  return ParseIPv6(text.data(), text.size(), bytes);
}

std::string ExpandIPv6Text(const std::string& text) {
  const size_t pct = text.find('%');
  const std::string zone = pct == std::string::npos ? std::string() : text.substr(pct);
  const char* b = text.data();
  const char* e = b + (pct == std::string::npos ? text.size() : pct);
  TrimSpan(b, e);
  std::string addr(b, e);
  const size_t gap = addr.find("::");
  if (gap == std::string::npos) return text;
  size_t colons = 0;
  for (char c : addr) colons += c == ':' ? 1 : 0;
  // With eight colons "::" can only stand for one group at either end.
  const bool at_end = gap == 0 || gap + 2 == addr.size();
  if (colons > 8 || (colons == 8 && !at_end)) return text;
  std::string out;
  if (addr.front() == ':') out += '0';
  out.append(addr, 0, gap);
  // "1::2" has two colons, so six ":0" are added and the result is "1:0:0:0:0:0:0:2". A "::" at
  // either end gets its outer "0" from the front and back tests.
  for (size_t i = colons; i < 8; ++i) out += ":0";
  out += ':';
  out.append(addr, gap + 2, std::string::npos);
  if (addr.back() == ':') out += '0';
  return out + zone;
}

std::string IPv6BytesToText(const uint8_t (&bytes)[16]) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) {
    groups[i] = static_cast<uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }
  int best = -1;
  int best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static const char kHex[] = "0123456789abcdef";
  auto append_group = [](std::string& s, uint16_t v) {
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (v >> shift) & 0xF;
      if (d != 0 || started || shift == 0) {
        s += kHex[d];
        started = true;
      }
    }
  };
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // One less than the run, because the loop's own increment adds the last step.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    append_group(out, groups[i]);
  }
  return out;
}

std::u16string IPv6BytesToTextU(const uint8_t (&bytes)[16]) {
  return WidenLatin1(IPv6BytesToText(bytes));
}

std::string SockAddrToAddrBytes(bool keep_mapped, const struct sockaddr* addr, size_t addr_len) {
  if (addr == nullptr || addr_len < sizeof(sa_family_t)) return std::string();
  sa_family_t family;
  std::memcpy(&family, reinterpret_cast<const char*>(addr) + offsetof(sockaddr, sa_family),
              sizeof family);
  const char* base = reinterpret_cast<const char*>(addr);
  if (family == AF_INET) {
    // Only the bytes up to the end of the address are required, so a structure cut off after it is
    // still accepted.
    if (addr_len < offsetof(sockaddr_in, sin_addr) + 4) return std::string();
    return std::string(base + offsetof(sockaddr_in, sin_addr), 4);
  }
  if (family == AF_INET6) {
    if (addr_len < offsetof(sockaddr_in6, sin6_addr) + 16) return std::string();
    const char* a = base + offsetof(sockaddr_in6, sin6_addr);
    static const char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xFF', '\xFF'};
    if (!keep_mapped && std::memcmp(a, kMappedPrefix, 12) == 0) return std::string(a + 12, 4);
    return std::string(a, 16);
  }
  return std::string();
}

int32_t MakeUniqueTempDir(const std::string& directory, const std::string& prefix,
                          uint32_t& counter, std::string& name, TFileObserver* observer,
                          mode_t mode) {
  std::string failed_path;
  return MakeUniqueTempDirImpl(directory, prefix, counter, name, observer, mode, failed_path);
}

void MakeUniqueTempDirRaise(const std::string& directory, const std::string& prefix,
                            uint32_t& counter, std::string& name, TFileObserver* observer,
                            mode_t mode) {
  std::string failed_path;
  const int32_t r =
      MakeUniqueTempDirImpl(directory, prefix, counter, name, observer, mode, failed_path);
  // An empty failed_path tells the exhausted tries apart from a directory creation that itself
  // returned 16.
  if (r == 16 && failed_path.empty()) {
    throw Exception(Format("Unable create temporary subdirectory at directory \"%s\"", directory));
  }
  // Also reached after success with r equal to 0, so this call has to return normally for that
  // code.
  RaiseMkDirError(r, failed_path.empty() ? directory : failed_path);
}

// "/a/b.txt" with work name "w" gives "/a/w.b.txt"; without a slash the result is just "w.b.txt".
std::string UniqueAsideName(const std::string& path, const std::string& work_name) {
  const size_t slash = path.rfind('/');
  const size_t split = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, split) + work_name + "." + path.substr(split);
}

int64_t GetTimeZoneBias() {
  return GetTimeZoneBiasAt(std::time(nullptr));
}

int64_t GetTimeZoneBiasAt(time_t t) {
  // The offset of the instant itself (tm_gmtoff) includes summer time; a
  // round trip through gmtime and mktime would use standard time instead.
  ::tzset();
  struct tm tm;
  // A time that cannot be converted yields 0, the same result as UTC.
  if (::localtime_r(&t, &tm) == nullptr) return 0;
  return -static_cast<int64_t>(tm.tm_gmtoff);
}
