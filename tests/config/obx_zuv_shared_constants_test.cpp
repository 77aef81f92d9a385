/*
 * Guards the fixed tables that give enumeration values their names, bit masks and answer words,
 * together with the key texts and extender bits. Name tables are read through their lookup
 * functions, with ordinals just outside the range expected to give an empty text instead of a
 * failure. Other tests fix the numeric values of enumerators, since the tables are indexed by them
 * and a shifted value would pair with the wrong row. The last test covers the checked way from a
 * plain number back to an enumeration.
 */
#include "config/types/obx_zuv_shared_constants.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using U16List = std::vector<std::u16string_view>;

// Reads a table through its lookup function for ordinals 0 .. size-1 and
// checks that the ordinals just outside give the empty text.
template <typename Fn>
void ExpectNames(Fn lookup, const U16List& expected, const char* what) {
  // The position in the expected list is the ordinal, so inserting or swapping a name fails at
  // that index. Both sides are copied into std::u16string to compare contents as one type.
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(std::u16string(lookup(static_cast<int64_t>(i))), std::u16string(expected[i]))
        << what << " ordinal " << i;
  }
  EXPECT_TRUE(lookup(-1).empty()) << what;
  EXPECT_TRUE(lookup(static_cast<int64_t>(expected.size())).empty()) << what;
  // 255 is the largest value a one-byte enumeration can carry, so this stands for a stray byte far
  // beyond the table.
  EXPECT_TRUE(lookup(255).empty()) << what;
}

TEST(ZuvSharedConstants, NetworkLevelNames) {
  ExpectNames(ZUVReopenLogSignalName, {u"SIGUSR1", u"SIGUSR2"}, "reopen signal");
  ExpectNames(ZUVSystemManagerModeName, {u"STANDALONE", u"NOTIFY", u"LIGHT", u"ZUV"},
              "manager mode");
  ExpectNames(ZUVVisibleStatusName, {u"AVAILABLE", u"NOTAVAILABLE", u"ABSENT"}, "status long");
  ExpectNames(ZUVVisibleStatusShortName, {u"AV", u"NA", u"AB"}, "status short");
  ExpectNames(ZUVClientTypeName, {u"CROSSLINK", u"GATEWAY", u"PC"}, "client type long");
  ExpectNames(ZUVClientTypeShortName, {u"CL", u"GW", u"PC"}, "client type short");
  ExpectNames(ZUVPrivilegeName,
              {u"USER", u"ADMIN", u"NETOWNER", u"SERVOWNER", u"CROSSLINK", u"GATEWAY"},
              "privilege");
  ExpectNames(ZUVProxyTypeName, {u"NONE", u"SYSTEM", u"HTTP", u"SOCKS4", u"SOCKS5"}, "proxy");
  ExpectNames(ZUVProtoListFormatName, {u"ZUV", u"NOLIST", u"COUNT", u"DIFF"}, "list format");
  ExpectNames(ZUVPasswordCycleName, {u"Static", u"Dynamic/EMail", u"Dynamic/Server"},
              "password cycle");
  // The name is not the ordinal here: "4" sits at ordinal 1 and "6" at ordinal 2. Reading the text
  // as a number and casting it would pick a wrong value or none.
  ExpectNames(ZUVIPVersionName, {u"46", u"4", u"6"}, "ip version");
}

TEST(ZuvSharedConstants, ClientAndDaemonNames) {
  ExpectNames(ZUVAudioConvertQualityName, {u"NONE", u"LOW", u"MEDIUM", u"HIGH", u"SUPER"},
              "quality");
  ExpectNames(
      ZUVServiceSoundName,
      {u"COURTESY", u"COURTESY EMPTY NETWORK", u"ROGER (RADIO EOT)", u"NO CONNECTION", u"REJECT",
       u"CONNECT", u"ERROR", u"RADIO BOT", u"SERVER BOT", u"SERVER EOT", u"DISCONNECT"},
      "service sound");
  ExpectNames(ZUVWireModeName, {u"NORMAL", u"INVERTED"}, "wire mode");
  ExpectNames(ZUVIfcSignalName, {u"PTT", u"COS", u"LIGHT", u"CONNECT", u"STATIC"}, "signal");
  // Ordinal 0 has a name like the others, although the interface table below marks rit_UNKNOWN as
  // not available.
  ExpectNames(ZUVRadioIfcTypeNameOf,
              {u"UNKNOWN", u"COM", u"VOX", u"FILE", u"CTRL", u"SINUS", u"CM108"},
              "radio interface type");
}

TEST(ZuvSharedConstants, SignalTables) {
  struct Row {
    TZUVIfcSignalType signal;
    uint8_t direction;
    uint8_t mask;
  };
  // The masks do not follow the ordinals, so they cannot be computed as 1 shifted by the signal.
  // ist_STATIC has ordinal 4 but mask 4, where a shift would give 16, and 16 belongs to
  // ist_CONNECT.
  const Row rows[] = {{ist_PTT, 1, 1},
                      {ist_COS, 0, 2},
                      {ist_LIGHT, 1, 8},
                      {ist_CONNECT, 1, 16},
                      {ist_STATIC, 1, 4}};
  for (const Row& r : rows) {
    EXPECT_EQ(ZUVIfcSignalDirection(r.signal), r.direction) << int(r.signal);
    EXPECT_EQ(ZUVIfcSignalMask(r.signal), r.mask) << int(r.signal);
  }
  // 5 is the first ordinal after ist_STATIC. A zero mask marks an unknown signal, but a zero
  // direction does not, because ist_COS has direction 0 as well.
  EXPECT_EQ(ZUVIfcSignalMask(5), 0);
  EXPECT_EQ(ZUVIfcSignalDirection(-1), 0);
}

TEST(ZuvSharedConstants, RadioInterfaceTables) {
  struct Row {
    TZUVRadioIfcType type;
    bool available;
    uint8_t required;
    uint8_t served;
  };
  // The served column is a union of signal masks: 31 is 1 + 2 + 4 + 8 + 16, thus all five signals.
  // The required column joins field bits in the same way, so 3 means a parameter (1) and a wire
  // (2).
  const Row rows[] = {{rit_UNKNOWN, false, 0, 0}, {rit_COM, true, 3, 31}, {rit_VOX, true, 1, 2},
                      {rit_FILE, true, 1, 31},    {rit_CTRL, true, 0, 2}, {rit_SINUS, true, 0, 1},
                      {rit_CM108, true, 3, 31}};
  for (const Row& r : rows) {
    EXPECT_EQ(ZUVRadioIfcTypeAvailable(r.type), r.available) << int(r.type);
    EXPECT_EQ(ZUVRadioIfcRequiredFieldsOf(r.type), r.required) << int(r.type);
    EXPECT_EQ(ZUVRadioIfcServedSignalsOf(r.type), r.served) << int(r.type);
  }
  // 7 follows rit_CM108, the last type. An unknown type is unavailable and serves no signal, so a
  // caller gets harmless zeros instead of a read past the table.
  EXPECT_FALSE(ZUVRadioIfcTypeAvailable(7));
  EXPECT_EQ(ZUVRadioIfcServedSignalsOf(7), 0);
  // COM and CM108 need a parameter and a wire; VOX and FILE only a parameter.
  EXPECT_EQ(ZUVRadioIfcRequiredFieldsOf(rit_COM), ZUV_IFC_FIELD_PARAMETER | ZUV_IFC_FIELD_WIRE);
  EXPECT_EQ(ZUVRadioIfcRequiredFieldsOf(rit_VOX), ZUV_IFC_FIELD_PARAMETER);
  EXPECT_EQ(ZUV_IFC_FIELD_WIRE_MODE, 4);
  EXPECT_EQ(ZUV_IFC_FIELD_EXTRA1, 8);
  EXPECT_EQ(ZUV_IFC_FIELD_EXTRA2, 16);
  // SINUS serves only PTT; VOX and CTRL only COS.
  EXPECT_EQ(ZUVRadioIfcServedSignalsOf(rit_SINUS), ZUVIfcSignalMask(ist_PTT));
  EXPECT_EQ(ZUVRadioIfcServedSignalsOf(rit_VOX), ZUVIfcSignalMask(ist_COS));
}

TEST(ZuvSharedConstants, ChannelAnswerWords) {
  // The index is the numeric answer code. The empty entries at 1, 2, 4 and 11 are codes without a
  // word, and they must stay in place: dropping one would shift each later word to a wrong code.
  const char* const words[28] = {"+OK",
                                 "",
                                 "",
                                 "-NONET",
                                 "",
                                 "-NOSUPPORT",
                                 "-NOCLIENT",
                                 "-FAKE",
                                 "-DENIED",
                                 "-BUSY",
                                 "-NOTCONNECTED",
                                 "",
                                 "-NOTADMIN",
                                 "-NOTOWNER",
                                 "-NOLIST",
                                 "-ERROR",
                                 "-NOMANAGER",
                                 "-TOOMANYMANAGERS",
                                 "-WRONGTEXT",
                                 "-WRONGEMAIL",
                                 "-NOTREGISTERED",
                                 "-NOSPEAKER",
                                 "-WRONGFLAGS",
                                 "-WRONGMODE",
                                 "-NOINRELEASE",
                                 "-SAMENET",
                                 "-NOVAR",
                                 "-WRONGINSIDE"};
  for (int i = 0; i < 28; ++i) {
    const std::string word = words[i];
    EXPECT_EQ(std::string(ZUVChannelAnswerWord(i)), word) << i;
    // The line form is the word plus CR LF, but a code without a word gives an empty line text and
    // not a bare CR LF.
    EXPECT_EQ(std::string(ZUVChannelAnswerLine(i)), word.empty() ? "" : word + "\r\n") << i;
  }
  for (int none : {fsca_NoAnswer, fsca_Unknown, fsca_InvalidParameter, fsca_AnswerTimeout}) {
    EXPECT_TRUE(ZUVChannelAnswerWord(none).empty()) << none;
    EXPECT_TRUE(ZUVChannelAnswerLine(none).empty()) << none;
  }
  EXPECT_EQ(ZUVChannelAnswerWord(fsca_NoInRelase), "-NOINRELEASE");
  // These two tie enumerators to table positions: 10 is "-NOTCONNECTED" and 27 is "-WRONGINSIDE",
  // the last entry.
  EXPECT_EQ(static_cast<int>(fsca_NotConnectedToServer), 10);
  EXPECT_EQ(static_cast<int>(fsca_WrongInside), 27);
  EXPECT_TRUE(ZUVChannelAnswerWord(28).empty());
  EXPECT_TRUE(ZUVChannelAnswerLine(-1).empty());
}

TEST(ZuvSharedConstants, KeyNamesAndFixedTexts) {
  // Constant names do not always match their text. ZUVKeyManagerAddress is "ManagerAddress", yet
  // ZUVKeyManagerInterval is just "Interval", so a text cannot be derived from the name of its
  // constant.
  const std::pair<std::u16string_view, std::u16string_view> texts[] = {
      {ZUVSectionInternet, u"Internet"},
      {ZUVKeyProxyType, u"ProxyType"},
      {ZUVKeyProxyAddress, u"ProxyAddress"},
      {ZUVKeyProxyPort, u"ProxyPort"},
      {ZUVKeyProxyCharsetName, u"ProxyCharsetName"},
      {ZUVKeyRxDelay, u"RxDelay"},
      {ZUVKeyTxDelay, u"TxDelay"},
      {ZUVKeyConnectTimeout, u"ConnectTimeout"},
      {ZUVKeyPreferIPV4, u"PreferIPV4"},
      {ZUVKeyOnlyPrefered, u"OnlyPrefered"},
      {ZUVKeyProxyConnectTimeout, u"ProxyConnectTimeout"},
      {ZUVKeyProxyUsername, u"ProxyUsername"},
      {ZUVKeyProxyPassword, u"ProxyPassword"},
      {ZUVKeyActivityTimeout, u"ActivityTimeout"},
      {ZUVSectionManager, u"Manager"},
      {ZUVKeyManagerAddress, u"ManagerAddress"},
      {ZUVKeyManagerPort, u"ManagerPort"},
      {ZUVKeyDynamicPasswordMode, u"DynamicPasswordMode"},
      {ZUVKeyManagerInterval, u"Interval"},
      {ZUVKeyManagerLatency, u"Latency"},
      {ZUVNameNotRegistered, u"NotRegistered"},
      {ZUVKeyLogChannelCommands, u"LogChannelCommands"},
      {ZUVKeyReopenLogSignal, u"ReopenLogSignal"},
      {ZUVExtNameSoundAck, u"SoundAck"},
      {ZUVExtNameUTF8, u"UTF8"},
      {ZUVExtNameShortFrames, u"ShortFrames"},
      {ZUVExtNameNoMessagesFromServer, u"NoMessagesFromServer"},
      {ZUVExtNameSpeakerInfoCache, u"SpeakerInfo/Cache"},
      {ZUVExtNameTempMuteBlock, u"TempMuteBlock"},
      {ZUVExtNameNetChangeInfo, u"NetChangeInfo"},
      {ZUVExtNameMoveClient, u"MoveClient"},
      {ZUVExtNameExtender1, u"Extender1"},
      {ZUVLogPrefixExec, u"EXEC: "},
      {ZUVLogPrefixExecError, u"ERROR: EXEC: "},
  };
  for (const auto& [got, want] : texts) EXPECT_EQ(std::u16string(got), std::u16string(want));
  EXPECT_EQ(ZUVLoopbackIPTag, "<IP>127.0.0.1</IP>");
  EXPECT_EQ(ZUVLoopbackIPTagLine, "<IP>127.0.0.1</IP>\r\n");
}

TEST(ZuvSharedConstants, ExtenderBits) {
  // The two low bits hold a number from 0 to 3 and not two separate flags: fplf_DIFF is 3 and
  // fills both. The other extenders have one bit each, starting at 0x4, and 0x20 is not among
  // them.
  EXPECT_EQ(ZUV_EXT_LIST_FORMAT_MASK, 0x3);
  EXPECT_EQ(ZUV_EXT_SOUND_ACK, 0x4);
  EXPECT_EQ(ZUV_EXT_UTF8, 0x8);
  EXPECT_EQ(ZUV_EXT_SHORT_FRAMES, 0x10);
  EXPECT_EQ(ZUV_EXT_NO_MESSAGES_FROM_SERVER, 0x40);
  EXPECT_EQ(ZUV_EXT_SPEAKER_INFO, 0x80);
  EXPECT_EQ(ZUV_EXT_TEMP_MUTE_BLOCK, 0x100);
  EXPECT_EQ(ZUV_EXT_NET_CHANGE_INFO, 0x200);
  EXPECT_EQ(ZUV_EXT_MOVE_CLIENT, 0x400);
  EXPECT_EQ(ZUV_EXT_SPEAKER_CACHE, 0x800);
  EXPECT_EQ(ZUV_EXT_EXTENDER1, 0x1000);
}

// Every enumeration is one byte with its values numbered from 0 in order.
TEST(ZuvSharedConstants, EnumerationsAreOrderedBytes) {
  // The sizes are checked while compiling, so a wider enumeration stops the build before a test
  // runs.
  static_assert(sizeof(TZUVProxyType) == 1 && sizeof(TZUVChannelCommandAnswer) == 1 &&
                sizeof(TZUVSoundMode) == 1 && sizeof(TZUVPasswordCycle) == 1 &&
                sizeof(TSynapseListenerIPVersions) == 1 && sizeof(TZUVRecorderDirection) == 1);
  // Mostly the last enumerator is checked, because a value inserted anywhere before it moves its
  // number. With five proxy types counted from 0, ZUV_PROXY_TYPE_SOCKS5 has to be 4.
  EXPECT_EQ(static_cast<int>(ZUV_PROXY_TYPE_SOCKS5), 4);
  EXPECT_EQ(static_cast<int>(smm_ZUV), 3);
  EXPECT_EQ(static_cast<int>(clpr_SERVOWNER), 3);
  EXPECT_EQ(static_cast<int>(fplf_DIFF), 3);
  EXPECT_EQ(static_cast<int>(dpc_DynEMailServer), 2);
  EXPECT_EQ(static_cast<int>(ipver_6), 2);
  EXPECT_EQ(static_cast<int>(csnd_Disconnect), 10);
  EXPECT_EQ(static_cast<int>(msm_Transit), 11);
  EXPECT_EQ(static_cast<int>(rit_CM108), 6);
  EXPECT_EQ(static_cast<int>(ist_STATIC), 4);
  EXPECT_EQ(static_cast<int>(fwsm_YYYY_MMDD), 4);
  // All three values are spelled out here, as the order is easy to get wrong: both directions
  // together come first as 0, before the single ones.
  EXPECT_EQ(static_cast<int>(frd_BOTH), 0);
  EXPECT_EQ(static_cast<int>(frd_SERVER), 1);
  EXPECT_EQ(static_cast<int>(frd_RADIO), 2);
  EXPECT_EQ(static_cast<int>(bsm_FORCED), 2);
  EXPECT_EQ(static_cast<int>(clsm_ID), 3);
  EXPECT_EQ(static_cast<int>(infm_Random), 1);
  EXPECT_EQ(static_cast<int>(pu_DynamicOld), 3);
  EXPECT_EQ(static_cast<int>(acq_SUPER), 4);
  EXPECT_EQ(static_cast<int>(wim_INVERTED), 1);
  EXPECT_EQ(static_cast<int>(bm_FORCED), 2);
  EXPECT_EQ(static_cast<int>(fwff_SHORT), 1);
  EXPECT_EQ(static_cast<int>(dpm_YES), 2);
  EXPECT_EQ(static_cast<int>(vs_Absent), 2);
  EXPECT_EQ(static_cast<int>(clt_PC), 2);
  EXPECT_EQ(static_cast<int>(rls_SIGUSR2), 1);
}

TEST(ZuvSharedConstants, OutsideBytesNeedACheckedConversion) {
  // The variable starts at a value other than the expected one, so reading clt_PC afterwards
  // proves that the call wrote it. The two refused ordinals must then leave clt_PC in place.
  TZUVClientType type = clt_GATEWAY;
  EXPECT_TRUE(TryEnumFromOrdinal(2, type));
  EXPECT_EQ(type, clt_PC);
  EXPECT_FALSE(TryEnumFromOrdinal(3, type));
  EXPECT_FALSE(TryEnumFromOrdinal(-1, type));
  EXPECT_EQ(type, clt_PC);

  TZUVChannelCommandAnswer answer = fsca_OK;
  EXPECT_TRUE(TryEnumFromOrdinal(27, answer));
  EXPECT_EQ(answer, fsca_WrongInside);
  EXPECT_FALSE(TryEnumFromOrdinal(28, answer));
  EXPECT_EQ(answer, fsca_WrongInside);

  TZUVSoundMode mode = msm_Normal;
  EXPECT_FALSE(TryEnumFromOrdinal(12, mode));
  // The low 32 bits of this number are all zero. A range check made after narrowing would take it
  // for ordinal 0, so the check has to work on the full 64-bit value.
  EXPECT_FALSE(TryEnumFromOrdinal(int64_t{1} << 40, mode));
  EXPECT_EQ(mode, msm_Normal);
  TZUVRecorderDirection direction = frd_BOTH;
  EXPECT_TRUE(TryEnumFromOrdinal(2, direction));
  EXPECT_EQ(direction, frd_RADIO);
  EXPECT_FALSE(TryEnumFromOrdinal(3, direction));
}

}  // namespace
