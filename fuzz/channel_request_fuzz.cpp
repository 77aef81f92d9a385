// Feeds outside bytes to the command channel's request parser as one
// request line, and to the strict UTF-8 rule of its fields. The input is
// used as given (not NUL-terminated), so ASan reports any read past its
// end. An accepted line must be within the size bounds, and every text it
// yields must be characters up to U+FFFF that encode back to UTF-8 the rule
// accepts; the rule itself is compared with a second, table-driven reading
// of well-formed UTF-8. The client's builder of the request's letter,
// given the request's values, must make a line that reads back as the same
// request (after the cuts the client makes: a message's recipient to 128
// characters, a text to 500; an unmute or unblock carries no time).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/obx_zuv_command_client.h"
#include "config/types/obx_zuv_command_common.h"
#include "fuzz/fuzz_check.h"

namespace {

std::string Encode(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    FUZZ_CHECK(c < 0xD800 || c > 0xDFFF);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Well-formed sequences of the Unicode standard's table, without the
// four-byte rows.
bool ReferenceUtf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    size_t len = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b <= 0x7F) {
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b == 0xE0) {
      len = 3;
      lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      len = 3;
    } else if (b == 0xED) {
      len = 3;
      hi = 0x9F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const uint8_t c = p[i + k];
      const uint8_t l = k == 1 ? lo : 0x80;
      const uint8_t h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) return false;
    }
    i += len;
  }
  return true;
}

void CheckText(const std::u16string& text, size_t line_size) {
  const std::string bytes = Encode(text);
  FUZZ_CHECK(bytes.size() <= line_size);
  FUZZ_CHECK(IsChannelUtf8(bytes.data(), static_cast<int32_t>(bytes.size())));
  // Values are trimmed.
  if (!text.empty()) {
    FUZZ_CHECK(text.front() > 32 && text.back() > 32);
  }
}

std::u16string Trimmed(const std::u16string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && s[b] <= 32) ++b;
  while (e > b && s[e - 1] <= 32) --e;
  return s.substr(b, e - b);
}

// What the client's request for r reads back as.
TZUVChannelRequest AsSent(const TZUVChannelRequest& r) {
  TZUVChannelRequest q = r;
  if (q.Letter == 'U') q.Recipient = Trimmed(CutChannelText(q.Recipient, kZUVChannelRecipientMax));
  if (q.Letter == 'U' || q.Letter == 'W')
    q.Text = Trimmed(CutChannelText(q.Text, kZUVChannelTextMax));
  if ((q.Letter == 'D' || q.Letter == 'E') && q.Param == 0) q.Time = 0;
  return q;
}

void CheckRoundTrip(const TZUVChannelRequest& r) {
  const std::string line = ChannelRequestLine(r);
  TZUVChannelRequest back;
  FUZZ_CHECK(ParseChannelRequest(line, back));
  const TZUVChannelRequest want = AsSent(r);
  FUZZ_CHECK(back.Letter == want.Letter && back.Param == want.Param && back.Time == want.Time);
  FUZZ_CHECK(back.ClientId == want.ClientId && back.Network == want.Network);
  FUZZ_CHECK(back.Recipient == want.Recipient && back.Email == want.Email &&
             back.Text == want.Text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  if (size <= 0x7FFFFFFF) {
    FUZZ_CHECK(IsChannelUtf8(p, static_cast<int32_t>(size)) == ReferenceUtf8(data, size));
  }

  TZUVChannelRequest r;
  if (!ParseChannelRequest(std::string_view(p, size), r)) {
    FUZZ_CHECK(r.Letter == '\0' && r.ClientId.empty() && r.Text.empty());
    return 0;
  }
  FUZZ_CHECK(size >= 6 && size <= 2500);
  FUZZ_CHECK(std::string_view("BCDEFGHIJKLMRSTUWXaefghn").find(r.Letter) != std::string_view::npos);
  FUZZ_CHECK(r.Letter == p[2]);
  FUZZ_CHECK(r.Time >= 0);
  if (r.Letter == 'S') FUZZ_CHECK(!r.ClientId.empty() && !r.Network.empty());
  for (const std::u16string* t : {&r.ClientId, &r.Network, &r.Recipient, &r.Email, &r.Text}) {
    CheckText(*t, size);
  }
  CheckRoundTrip(r);
  return 0;
}
