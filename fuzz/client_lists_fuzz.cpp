// Client-list payloads and lines from arbitrary bytes. The first input byte
// picks the first payload kind (and the list format for the talker query),
// the second seeds the current list, the record cache, the event switch,
// the converter and the delivery chunk size; the rest is served by an
// in-memory connection that reports the peer's close at its end, one payload
// after another, each later one introduced by a marker byte as the server
// sends it. The raw input also goes through the three line parsers.
//
// Checked: only the list texts and connection errors come out; no list
// passes 65535 entries; status and client type stay within 0..2; no text
// holds a unit below 32; arrays handed over never change afterwards; every
// record written back as a TLV line parses to the same record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "config/types/obx_zuv_exception.h"
#include "config/types/obx_zuv_types.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/containers/obx_zuv_queue_cmd.h"
#include "fuzz/fuzz_check.h"
#include "proto/obx_zuv_clients.h"
#include "proto/obx_zuv_payload_read.h"
#include "tests/proto/client_list_test_util.h"

namespace {

using clienttest::TZUVMemoryConn;
using clienttest::WriteClientLineTLV;

bool IsReason(const std::string& s) {
  static const char* const kReasons[] = {
      "Data is too short", "Invalid status",       "Invalid TLV",   "Invalid format client line",
      "Wrong length",      "Wrong index",          "Wrong command", "Wrong delete count",
      "Invalid index",     "Invalid delete count",
  };
  for (const char* r : kReasons) {
    if (s == r) return true;
  }
  return false;
}

void CheckMessage(const std::string& m) {
  if (m == "invalid number of lines at list of client" ||
      m == "Cache index is out of cache range" || m == "Cache value is not set" || IsReason(m)) {
    return;
  }
  static const std::string kPrefix = "Unknown client list format: ";
  FUZZ_CHECK(m.compare(0, kPrefix.size(), kPrefix) == 0);
  const size_t colon = m.find(": ", kPrefix.size());
  FUZZ_CHECK(colon != std::string::npos);
  FUZZ_CHECK(IsReason(m.substr(kPrefix.size(), colon - kPrefix.size())));
}

void CheckText(const std::u16string& s) {
  for (char16_t c : s) FUZZ_CHECK(c >= 32);
}

void CheckRecord(const TZUVClientRec& r, bool round_trip) {
  FUZZ_CHECK(r.Status <= 2 && r.ClientType <= 2);
  CheckText(r.ID);
  CheckText(r.ON);
  CheckText(r.NN);
  CheckText(r.CT);
  CheckText(r.BC);
  CheckText(r.DS);
  if (!round_trip) return;
  const std::string line = WriteClientLineTLV(r);
  TZUVClientRec back;
  ClearClientRec(back);
  ParseClientLineTLV(line.data(), static_cast<int32_t>(line.size()), back, nullptr);
  FUZZ_CHECK(back.ID == r.ID && back.ON == r.ON && back.NN == r.NN && back.CT == r.CT &&
             back.BC == r.BC && back.DS == r.DS && back.Status == r.Status && back.LO == r.LO &&
             back.Muted == r.Muted && back.ClientType == r.ClientType && back.UTF8);
}

uint64_t Mix(uint64_t h, uint64_t v) {
  return (h ^ v) * 1099511628211ull;
}

uint64_t HashText(uint64_t h, const std::u16string& s) {
  h = Mix(h, s.size());
  for (char16_t c : s) h = Mix(h, c);
  return h;
}

uint64_t HashList(const std::vector<TZUVClientRec>& list) {
  uint64_t h = 14695981039346656037ull;
  for (const TZUVClientRec& r : list) {
    h = HashText(h, r.ID);
    h = HashText(h, r.ON);
    h = HashText(h, r.NN);
    h = HashText(h, r.CT);
    h = HashText(h, r.BC);
    h = HashText(h, r.DS);
    h = Mix(h, static_cast<uint64_t>(r.Sequence));
    h = Mix(h, r.Status | (r.Muted << 2) | (r.LO << 3) | (r.ClientType << 4) | (r.UTF8 << 6));
  }
  return Mix(h, list.size());
}

struct THeld {
  TZUVClientsArray array;
  uint64_t hash;
};

void CheckState(const TZUVClientLists& lists, int32_t talker_index, uint32_t sef) {
  const std::vector<TZUVClientRec>& clients = lists.Clients();
  FUZZ_CHECK(clients.size() <= static_cast<size_t>(kZuvClientListMax));
  for (size_t i = 0; i < clients.size(); ++i) CheckRecord(clients[i], i < 16);
  for (int32_t i = 0; i < lists.CacheSize(); ++i) CheckRecord(lists.CacheEntry(i), true);
  CheckRecord(lists.TalkerRecord(), true);
  CheckRecord(lists.MessengerRecord(), true);
  CheckRecord(lists.CurrentTalker(talker_index, sef), false);
}

typedef void (TZUVClientLists::*THandler)();

THandler HandlerOf(uint8_t marker) {
  switch (marker) {
    case 0x03:
      return &TZUVClientLists::ReadClientListText;
    case 0x82:
      return &TZUVClientLists::ReadClientListCount;
    case 0x83:
      return &TZUVClientLists::ReadClientListFull;
    case 0x84:
      return &TZUVClientLists::ReadClientListDiff;
    case 0x8E:
      return &TZUVClientLists::ReadTalkerRecord;
    case 0x8F:
      return &TZUVClientLists::ReadMessengerRecord;
    case 0x91:
      return &TZUVClientLists::StoreCachedRecord;
    case 0x92:
      return &TZUVClientLists::SelectTalkerFromCache;
    case 0x93:
      return &TZUVClientLists::SelectMessengerFromCache;
    default:
      break;
  }
  static const uint8_t kMarkers[] = {0x03, 0x82, 0x83, 0x84, 0x8E, 0x8F, 0x91, 0x92, 0x93};
  return HandlerOf(kMarkers[marker % 9]);
}

// The seed state: n entries, an optional cache with entries 0..k and a
// talker selected from it, through the handlers themselves.
std::string SeedPayloads(uint8_t b, std::vector<THandler>& handlers) {
  std::string s;
  const int n = b & 7;
  s += "xy" + std::to_string(n) + "\r\n";
  for (int i = 0; i < n; ++i) {
    TZUVClientRec r;
    r.ID = std::u16string(1, static_cast<char16_t>(u'A' + i));
    r.ON = u"CALL";
    r.ClientType = static_cast<uint8_t>(i % 3);
    s += WriteClientLineTLV(r) + "\r\n";
  }
  handlers.push_back(&TZUVClientLists::ReadClientListFull);
  if ((b & 8) != 0) {
    const int k = (b >> 5) & 3;
    for (int i = 0; i <= k; ++i) {
      s += "0" + std::to_string(i) +
           "90"
           "2"
           "03"
           "C" +
           std::to_string(i) + "x\r\n";
      handlers.push_back(&TZUVClientLists::StoreCachedRecord);
    }
    s += "00\r\n";
    handlers.push_back(&TZUVClientLists::SelectTalkerFromCache);
  }
  return s;
}

void ParseRawLines(const uint8_t* p, size_t size, TAnsiUnicodeConverter& conv) {
  const char* line = reinterpret_cast<const char*>(p);
  const int32_t len = static_cast<int32_t>(size);
  TZUVClientRec r;
  ParseClientLineText(line, len, r, conv);
  CheckRecord(r, true);
  if (size >= 2) {
    TZUVClientRec d;
    DecodeClientStatus(line, d);
    CheckRecord(d, true);
  }
  for (TAnsiUnicodeConverter* c : {static_cast<TAnsiUnicodeConverter*>(nullptr), &conv}) {
    TZUVClientRec t;
    try {
      ParseClientLineTLV(line, len, t, c);
    } catch (const EZUVError&) {
      std::abort();
    } catch (const Exception& e) {
      CheckMessage(e.Message());
    }
    CheckRecord(t, true);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t size) {
  if (size < 2) return 0;
  const uint8_t pick = p[0];
  const uint8_t seed = p[1];
  const uint32_t sef = static_cast<uint32_t>((pick >> 4) & 3) | ((seed & 16) != 0 ? 0x880u : 0u);
  const int32_t talker_index = static_cast<int32_t>(pick >> 6) - 1;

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
  TAnsiUnicodeConverter& conv = *kConverters[(seed & 4) != 0 ? 1 : 0];
  ParseRawLines(p, size, conv);

  TZUVMemoryConn conn;
  TZUVLinkSettings s;
  s.ReadTimeout = 3600000;  // the waits answer at once; no time-out is wanted here
  s.WriteTimeout = 3600000;
  conn.CopySettings(s);
  TZUVQueueFlat queue(4, nullptr);
  TZUVClientLists lists(conn, conv, queue);
  lists.SetRecordEvents((seed & 16) != 0);
  int events = 0;
  lists.OnTalkerRecord = [&](const TZUVClientRec& r) {
    ++events;
    CheckRecord(r, false);
  };
  lists.OnCacheRecordStored = [&](int32_t index, const TZUVClientRec& r) {
    FUZZ_CHECK(index >= 0 && index < lists.CacheSize());
    ++events;
    CheckRecord(r, false);
  };
  lists.OnCacheTalker = lists.OnCacheRecordStored;
  lists.OnCacheMessenger = lists.OnCacheRecordStored;
  lists.OnMessengerRecord = lists.OnTalkerRecord;

  // Arrays handed over, each with the hash it had when it was queued; the
  // oldest are checked and let go once more than a few are held.
  std::deque<THeld> held;
  auto take_queued = [&] {
    TZUVQueueFlatRecord r;
    while (queue.Get(r)) {
      FUZZ_CHECK(r.Kind == QCMD_CLIENTSLIST && r.Clients != nullptr);
      held.push_back(THeld{r.Clients, HashList(*r.Clients)});
      while (held.size() > 6) {
        FUZZ_CHECK(HashList(*held.front().array) == held.front().hash);
        held.pop_front();
      }
    }
  };

  std::vector<THandler> seeding;
  conn.Serve(SeedPayloads(seed, seeding));
  if ((seed & 8) != 0) lists.PrepareRecordCache();
  for (THandler h : seeding) (lists.*h)();
  take_queued();

  const int32_t chunk = 1 << (((seed >> 6) & 3) * 4);
  conn.Serve(std::string(reinterpret_cast<const char*>(p + 2), size - 2),
             std::vector<int32_t>(64, chunk));
  THandler handler = HandlerOf(pick);
  for (int round = 0; round < 16; ++round) {
    try {
      (lists.*handler)();
    } catch (const EZUVErrorConnection&) {
      CheckState(lists, talker_index, sef);
      break;
    } catch (const EZUVError&) {
      std::abort();
    } catch (const Exception& e) {
      CheckMessage(e.Message());
    }
    CheckState(lists, talker_index, sef);
    take_queued();
    uint8_t marker = 0;
    try {
      ReadPayloadExact(conn, &marker, 1);
    } catch (const EZUVErrorConnection&) {
      break;
    }
    handler = HandlerOf(marker);
  }
  take_queued();
  for (const THeld& h : held) FUZZ_CHECK(HashList(*h.array) == h.hash);
  FUZZ_CHECK(lists.Sequence() == events);
  return 0;
}
