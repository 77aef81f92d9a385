// Server lists and notices from arbitrary bytes. The first input byte picks
// the list reader (administrators, access list and ban lists in both forms,
// access modes, notices in both charsets) and the server charset (UTF-8 or
// CP1251); the rest is served by an in-memory connection that reports the
// peer's close at its end. The rest, cut at its first line end, also goes
// through the six line parsers with both converters.
//
// Checked: only the lists' documented errors and connection errors come
// out; no list passes 10000 entries; client types stay within 0..2.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/types/obx_zuv_exception.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "fuzz/fuzz_check.h"
#include "proto/obx_zuv_cli_proto.h"
#include "proto/obx_zuv_server_lists.h"
#include "tests/proto/client_list_test_util.h"

namespace {

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The texts a parser or reader may raise as a plain Exception.
bool Documented(const std::string& m) {
  static const char* const kExact[] = {
      "wrong length",
      "wrong charset flag",
      "wrong client type",
      "Unknown blocks/mutes list format: wrong length",
      "Unknown blocks/mutes list format: wrong charset flag",
      "Unknown blocks/mutes list format: wrong client type",
      "Unknown access list format",
      "invalid number of lines at list of admins",
      "invalid number of lines at access list",
      "invalid number of lines at list of bans",
      "invalid number of lines at access mode",
      "invalid access mode(s)",
  };
  for (const char* e : kExact) {
    if (m == e) return true;
  }
  // The tag byte follows in quotes; a NUL tag ends the C text early.
  if (StartsWith(m, "Invalid TLV for tag \"")) return m.size() <= 23;
  // The whole line follows in quotes; a NUL byte in it ends the C text early.
  return StartsWith(m, "Unknown blocks/mutes list format: Invalid TLV: \"");
}

template <typename F>
void Guarded(F&& f) {
  try {
    f();
  } catch (const EZUVErrorConnection&) {
    // The payload ended before the list did.
  } catch (const EZUVErrorInvalidServerResponse& e) {
    FUZZ_CHECK(StartsWith(e.what(), "Invalid server response: notices"));
  } catch (const Exception& e) {
    FUZZ_CHECK(Documented(e.what()));
  }
}

template <typename List>
void CheckTypes(const List& list) {
  FUZZ_CHECK(list.size() <= static_cast<size_t>(kZuvMaxListCount));
  for (const auto& r : list) FUZZ_CHECK(r.ClientType <= 2);
}

void Parsers(const std::string& line, TAnsiUnicodeConverter& conv) {
  TZUVBlockMuteRec b;
  TZUVAdminRec a;
  TZUVRightRec r;
  Guarded([&] { ParseBlockMuteText(line, b, conv); });
  Guarded([&] { ParseAdminText(line, a, conv); });
  Guarded([&] { ParseRightText(line, r, conv); });
  Guarded([&] { ParseBlockMuteTLV(line, b, conv); });
  Guarded([&] { ParseAdminTLV(line, a, conv); });
  Guarded([&] { ParseRightTLV(line, r, conv); });
  FUZZ_CHECK(b.ClientType <= 2 && a.ClientType <= 2 && r.ClientType <= 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static TAnsiUnicodeConverter* utf8 = [] {
    auto* c = new TAnsiUnicodeConverter();
    c->SetCharset(u"UTF-8");
    return c;
  }();
  static TAnsiUnicodeConverter* cp1251 = [] {
    auto* c = new TAnsiUnicodeConverter();
    c->SetCharset(u"CP1251");
    return c;
  }();
  const uint8_t pick = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  TAnsiUnicodeConverter& conv = (pick & 0x80) != 0 ? *utf8 : *cp1251;

  clienttest::TZUVMemoryConn conn(rest);
  const TZUVLineReader read = ZuvConnectionLineReader(conn);
  switch (pick & 15) {
    case 0:
    case 1:
      Guarded([&] { CheckTypes(*ReadZuvAdmins(read, (pick & 1) != 0, conv)); });
      break;
    case 2:
    case 3:
      Guarded([&] { CheckTypes(*ReadZuvAccessList(read, (pick & 1) != 0, conv)); });
      break;
    case 4:
    case 5:
      Guarded([&] { CheckTypes(*ReadZuvBlockMute(read, (pick & 1) != 0, conv)); });
      break;
    case 6:
      Guarded([&] {
        FUZZ_CHECK(ReadZuvAccessModes(read)->size() <= static_cast<size_t>(kZuvMaxListCount));
      });
      break;
    default:
      Guarded([&] {
        FUZZ_CHECK(ReadZuvNotices(read, (pick & 1) != 0, conv)->size() <=
                   static_cast<size_t>(kZuvMaxListCount));
      });
      break;
  }

  const size_t end = rest.find('\n');
  const std::string line = rest.substr(0, end);
  Parsers(line, *utf8);
  Parsers(line, *cp1251);
  return 0;
}
