// The login answer line from arbitrary bytes. The first input byte picks the
// server charset (CP1251 or UTF-8) and whether the feature word is forced to
// UTF-8 texts; the rest is the tagged answer line, parsed into a table of at
// most 64 fields and read by ParseZuvLoginAnswer, then by phase 1 of both
// version strategies on a protocol object: the challenge strategy's check
// of the control value ("KP") and the announced backup server ("BN", "BP")
// that both hand to the server entry.
//
// Checked: only the answer's own errors come out; the server text stays
// within 500 characters; the transmit digit is '1' or '8'; the manager mode
// stays within -1..3; a refusal leaves the values after the access level.
// Phase 1 of the challenge strategy passes exactly when "KP", trimmed, is
// six characters that parse as a number, and then keeps those six; an
// announced server reaches the entry only as a non-empty host without
// upper-case ASCII letters or control characters and a port 1..65535, and
// both strategies leave the entry alike.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "config/types/obx_zuv_exception.h"
#include "config/types/obx_zuv_setup_types.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/containers/obx_pool_buffers.h"
#include "foundation/containers/obx_zuv_queue_cmd.h"
#include "foundation/text/obx_types.h"
#include "fuzz/fuzz_check.h"
#include "net/obx_zuv_conn_mk.h"
#include "proto/obx_zuv_cli_proto.h"
#include "proto/obx_zuv_link_attr.h"
#include "proto/obx_zuv_server.h"
#include "tests/proto/client_list_test_util.h"
#include "tests/proto/proto_test_access.h"

namespace {

using TA = TZUVProtocolTestAccess;

class NoEngine : public TZUVEngineAnswers {
 public:
  void PostChannelAnswer(TZUVChannelCommandAnswer, const void*, int32_t) override {}
  void PostChannelAnswerText(const void*, int32_t, const std::string&) override {}
};

// One protocol object for every input: made once (a codec holder and a
// converter cost more than a run), never started.
struct Rig {
  TZUVSetupData setup;
  TZUVConnectionMaker maker{setup.Internet};
  NoEngine engine;
  TObxPoolBuffers pool{BlockSizeForRate(8000), 4};
  TObxPoolFifo capture{&pool, 4};
  TZUVQueueFlat play{4, &pool};
  TZUVLinkAttr attr;
  std::unique_ptr<TZUVProtocol> proto;
  Rig() {
    proto = std::make_unique<TZUVProtocol>(
        engine, capture, pool, play, setup, maker, std::u16string(), [](TZUVConnectionMaker&) {
          return std::unique_ptr<TZUVConnection>(std::make_unique<clienttest::TZUVMemoryConn>());
        });
    proto->SetLinkAttr(&attr);
  }
};

bool IsStorableHost(const std::u16string& host) {
  if (host.empty()) return false;
  for (char16_t c : host) {
    if (c < 32 || c == 0x7F || (c >= u'A' && c <= u'Z')) return false;
  }
  return true;
}

// The control value as the challenge strategy must judge it.
bool ValidControlValue(const TTaggedFields& tags, std::string& six) {
  const TTaggedField* kp = FindTaggedField(tags, "KP", 2);
  if (kp == nullptr) return false;
  const char* p = kp->Value;
  int32_t n = kp->ValueLength;
  TrimPtr(p, n);
  int64_t number = 0;
  if (n != 6 || !TryParseInt64Buf(p, n, number)) return false;
  six.assign(p, 6);
  return true;
}

// Phase 1 of the strategy for server version s on a fresh server entry; the
// entry's backup address afterwards. False when phase 1 raised.
bool RunPhase1(Rig& rig, int32_t s, const std::string& line, std::u16string& host, int32_t& port,
               std::string& challenge) {
  TZUVServer server;
  server.SetBackupAddress(u"before", 1);
  rig.attr.SetServer(&server);
  const TZuvProtoKind kind = TA::ChooseStrategy(*rig.proto, s);
  bool ok = true;
  try {
    TA::LoginPhase1(*rig.proto, line);
  } catch (const EZUVErrorZUVProtocol&) {
    ok = false;
  }
  if (ok && kind == zpk_2010002) {
    challenge = static_cast<TZuvProto2010002*>(TA::Strategy(*rig.proto))->Challenge();
  }
  host = server.BackupHost();
  port = server.BackupPort();
  rig.attr.SetServer(nullptr);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static TAnsiUnicodeConverter* cp1251 = [] {
    auto* c = new TAnsiUnicodeConverter();
    c->SetCharset(u"CP1251");
    return c;
  }();
  static TAnsiUnicodeConverter* utf8 = [] {
    auto* c = new TAnsiUnicodeConverter();
    c->SetCharset(u"UTF-8");
    return c;
  }();
  static Rig* rig = new Rig();
  const bool use_utf8 = (data[0] & 1) != 0;
  TAnsiUnicodeConverter& converter = use_utf8 ? *utf8 : *cp1251;
  const std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
  TTaggedField items[kZuvAnswerTagsMax];
  TTaggedFields tags;
  tags.Items = items;
  tags.Capacity = kZuvAnswerTagsMax;
  ParseTaggedFields(tags, line.data(), static_cast<int32_t>(line.size()));

  TZUVLoginValues v;
  v.Network = u"before";
  v.SpeechLimit = 7;
  if ((data[0] & 2) != 0) v.Sef = 8;
  try {
    ParseZuvLoginAnswer(tags, converter, u"pw", v);
  } catch (const EZUVErrorZUVProtocol&) {
    // No access level, or a refusal.
    FUZZ_CHECK(v.Network == u"before" && v.SpeechLimit == 7);
  }
  FUZZ_CHECK(v.TxDigit == '1' || v.TxDigit == '8');
  FUZZ_CHECK(v.AccessInfo.size() <= static_cast<size_t>(2 * kZuvServerTextMax));
  FUZZ_CHECK(v.ManagerMode >= -1 && v.ManagerMode <= 3);
  FUZZ_CHECK(v.OwnId == v.OwnIdCopy);

  // The strategies read the texts in the protocol's own charset and with
  // the feature word the answer gave.
  TA::SetCharset(*rig->proto, use_utf8 ? u"UTF-8" : u"CP1251");
  TA::SetSef(*rig->proto, v.Sef);
  std::string six;
  const bool valid_kp = ValidControlValue(tags, six);
  std::u16string host_2010002, host_2012000;
  int32_t port_2010002 = 0, port_2012000 = 0;
  std::string challenge;
  const bool ok_2010002 = RunPhase1(*rig, 2010002, line, host_2010002, port_2010002, challenge);
  FUZZ_CHECK(ok_2010002 == valid_kp);
  if (ok_2010002) FUZZ_CHECK(challenge == six);
  std::string unused;
  FUZZ_CHECK(RunPhase1(*rig, 2012000, line, host_2012000, port_2012000, unused));
  if (ok_2010002) FUZZ_CHECK(host_2010002 == host_2012000 && port_2010002 == port_2012000);
  for (const auto& [host, port] :
       {std::make_pair(host_2010002, port_2010002), std::make_pair(host_2012000, port_2012000)}) {
    if (host == u"before" && port == 1) continue;  // nothing announced, or unusable
    FUZZ_CHECK(IsStorableHost(host));
    FUZZ_CHECK(port >= 1 && port <= 65535);
  }
  return 0;
}
