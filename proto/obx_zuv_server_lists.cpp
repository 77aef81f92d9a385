// The server's administrator, access, ban, access-mode and notice lists: the
// line parsers of both forms and the payload readers.
#include "proto/obx_zuv_server_lists.h"

#include <array>
#include <cstring>
#include <utility>

#include "config/types/obx_zuv_exception.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "config/types/obx_zuv_types.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/text/obx_types.h"
#include "proto/obx_zuv_cli_proto.h"
#include "proto/obx_zuv_payload_read.h"

namespace {

// ---- Tagged text lines.

// The fields of a line; false when it has none or is not well formed.
template <size_t N>
bool SplitTagged(const std::string& line, std::array<TTaggedField, N>& items, TTaggedFields& tags) {
  tags.Items = items.data();
  tags.Capacity = static_cast<int32_t>(N);
  return ParseTaggedFields(tags, line.data(), static_cast<int32_t>(line.size())) > 0;
}

// The tag's length comes from strlen, so tag must be NUL-terminated. A missing tag gives nullptr,
// which FieldBytes tests for.
const TTaggedField* Find(const TTaggedFields& tags, const char* tag) {
  return FindTaggedField(tags, tag, static_cast<int32_t>(std::strlen(tag)));
}

// A field's bytes with control bytes blanked and blanks trimmed at both
// ends; empty when the field is missing.
std::string CleanBytes(const char* p, int32_t n) {
  // A negative length counts as empty; cast directly to size_t it would ask for a huge string. The
  // copy is needed because the blanking below writes in place and p is const.
  std::string s(p, static_cast<size_t>(n > 0 ? n : 0));
  // Blanking comes before trimming so that control bytes at the ends go too: the bytes 0x01 'D'
  // 'E' become " DE" and then "DE".
  ReplaceControlChars(s.data(), static_cast<int32_t>(s.size()));
  const char* q = s.data();
  int32_t len = static_cast<int32_t>(s.size());
  // TrimPtr narrows q and len and leaves s as it is, so the result is built from q while s still
  // exists.
  TrimPtr(q, len);
  return std::string(q, static_cast<size_t>(len > 0 ? len : 0));
}

// A missing field and a field of nothing but blanks both give an empty string, so callers cannot
// tell them apart.
std::string FieldBytes(const TTaggedFields& tags, const char* tag) {
  const TTaggedField* f = Find(tags, tag);
  return f == nullptr ? std::string() : CleanBytes(f->Value, f->ValueLength);
}

// Cleaning works on the received bytes, and only the cleaned bytes are converted to UTF-16.
std::u16string FieldText(const TTaggedFields& tags, const char* tag,
                         TAnsiUnicodeConverter& converter) {
  const std::string b = FieldBytes(tags, tag);
  return converter.BufToUnicode(b.data(), static_cast<int32_t>(b.size()));
}

// The client type of the "BC" bytes (clt_PC when missing or empty), then a
// "CM" of 0, 1 or 2 over it.
uint8_t TextClientType(const TTaggedFields& tags, bool with_cm) {
  const std::string bc = FieldBytes(tags, "BC");
  uint8_t type = bc.empty() ? static_cast<uint8_t>(clt_PC)
                            : static_cast<uint8_t>(ClientTypeFromBandChannel(
                                  bc.data(), static_cast<int32_t>(bc.size())));
  // Ban and administrator lines pass with_cm as true. Access lines pass false, so their type rests
  // on BC alone.
  if (with_cm) {
    const std::string cm = FieldBytes(tags, "CM");
    int32_t v = 0;
    // A CM that does not parse or lies outside 0..2 leaves the type found from BC: "2" gives type
    // 2, while "3" changes nothing.
    if (TryParseIntBuf(cm.data(), static_cast<int32_t>(cm.size()), v) && v >= 0 && v <= 2) {
      type = static_cast<uint8_t>(v);
    }
  }
  return type;
}

// Empties the shared texts of an entry whose line has no fields.
void ClearEntryTexts(TZUVListEntryFields& rec) {
  // CNum and ClientType keep what rec held. In ReadRecords each record is fresh, so there both are
  // 0 for such a line.
  rec.NN.clear();
  rec.CT.clear();
  rec.BC.clear();
  rec.ON.clear();
}

// The shared fields of a text line: NN, CT, BC with the client type, ON.
void ReadEntryText(const TTaggedFields& tags, bool with_cm, TAnsiUnicodeConverter& converter,
                   TZUVListEntryFields& rec) {
  // BC is read twice, here as text to keep and in TextClientType as bytes to derive the type from.
  // CNum is not touched, since only the TLV form sets it.
  rec.NN = FieldText(tags, "NN", converter);
  rec.CT = FieldText(tags, "CT", converter);
  rec.BC = FieldText(tags, "BC", converter);
  rec.ClientType = TextClientType(tags, with_cm);
  rec.ON = FieldText(tags, "ON", converter);
}

// ---- TLV lines.

// One field of a TLV line.
struct TTlvField {
  // Value is not NUL-terminated and is valid only during the on_field call, because WalkCleanTlv
  // points it at a temporary copy. A handler must copy what it wants to keep.
  char Tag;
  const char* Value;
  int32_t Length;
};

// Walks the fields from byte 2 of line. A header that cannot be read or a
// value longer than what remains of the line calls fail(tag) (which raises);
// nothing beyond the line is read.
template <typename F, typename Fail>
void WalkTlv(const std::string& line, F&& on_field, Fail&& fail) {
  // The line must have at least 2 bytes, or cur would start beyond end. CheckTlvHead has already
  // demanded 4 when the parsers get here.
  const char* cur = line.data() + 2;
  const char* const end = line.data() + line.size();
  while (cur < end) {
    const char tag = *cur++;
    int32_t len = 0;
    // The length is compared with the bytes left before cur moves, so no pointer beyond end is
    // ever formed: with 5 bytes left, a length of 5 passes and 6 fails.
    if (!ReadHexLengthUnbounded(cur, end, len) || len < 0 ||
        static_cast<int64_t>(len) > static_cast<int64_t>(end - cur)) {
      // fail must not return; if it did, the walk would go on with the rejected length.
      fail(tag);
    }
    on_field(TTlvField{tag, cur, len});
    // Skipping by length also steps over tags the handler ignored. An empty value adds 0 here, but
    // the tag byte was already consumed, so the loop still moves forward.
    cur += len;
  }
}

// utf8 is the charset flag from the first byte of the line, so one flag governs all the fields
// decoded through here.
std::u16string TlvText(const TTlvField& f, bool utf8, TAnsiUnicodeConverter& converter) {
  return utf8 ? Utf8BufToUnicode(f.Value, f.Length) : converter.BufToUnicode(f.Value, f.Length);
}

// A decimal Int64 value, 0 when it is none.
int64_t TlvInt64(const char* p, int32_t n) {
  int64_t v = 0;
  return TryParseInt64Buf(p, n, v) ? v : 0;
}

// WalkTlv with each value's control bytes blanked and its blanks trimmed
// before on_field sees it.
template <typename F, typename Fail>
void WalkCleanTlv(const std::string& line, F&& on_field, Fail&& fail) {
  WalkTlv(
      line,
      [&on_field](const TTlvField& raw) {
        // v owns the cleaned bytes and is destroyed when this lambda returns, so on_field may not
        // store the pointer it is given.
        const std::string v = CleanBytes(raw.Value, raw.Length);
        on_field(TTlvField{raw.Tag, v.data(), static_cast<int32_t>(v.size())});
      },
      std::forward<Fail>(fail));
}

// The checks of a line's two leading bytes, each failure raising its own
// text: at least 4 bytes, a charset flag of '0' or '1', a type digit from
// '0' to max_type. True when the flag says UTF-8.
bool CheckTlvHead(const std::string& line, char max_type, const char* length_error,
                  const char* charset_error, const char* type_error) {
  // The length is tested first because the next checks index bytes 0 and 1. It also makes sure
  // that WalkTlv, starting at byte 2, finds something to read.
  if (line.size() < 4) throw Exception(length_error);
  if (line[0] != '0' && line[0] != '1') throw Exception(charset_error);
  // Ban and administrator lines allow '0' to '2' here, access lines only '0' and '1', because
  // there the digit sets AIZero and not a client type.
  if (line[1] < '0' || line[1] > max_type) throw Exception(type_error);
  return line[0] == '1';
}

// The shared fields of a TLV line: ON (2), BC (3), NN (5), CT (6) and the
// number (C). False, rec untouched, for any other tag.
bool ReadEntryTlv(const TTlvField& f, bool utf8, TAnsiUnicodeConverter& converter,
                  TZUVListEntryFields& rec) {
  // A tag that occurs twice overwrites the earlier value, so the last one wins. The false result
  // lets each parser go on to the tags of its own list.
  switch (f.Tag) {
    case '2':
      rec.ON = TlvText(f, utf8, converter);
      return true;
    case '3':
      rec.BC = TlvText(f, utf8, converter);
      return true;
    case '5':
      rec.NN = TlvText(f, utf8, converter);
      return true;
    case '6':
      rec.CT = TlvText(f, utf8, converter);
      return true;
    case 'C':
      rec.CNum = TlvInt64(f.Value, f.Length);
      return true;
    default:
      return false;
  }
}

}  // namespace

// ==== Tagged text lines =======================================================

void ParseBlockMuteText(const std::string& line, TZUVBlockMuteRec& rec,
                        TAnsiUnicodeConverter& converter) {
  std::array<TTaggedField, kZuvBanTextFieldsMax> items{};
  TTaggedFields tags;
  if (!SplitTagged(line, items, tags)) {
    // Only texts are emptied; RT, CNum and ClientType stay as they were in rec.
    ClearEntryTexts(rec);
    rec.AI.clear();
    rec.ID.clear();
    return;
  }
  rec.AI = FieldText(tags, "AI", converter);
  ReadEntryText(tags, true, converter, rec);
  // ID stays undecoded bytes, though FieldBytes has blanked its control bytes and trimmed it.
  rec.ID = FieldBytes(tags, "ID");
  const std::string rt = FieldBytes(tags, "RT");
  // An RT that does not parse stores 0, so an earlier value in rec does not survive a line that
  // has fields.
  rec.RT = TlvInt64(rt.data(), static_cast<int32_t>(rt.size()));
}

void ParseAdminText(const std::string& line, TZUVAdminRec& rec, TAnsiUnicodeConverter& converter) {
  std::array<TTaggedField, kZuvAdminTextFieldsMax> items{};
  TTaggedFields tags;
  if (!SplitTagged(line, items, tags)) {
    ClearEntryTexts(rec);
    rec.ID.clear();
    return;
  }
  ReadEntryText(tags, true, converter, rec);
  // Unlike in ban and access records, ID is text here and goes through the converter.
  rec.ID = FieldText(tags, "ID", converter);
}

void ParseRightText(const std::string& line, TZUVRightRec& rec, TAnsiUnicodeConverter& converter) {
  std::array<TTaggedField, kZuvAdminTextFieldsMax> items{};
  TTaggedFields tags;
  if (!SplitTagged(line, items, tags)) {
    // The early return also leaves AIZero as it was in rec.
    ClearEntryTexts(rec);
    rec.ID.clear();
    return;
  }
  const std::string ai = FieldBytes(tags, "AI");
  int64_t v = 0;
  // AIZero is true for an AI that does not parse as well as for a zero: "0" and "abc" give true,
  // "5" gives false.
  rec.AIZero = !TryParseInt64Buf(ai.data(), static_cast<int32_t>(ai.size()), v) || v == 0;
  ReadEntryText(tags, false, converter, rec);
  rec.ID = FieldBytes(tags, "ID");
}

// ==== TLV lines ===============================================================

void ParseBlockMuteTLV(const std::string& line, TZUVBlockMuteRec& rec,
                       TAnsiUnicodeConverter& converter) {
  const bool utf8 =
      CheckTlvHead(line, '2', "wrong length", "wrong charset flag", "wrong client type");
  // The fields go into a copy that is moved back at the end, so an exception in the middle of the
  // line leaves rec as it was.
  TZUVBlockMuteRec r = rec;
  // CheckTlvHead has limited the digit to '0'..'2', so the result is 0 to 2.
  r.ClientType = static_cast<uint8_t>(line[1] - '0');
  std::u16string ai9;
  std::u16string ai_a;
  // This uses WalkTlv and not WalkCleanTlv, so values keep their blanks and control bytes, unlike
  // those of administrator and access lines.
  WalkTlv(
      line,
      [&](const TTlvField& f) {
        if (ReadEntryTlv(f, utf8, converter, r)) return;
        switch (f.Tag) {
          case '8':
            r.ID.assign(f.Value, static_cast<size_t>(f.Length));
            break;
          case '9':
            // Tags 9 and A ignore the line's charset flag: 9 is decoded with the converter, A as
            // UTF-8. Both are held back until the walk ends.
            ai9 = converter.BufToUnicode(f.Value, f.Length);
            break;
          case 'A':
            ai_a = Utf8BufToUnicode(f.Value, f.Length);
            break;
          case 'B':
            r.RT = TlvInt64(f.Value, f.Length);
            break;
          default:
            break;
        }
      },
      [](char tag) { throw Exception(std::string("Invalid TLV for tag \"") + tag + "\""); });
  // A non-empty A wins over 9 whichever came first in the line. When both are empty, AI keeps the
  // value rec came with.
  if (!ai_a.empty()) {
    r.AI = std::move(ai_a);
  } else if (!ai9.empty()) {
    r.AI = std::move(ai9);
  }
  rec = std::move(r);
}

void ParseAdminTLV(const std::string& line, TZUVAdminRec& rec, TAnsiUnicodeConverter& converter) {
  const bool utf8 = CheckTlvHead(line, '2', "Unknown blocks/mutes list format: wrong length",
                                 "Unknown blocks/mutes list format: wrong charset flag",
                                 "Unknown blocks/mutes list format: wrong client type");
  TZUVAdminRec r = rec;
  r.ClientType = static_cast<uint8_t>(line[1] - '0');
  WalkCleanTlv(
      line,
      [&](const TTlvField& f) {
        if (ReadEntryTlv(f, utf8, converter, r)) return;
        // Tags that neither ReadEntryTlv nor this test knows are skipped without an error.
        if (f.Tag == '8') r.ID = TlvText(f, utf8, converter);
      },
      [&line](char) {
        // The whole line is quoted in the message, which is why the lambda captures it.
        throw Exception("Unknown blocks/mutes list format: Invalid TLV: \"" + line + "\"");
      });
  rec = std::move(r);
}

void ParseRightTLV(const std::string& line, TZUVRightRec& rec, TAnsiUnicodeConverter& converter) {
  // The length, charset and field errors share this text; only a wrong second byte has its own.
  static const char* const kFormat = "Unknown access list format";
  const bool utf8 = CheckTlvHead(line, '1', kFormat, kFormat,
                                 "Unknown blocks/mutes list format: wrong client type");
  TZUVRightRec r = rec;
  // The second byte sets AIZero, '0' giving true and '1' false. ClientType is not set from it and
  // keeps the value in rec.
  r.AIZero = line[1] == '0';
  WalkCleanTlv(
      line,
      [&](const TTlvField& f) {
        if (ReadEntryTlv(f, utf8, converter, r)) return;
        if (f.Tag == '0') r.ID.assign(f.Value, static_cast<size_t>(f.Length));
      },
      [](char) { throw Exception(kFormat); });
  rec = std::move(r);
}

// ==== Payload readers =========================================================

namespace {

// The count line of a list: 0..kZuvMaxListCount, else Exception(error).
int32_t ReadListCount(const TZUVLineReader& read_line, std::string& line, const char* error) {
  // line is the caller's buffer, reused afterwards for the entries. The count is checked before an
  // entry is read.
  read_line(line);
  int32_t count = 0;
  if (!TryParseIntBuf(line.data(), static_cast<int32_t>(line.size()), count) || count < 0 ||
      count > kZuvMaxListCount) {
    throw Exception(error);
  }
  return count;
}

template <typename Rec, typename Parse>
std::shared_ptr<const std::vector<Rec>> ReadRecords(const TZUVLineReader& read_line,
                                                    const char* count_error, Parse&& parse) {
  std::string line;
  const int32_t count = ReadListCount(read_line, line, count_error);
  auto list = std::make_shared<std::vector<Rec>>();
  for (int32_t i = 0; i < count; ++i) {
    read_line(line);
    // A new record for each line keeps values from leaking into the next entry, since the parsers
    // leave some fields untouched.
    Rec rec;
    parse(line, rec);
    list->push_back(std::move(rec));
  }
  // The list is handed out only after every line parsed; an exception from read_line or parse
  // discards it. A count of 0 gives an empty list, not a null pointer.
  return list;
}

}  // namespace

std::shared_ptr<const TZUVAdminsArray> ReadZuvAdmins(const TZUVLineReader& read_line, bool tlv,
                                                     TAnsiUnicodeConverter& converter) {
  return ReadRecords<TZUVAdminRec>(read_line, "invalid number of lines at list of admins",
                                   [&](const std::string& line, TZUVAdminRec& rec) {
                                     // tlv holds for the whole payload; the form is not detected
                                     // line by line.
                                     tlv ? ParseAdminTLV(line, rec, converter)
                                         : ParseAdminText(line, rec, converter);
                                   });
}

std::shared_ptr<const TZUVRightsArray> ReadZuvAccessList(const TZUVLineReader& read_line, bool tlv,
                                                         TAnsiUnicodeConverter& converter) {
  return ReadRecords<TZUVRightRec>(read_line, "invalid number of lines at access list",
                                   [&](const std::string& line, TZUVRightRec& rec) {
                                     tlv ? ParseRightTLV(line, rec, converter)
                                         : ParseRightText(line, rec, converter);
                                   });
}

std::shared_ptr<const TZUVBlockMuteArray> ReadZuvBlockMute(const TZUVLineReader& read_line,
                                                           bool tlv,
                                                           TAnsiUnicodeConverter& converter) {
  return ReadRecords<TZUVBlockMuteRec>(read_line, "invalid number of lines at list of bans",
                                       [&](const std::string& line, TZUVBlockMuteRec& rec) {
                                         tlv ? ParseBlockMuteTLV(line, rec, converter)
                                             : ParseBlockMuteText(line, rec, converter);
                                       });
}

std::shared_ptr<const TZUVAccessModesArray> ReadZuvAccessModes(const TZUVLineReader& read_line) {
  std::string line;
  const int32_t count = ReadListCount(read_line, line, "invalid number of lines at access mode");
  auto list = std::make_shared<TZUVAccessModesArray>();
  for (int32_t i = 0; i < count; ++i) {
    read_line(line);
    int32_t v = 0;
    if (!TryParseIntBuf(line.data(), static_cast<int32_t>(line.size()), v)) {
      // One bad line rejects the whole list, so a caller does not receive part of the modes.
      throw Exception("invalid access mode(s)");
    }
    list->push_back(v);
  }
  return list;
}

std::shared_ptr<const TZUVNoticesArray> ReadZuvNotices(const TZUVLineReader& read_line, bool utf8,
                                                       TAnsiUnicodeConverter& converter) {
  std::string line;
  read_line(line);
  int32_t count = 0;
  // The limits are those of ReadListCount, repeated here because a bad count must raise a
  // different exception that carries the line.
  if (!TryParseIntBuf(line.data(), static_cast<int32_t>(line.size()), count) || count < 0 ||
      count > kZuvMaxListCount) {
    RaiseZuvInvalidServerResponse(u"notices", line);
  }
  auto list = std::make_shared<TZUVNoticesArray>();
  for (int32_t i = 0; i < count; ++i) {
    read_line(line);
    const auto n = static_cast<int32_t>(line.size());
    // Notice lines are decoded as read, without the blanking and trimming that tagged fields get.
    list->push_back(utf8 ? Utf8BufToUnicode(line.data(), n)
                         : converter.BufToUnicode(line.data(), n));
  }
  return list;
}

TZUVLineReader ZuvConnectionLineReader(TZUVConnection& conn) {
  // The reader holds a reference to conn, so the connection must outlive the returned function and
  // its copies.
  return [&conn](std::string& line) { ReadPayloadLine(conn, line, kZuvPayloadLineMax); };
}
