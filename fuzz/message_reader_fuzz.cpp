// Message payloads from arbitrary bytes. The first input byte picks the
// server's flags word (list format in bits 0-1, the UTF-8 bit 0x08), the
// marker (4, or 0x85 only with 0x08), the loop protection, the converter,
// whether a messenger record is known, and the delivery chunk size; the rest
// is served by an in-memory connection that reports the peer's close at its
// end, one payload after another, against a seeded client list.
//
// Checked: only no message, a message, the reader's one text or a
// connection error come out; the reader takes all of the count line's N - 2
// text lines, and a message keeps the first of them, at most 100, a raw
// text equal to the first 200 bytes of its raw text lines joined, no unit
// below 32 in its lines or sender ID, and a reply mark only for a private
// message with the protection on.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/types/obx_zuv_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/containers/obx_zuv_queue_cmd.h"
#include "foundation/text/obx_types.h"
#include "fuzz/fuzz_check.h"
#include "proto/obx_zuv_cli_loop_locker.h"
#include "proto/obx_zuv_clients.h"
#include "proto/obx_zuv_message_read.h"
#include "proto/obx_zuv_payload_read.h"
#include "tests/proto/client_list_test_util.h"

namespace {

using clienttest::TZUVMemoryConn;
using clienttest::WriteClientLineTLV;

void CheckText(const std::u16string& s) {
  for (char16_t c : s) FUZZ_CHECK(c >= 32);
}

// The seed state: a full list with IDs "17", "A" and an empty one, then
// (when wanted) a messenger record.
std::string SeedPayloads(bool messenger) {
  std::string s = "xy3\r\n";
  for (const char16_t* id : {u"17", u"A", u""}) {
    TZUVClientRec r;
    r.ID = id;
    r.ON = u"CALL";
    s += WriteClientLineTLV(r) + "\r\n";
  }
  if (messenger) {
    TZUVClientRec r;
    r.ID = u"M";
    r.ON = u"MESSENGER";
    s += WriteClientLineTLV(r) + "\r\n";
  }
  return s;
}

// Splits [p, end) into lines as the connection's line reader does: at most
// 2500 bytes of a line kept, then one trailing CR dropped. A last line
// without LF is left out (the reader raised on it).
std::vector<std::string> SplitLines(const char* p, const char* end) {
  std::vector<std::string> lines;
  while (p < end) {
    const char* lf = p;
    while (lf < end && *lf != '\n') ++lf;
    if (lf == end) break;
    std::string line(p, static_cast<size_t>(std::min<ptrdiff_t>(lf - p, kZuvPayloadLineMax)));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    p = lf + 1;
  }
  return lines;
}

// The stream offset the reader has reached: served minus still buffered.
size_t Consumed(const std::string& data, const TZUVMemoryConn& conn) {
  return data.size() - conn.Remaining() -
         static_cast<size_t>(conn.BufferFill() - conn.BufferPosition());
}

void CheckMessage(const TZUVMessage& m, const std::vector<std::string>& lines, bool protection) {
  // count, sender, N - 2 text lines, flag.
  FUZZ_CHECK(lines.size() >= 3);
  int32_t n = 0;
  FUZZ_CHECK(TryParseIntBuf(lines[0].data(), static_cast<int32_t>(lines[0].size()), n));
  FUZZ_CHECK(n >= 2);
  FUZZ_CHECK(m.LineCount() == std::min(n - 2, kZuvMessageMaxLines));
  FUZZ_CHECK(lines.size() == static_cast<size_t>(n) + 1);
  for (int32_t i = 0; i < m.LineCount(); ++i) {
    FUZZ_CHECK(m.GetLine(i).size() <= lines[static_cast<size_t>(i) + 2].size());
  }
  std::string joined;
  for (int32_t i = 2; i < n; ++i) joined += lines[static_cast<size_t>(i)];
  FUZZ_CHECK(m.RawText().size() <= static_cast<size_t>(kZuvMessageRawMax));
  FUZZ_CHECK(m.RawText() == joined.substr(0, kZuvMessageRawMax));
  for (int32_t i = 0; i < m.LineCount(); ++i) CheckText(m.GetLine(i));
  CheckText(m.Sender.ID);
  FUZZ_CHECK(m.Private == (lines.back() == "P"));
  FUZZ_CHECK(!m.AutoReplyAllowed || (m.Private && protection));
  FUZZ_CHECK(m.Kind == 0 && m.Receiver.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t size) {
  if (size < 1) return 0;
  const uint8_t pick = p[0];
  const bool sef_utf8 = (pick & 0x04) != 0;
  const uint32_t sef = (pick & 3u) | (sef_utf8 ? 0x08u : 0u);
  const bool utf8_lines = sef_utf8 && (pick & 0x08) != 0;  // marker 0x85
  const bool protection = (pick & 0x10) != 0;
  const bool messenger = (pick & 0x40) != 0;
  const int32_t chunk = (pick & 0x80) != 0 ? 1 : 4096;

  // Opened once: binding a converter costs more than a whole run.
  static TAnsiUnicodeConverter* const kConverters[2] = {
      [] {
        auto* c = new TAnsiUnicodeConverter;
        c->SetCharset(u"UTF-8");
        return c;
      }(),
      [] {
        auto* c = new TAnsiUnicodeConverter;
        c->SetCharset(u"CP1251");
        return c;
      }(),
  };
  TAnsiUnicodeConverter& conv = *kConverters[(pick & 0x20) != 0 ? 1 : 0];

  TZUVMemoryConn conn;
  TZUVLinkSettings s;
  s.ReadTimeout = 3600000;  // the waits answer at once; no time-out is wanted here
  s.WriteTimeout = 3600000;
  conn.CopySettings(s);
  TZUVQueueFlat queue(4, nullptr);
  TZUVClientLists lists(conn, conv, queue);
  conn.Serve(SeedPayloads(messenger));
  lists.ReadClientListFull();
  if (messenger) lists.ReadMessengerRecord();
  TZUVMessageParams params;
  params.LoopProtectionTime = 10;
  TZUVCLILoopLocker locker(params);

  const std::string data(reinterpret_cast<const char*>(p + 1), size - 1);
  conn.Serve(data, std::vector<int32_t>(256, chunk));
  uint32_t now = 0xFFFFF000u;
  for (int round = 0; round < 32; ++round) {
    const size_t start = Consumed(data, conn);
    std::unique_ptr<TZUVMessage> m;
    try {
      m = ReadMessage(conn, conv, sef, lists, locker, protection, now, utf8_lines);
    } catch (const EZUVErrorConnection&) {
      break;
    } catch (const EZUVError&) {
      std::abort();
    } catch (const Exception& e) {
      FUZZ_CHECK(e.Message() == "Invalid message's private flag");
      continue;
    }
    const size_t end = Consumed(data, conn);
    FUZZ_CHECK(start <= end && end <= data.size());
    const std::vector<std::string> lines = SplitLines(data.data() + start, data.data() + end);
    if (m == nullptr) {
      // Only the count line was taken.
      FUZZ_CHECK(lines.size() == 1);
      int32_t n = 0;
      FUZZ_CHECK(!TryParseIntBuf(lines[0].data(), static_cast<int32_t>(lines[0].size()), n) ||
                 n < 2);
    } else {
      CheckMessage(*m, lines, protection);
    }
    now += 1500;
  }
  FUZZ_CHECK(protection || locker.Count() == 0);
  return 0;
}
