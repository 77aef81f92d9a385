// The lists a Zuv server sends to an administrator or owner besides the
// client list: administrators, the access list, the two ban (block/mute)
// lists, the access modes and the access notices, each as a count line and
// that many lines, in a tagged text form or a TLV form. The protocol thread's
// list handlers read them through these functions; the parsers are also used
// on single lines by the fuzz target. Stateless; a converter belongs to the
// calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TAnsiUnicodeConverter;
class TZUVConnection;

// What an entry of each of these lists tells of its client: the client's
// number, country, city, band and channel, callsign and client type.
struct TZUVListEntryFields {
  int64_t CNum = 0;
  std::u16string NN;
  std::u16string CT;
  std::u16string BC;
  std::u16string ON;
  uint8_t ClientType = 0;
};

// One entry of a ban list.
struct TZUVBlockMuteRec : TZUVListEntryFields {
  int64_t RT = 0;
  std::u16string AI;
  std::string ID;  // the identifier's bytes as received
};
using TZUVBlockMuteArray = std::vector<TZUVBlockMuteRec>;

// One administrator.
struct TZUVAdminRec : TZUVListEntryFields {
  std::u16string ID;
};
using TZUVAdminsArray = std::vector<TZUVAdminRec>;

// One entry of the access list.
struct TZUVRightRec : TZUVListEntryFields {
  std::string ID;  // the identifier's bytes as received
  bool AIZero = false;
};
using TZUVRightsArray = std::vector<TZUVRightRec>;

using TZUVAccessModesArray = std::vector<int32_t>;
using TZUVNoticesArray = std::vector<std::u16string>;

// Tagged fields of one text line that are looked at.
constexpr int32_t kZuvBanTextFieldsMax = 32;
constexpr int32_t kZuvAdminTextFieldsMax = 20;

// ---- Line parsers. Each fills rec from one line (its fields over the
// record's values). The text parsers never raise: a line without fields or
// not well formed empties the record's texts. The TLV parsers raise
// Exception with their own texts for a malformed line and never read past
// it; a value longer than the rest of its line is such a line.

void ParseBlockMuteText(const std::string& line, TZUVBlockMuteRec& rec,
                        TAnsiUnicodeConverter& converter);
void ParseAdminText(const std::string& line, TZUVAdminRec& rec, TAnsiUnicodeConverter& converter);
void ParseRightText(const std::string& line, TZUVRightRec& rec, TAnsiUnicodeConverter& converter);
void ParseBlockMuteTLV(const std::string& line, TZUVBlockMuteRec& rec,
                       TAnsiUnicodeConverter& converter);
void ParseAdminTLV(const std::string& line, TZUVAdminRec& rec, TAnsiUnicodeConverter& converter);
void ParseRightTLV(const std::string& line, TZUVRightRec& rec, TAnsiUnicodeConverter& converter);

// ---- Payload readers. read_line reads the next line of the payload into
// its argument (the protocol passes its checked line reader); its errors
// pass on. A count line that is no number, negative or above
// kZuvMaxListCount raises the list's count error; the list grows as lines
// are read and is never sized from the count. The caller replaces its list
// with the result only when the whole payload was read.
using TZUVLineReader = std::function<void(std::string& line)>;

// "invalid number of lines at list of admins"; tlv picks the line form.
std::shared_ptr<const TZUVAdminsArray> ReadZuvAdmins(const TZUVLineReader& read_line, bool tlv,
                                                     TAnsiUnicodeConverter& converter);
// "invalid number of lines at access list".
std::shared_ptr<const TZUVRightsArray> ReadZuvAccessList(const TZUVLineReader& read_line, bool tlv,
                                                         TAnsiUnicodeConverter& converter);
// "invalid number of lines at list of bans".
std::shared_ptr<const TZUVBlockMuteArray> ReadZuvBlockMute(const TZUVLineReader& read_line,
                                                           bool tlv,
                                                           TAnsiUnicodeConverter& converter);
// "invalid number of lines at access mode"; a line that is no Int32 raises
// "invalid access mode(s)".
std::shared_ptr<const TZUVAccessModesArray> ReadZuvAccessModes(const TZUVLineReader& read_line);
// The count line as the networks list reads it, zero allowed: a bad count
// raises EZUVErrorInvalidServerResponse with the detail "notices" and the
// line. Lines are UTF-8 when utf8, else in the converter's charset.
std::shared_ptr<const TZUVNoticesArray> ReadZuvNotices(const TZUVLineReader& read_line, bool utf8,
                                                       TAnsiUnicodeConverter& converter);

// A line reader over a connection: lines through the payload reading layer,
// at most kZuvPayloadLineMax bytes kept.
TZUVLineReader ZuvConnectionLineReader(TZUVConnection& conn);
