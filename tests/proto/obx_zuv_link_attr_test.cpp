/*
 * Tests the attributes of one link: a bit word of protocol switches, a version, a network name and
 * bare pointers to objects owned elsewhere. The word is followed along its whole path: single
 * setters change bits, ApplyServerWorkSettings fills the word from a configuration record,
 * MaskExtenders drops bits that don't go together, and BuildLoginRequest sends what is left.
 * Table-driven cases build a new TZUVLinkAttr each, so no bit carries over from one case to the
 * next.
 */
#include "proto/obx_zuv_link_attr.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/types/obx_zuv_shared_helpers.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "proto/obx_zuv_logininfo.h"
#include "proto/obx_zuv_server.h"
#include "tests/proto/login_test_util.h"

namespace {

TEST(ZuvLinkAttr, StartsEmpty) {
  TZUVLinkAttr attr;
  EXPECT_EQ(attr.Extenders(), 0u);
  EXPECT_EQ(attr.Version(), 0);
  EXPECT_EQ(attr.Server(), nullptr);
  EXPECT_EQ(attr.LoginInfo(), nullptr);
  EXPECT_EQ(attr.EngineRef(), nullptr);
  EXPECT_EQ(attr.NetworkName(), u"");
}

// The attributes live in an inner block so that their destructor has run before the server is used
// again. The engine reference is just the address of an int here, as the test only compares the
// pointer.
TEST(ZuvLinkAttr, HoldsReferencesItDoesNotOwn) {
  TZUVServer server;
  TZUVLoginInfo info{TZUVAccount()};
  int engine_object = 0;
  {
    TZUVLinkAttr attr;
    attr.SetServer(&server);
    attr.SetLoginInfo(&info);
    attr.SetEngineRef(&engine_object);
    attr.SetNetworkName(u"TEST");
    attr.SetVersion(2014004);
    EXPECT_EQ(attr.Server(), &server);
    EXPECT_EQ(attr.LoginInfo(), &info);
    EXPECT_EQ(attr.EngineRef(), &engine_object);
    EXPECT_EQ(attr.NetworkName(), u"TEST");
    EXPECT_EQ(attr.Version(), 2014004);
  }
  // Both outlive the attributes (ASan would report a free of them).
  server.SetHost(u"still.here");
  EXPECT_EQ(server.Host(), u"still.here");
}

// A setter that turns something on is mostly tried from 0 and one that turns something off from
// all ones, so a stray change to a neighbouring bit shows up in the whole-word comparison.
TEST(ZuvLinkAttr, EachSetterChangesOnlyItsBits) {
  struct TCase {
    const char* Name;
    uint32_t Before;
    std::function<void(TZUVLinkAttr&)> Set;
    uint32_t After;
  };
  const uint32_t all = 0xFFFFFFFF;
  // The list format fills the two lowest bits: 7 is cut to 3, and 1 written over 3 must clear 0x2,
  // not just set 0x1. Two switches break the one-bit pattern. Messages from the server is stored
  // inverted, so on clears 0x40. SpeakerInfo sets only 0x800 but clears both 0x80 and 0x800, which
  // is why a word that starts at 0x80 ends at 0x880.
  const TCase cases[] = {
      {"list format 7 stores 3", 0, [](TZUVLinkAttr& a) { a.SetListFormat(7); }, 0x3},
      {"list format replaces the old one", all, [](TZUVLinkAttr& a) { a.SetListFormat(1); },
       all & ~0x2u},
      {"list format 0", all, [](TZUVLinkAttr& a) { a.SetListFormat(0); }, all & ~0x3u},
      {"SoundAck on", 0, [](TZUVLinkAttr& a) { a.SetSoundAck(true); }, 0x4},
      {"SoundAck off", all, [](TZUVLinkAttr& a) { a.SetSoundAck(false); }, all & ~0x4u},
      {"UTF8 on", 0, [](TZUVLinkAttr& a) { a.SetUtf8(true); }, 0x8},
      {"UTF8 off", all, [](TZUVLinkAttr& a) { a.SetUtf8(false); }, all & ~0x8u},
      {"ShortFrames on", 0, [](TZUVLinkAttr& a) { a.SetShortFrames(true); }, 0x10},
      {"ShortFrames off", all, [](TZUVLinkAttr& a) { a.SetShortFrames(false); }, all & ~0x10u},
      {"messages from the server on clear 0x40", all,
       [](TZUVLinkAttr& a) { a.SetMessagesFromServer(true); }, all & ~0x40u},
      {"messages from the server off set 0x40", 0,
       [](TZUVLinkAttr& a) { a.SetMessagesFromServer(false); }, 0x40},
      {"SpeakerInfo on sets 0x800", 0, [](TZUVLinkAttr& a) { a.SetSpeakerInfo(true); }, 0x800},
      {"SpeakerInfo on leaves a set 0x80", 0x80, [](TZUVLinkAttr& a) { a.SetSpeakerInfo(true); },
       0x880},
      {"SpeakerInfo off clears 0x80 and 0x800", all,
       [](TZUVLinkAttr& a) { a.SetSpeakerInfo(false); }, all & ~0x880u},
      {"TempMuteBlock on", 0, [](TZUVLinkAttr& a) { a.SetTempMuteBlock(true); }, 0x100},
      {"TempMuteBlock off", all, [](TZUVLinkAttr& a) { a.SetTempMuteBlock(false); }, all & ~0x100u},
      {"NetChangeInfo on", 0, [](TZUVLinkAttr& a) { a.SetNetChangeInfo(true); }, 0x200},
      {"NetChangeInfo off", all, [](TZUVLinkAttr& a) { a.SetNetChangeInfo(false); }, all & ~0x200u},
      {"MoveClient on", 0, [](TZUVLinkAttr& a) { a.SetMoveClient(true); }, 0x400},
      {"MoveClient off", all, [](TZUVLinkAttr& a) { a.SetMoveClient(false); }, all & ~0x400u},
      {"0x2000 on", 0, [](TZUVLinkAttr& a) { a.SetFlag2000(true); }, 0x2000},
      {"0x2000 off", all, [](TZUVLinkAttr& a) { a.SetFlag2000(false); }, all & ~0x2000u},
      {"0x4000 on", 0, [](TZUVLinkAttr& a) { a.SetFlag4000(true); }, 0x4000},
      {"0x4000 off", all, [](TZUVLinkAttr& a) { a.SetFlag4000(false); }, all & ~0x4000u},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TZUVLinkAttr attr;
    attr.SetExtenders(c.Before);
    c.Set(attr);
    EXPECT_EQ(attr.Extenders(), c.After) << std::hex << attr.Extenders();
  }
}

// The second value replaces the first even though an attribute object is reused; nothing keeps the
// earlier version.
TEST(ZuvLinkAttr, VersionIsRewrittenAtEachHandshake) {
  TZUVLinkAttr attr;
  attr.SetVersion(2010002);
  EXPECT_EQ(attr.Version(), 2010002);
  attr.SetVersion(2014004);
  EXPECT_EQ(attr.Version(), 2014004);
}

// The word the handshake offers, as the engine fills it from a loaded
// configuration and the protocol masks it.
uint32_t MaskedWordFromConfig(const std::string& server_keys) {
  // The extra keys go after the [Server] header, so they are read as part of that section; an
  // empty string leaves the defaults in force.
  const TZUVSetupData setup = logintest::LoadSetup(
      "[Auth]\nCallsign = N0CALL\nCharsetName = UTF-8\n[Server]\n" + server_keys);
  TZUVLinkAttr attr;
  ApplyServerWorkSettings(attr, setup.ServerWork);
  return static_cast<uint32_t>(MaskExtenders(static_cast<int32_t>(attr.Extenders())));
}

TEST(ZuvLinkAttr, WordFromLoadedConfiguration) {
  struct TCase {
    const char* Keys;
    uint32_t Word;
  };
  // The default 1869 is 0x74D: list format 1, 0x4, 0x8, 0x40, 0x100, 0x200 and 0x400. DIFF makes
  // the format 3, giving 1871; short frames add 0x10, giving 1885; speaker info adds 0x800, giving
  // 3917; messages from the server remove 0x40, giving 1805. Speaker info together with DIFF still
  // gives 1871, because the 0x800 bit is not offered with that format.
  const TCase cases[] = {
      {"", 1869},
      {"ProtoListFormat = DIFF\n", 1871},
      {"ProtoListFormat = DIFF\nProtoSpeakerInfo = true\n", 1871},
      {"ProtoListFormat = COUNT\n", 1869},
      {"ProtoShortFrames = true\n", 1885},
      {"ProtoSpeakerInfo = true\n", 3917},
      {"ProtoMessagesFromServer = true\n", 1805},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Keys);
    EXPECT_EQ(MaskedWordFromConfig(c.Keys), c.Word);
  }
}

// Looks at the word before MaskExtenders, which shows that the list format mapping and the speaker
// info rule already belong to ApplyServerWorkSettings and don't depend on the mask.
TEST(ZuvLinkAttr, ServerMappingOfAHandMadeRecord) {
  struct TCase {
    const char* Name;
    std::function<void(TZUVServerWorkParams&)> Edit;
    uint32_t Word;  // before masking
  };
  const TCase cases[] = {
      {"defaults", [](TZUVServerWorkParams&) {}, 0x74D},
      {"ZUV format becomes NOLIST", [](TZUVServerWorkParams& w) { w.ProtoListFormat = fplf_ZUV; },
       0x74D},
      {"COUNT becomes NOLIST", [](TZUVServerWorkParams& w) { w.ProtoListFormat = fplf_COUNT; },
       0x74D},
      {"speaker info with DIFF is forced off",
       [](TZUVServerWorkParams& w) {
         // DIFF turns 0x74D into 0x74F. Speaker info would add 0x800, so its absence shows that
         // the mapping has overruled the record.
         w.ProtoListFormat = fplf_DIFF;
         w.ProtoSpeakerInfo = true;
       },
       0x74F},
      {"record's own switches are taken over",
       [](TZUVServerWorkParams& w) {
         // Clearing these five takes 0x4, 0x8, 0x100, 0x200 and 0x400 out of 0x74D and leaves
         // 0x41; the two switches below add 0x2000 and 0x4000, giving 0x6041.
         w.ProtoSoundAck = false;
         w.ProtoUTF8 = false;
         w.ProtoTempMuteBlock = false;
         w.ProtoNetChangeInfo = false;
         w.ProtoMoveClient = false;
         w.ProtoExt2000 = true;
         w.ProtoExt4000 = true;
       },
       0x6041},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TZUVServerWorkParams work;
    c.Edit(work);
    TZUVLinkAttr attr;
    ApplyServerWorkSettings(attr, work);
    EXPECT_EQ(attr.Extenders(), c.Word) << std::hex << attr.Extenders();
  }
}

TEST(ZuvLinkAttr, MaskingBeforeTheHandshake) {
  // Here 0x8 and a nonzero list format are both present, so the mask changes nothing.
  EXPECT_EQ(MaskExtenders(0x70F), 0x70F);
  EXPECT_EQ(MaskExtenders(0x707), 0x507);  // without UTF8, 0x200 goes
  // 0x0C & 0x57 is 0x04: the UTF8 bit 0x8 is lost although it was set, because the list format
  // bits are 0.
  EXPECT_EQ(MaskExtenders(0x0C), 0x4);     // list format 0 keeps only 0x57

  // So a masked list-format-0 word sends CEF 4 and no U8TF.
  TZUVAccount account;
  account.Callsign = u"N0CALL";
  account.ClientType = clt_PC;
  TZUVLoginInfo info(account);
  TAnsiUnicodeConverter converter;
  converter.SetCharset(u"UTF-8");
  const std::string line = BuildLoginRequest(
      2014004, info, u"", static_cast<uint32_t>(MaskExtenders(0x0C)), converter, std::nullopt);
  EXPECT_EQ(logintest::FieldOf(line, "CEF"), "4");
  // The U8TF field depends on bit 0x8 of the word passed in, not on the converter, which is set to
  // UTF-8 here.
  EXPECT_EQ(logintest::FieldOf(line, "U8TF"), "(absent)");
}

}  // namespace
