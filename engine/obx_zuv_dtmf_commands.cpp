/*
 * Turns command text into table entries and finds the entry that a run of collected digits ends
 * with. ParseDtmfCommands splits the text at ';' and hands each trimmed piece to ParseEntry, which
 * splits it at ':' and checks it against the entries already accepted. Refused pieces are skipped,
 * so earlier entries win over later ones that overlap them. Matching relies on that overlap check
 * to keep its result unambiguous.
 */
#include "engine/obx_zuv_dtmf_commands.h"

#include <algorithm>

#include "config/types/obx_zuv_setup_types.h"
#include "foundation/base/obx_exception.h"
#include "foundation/text/obx_strutils.h"
#include "foundation/text/obx_types.h"

namespace {

struct TWord {
  const char16_t* Word;
  uint8_t Code;
};

// Spellings must be upper-case here: the lookup upper-cases only the word it is given.
constexpr TWord kWords[] = {
    {u"RESET", dcc_RESET},     {u"R", dcc_RESET},         {u"RES", dcc_RESET},
    {u"NET", dcc_NETWORK},     {u"N", dcc_NETWORK},       {u"NETWORK", dcc_NETWORK},
    {u"EXEC", dcc_EXECUTE},    {u"EXECUTE", dcc_EXECUTE}, {u"E", dcc_EXECUTE},
    {u"STATUS", dcc_STATUS},   {u"STA", dcc_STATUS},      {u"S", dcc_STATUS},
    {u"PLAY", dcc_PLAY},       {u"P", dcc_PLAY},          {u"EXECPLAY", dcc_PLAY},
    {u"CONNECT", dcc_CONNECT}, {u"C", dcc_CONNECT},       {u"CONN", dcc_CONNECT},
};

// The pieces of text between separators; n separators give n + 1 pieces.
std::vector<std::u16string> Split(const std::u16string& text, char16_t separator) {
  std::vector<std::u16string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::u16string::npos) {
      // Also reached with start equal to the text's size, where substr gives an empty piece: "a;"
      // yields "a" and "".
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Field i (0-based) trimmed; empty when the entry has fewer fields.
std::u16string Field(const std::vector<std::u16string>& fields, size_t i) {
  return i < fields.size() ? TrimU(fields[i]) : std::u16string();
}

// Matching looks at the end of the collection, so with both 12 and 3124 in the table, 312 would
// already match 12 before the 4 arrives. Both search directions are needed because either side may
// be the longer one.
bool Overlaps(const TZUVCLIDtmfCommands& table, const std::string& digits) {
  for (const TZUVCLIDtmfCommand& e : table) {
    if (e.Digits.find(digits) != std::string::npos || digits.find(e.Digits) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The entry of one ';' piece; false when it is dropped.
bool ParseEntry(const std::u16string& piece, const std::u16string& base_dir,
                const TZUVCLIDtmfCommands& table, TZUVCLIDtmfCommand& entry) {
  const std::vector<std::u16string> fields = Split(piece, u':');
  const std::u16string digits = Field(fields, 0);
  if (digits.empty()) return false;
  entry.Digits = NarrowDtmfDigits(digits);
  // Comes before the word is looked at, so in "1:RESET;12:STATUS" the second piece is dropped as
  // overlapping and raises nothing.
  if (Overlaps(table, entry.Digits)) return false;
  const std::u16string word = Field(fields, 1);
  if (word.empty() || !DtmfCommandCodeFromWord(word, entry.Code)) return false;
  switch (entry.Code) {
    case dcc_RESET:
      return true;
    case dcc_NETWORK:
      entry.Network = Field(fields, 2);
      return !entry.Network.empty();
    case dcc_EXECUTE:
    case dcc_PLAY: {
      const std::u16string path = Field(fields, 2);
      if (path.empty()) return false;
      entry.Path = ResolveRelativePath(path, base_dir);
      return true;
    }
    case dcc_CONNECT: {
      entry.Host = Field(fields, 2);
      // The network follows the port: "7:C:host:5000:net" gives host from field 2, port from field
      // 3 and network from field 4.
      entry.Network = Field(fields, 4);
      uint16_t port = 0;
      if (entry.Host.empty() || entry.Network.empty() || !ParsePort(Field(fields, 3), port)) {
        return false;
      }
      entry.Port = port;
      return true;
    }
    case dcc_STATUS:
    default:
      throw Exception("Unknown DTMF command");
  }
}

}  // namespace

bool DtmfCommandCodeFromWord(const std::u16string& word, uint8_t& code) {
  const std::u16string upper = AsciiUpperCaseU(word);
  for (const TWord& w : kWords) {
    if (upper == w.Word) {
      code = w.Code;
      return true;
    }
  }
  return false;
}

// PLAY is written as EXECPLAY, a spelling kWords maps back to the same code.
std::u16string DtmfCommandToText(const TZUVCLIDtmfCommand& entry) {
  const std::u16string digits = WidenLatin1(entry.Digits);
  switch (entry.Code) {
    case dcc_RESET:
      return digits + u":RESET";
    case dcc_NETWORK:
      return digits + u":NETWORK:" + entry.Network;
    case dcc_EXECUTE:
      return digits + u":EXECUTE:" + entry.Path;
    case dcc_STATUS:
      return digits + u":STATUS";
    case dcc_PLAY:
      return digits + u":EXECPLAY:" + entry.Path;
    case dcc_CONNECT:
      return digits + u":CONNECT:" + entry.Host + u":" + IntToStrU(entry.Port) + u":" +
             entry.Network;
    default:
      throw Exception("Invalid DTMF command code");
  }
}

char NarrowDtmfDigit(char16_t c) {
  return c <= 0xFF ? static_cast<char>(c) : '?';
}

std::string NarrowDtmfDigits(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    // Keeps table digits comparable with collected ones, which NarrowDtmfDigit does not
    // upper-case: "12a" is stored as "12A".
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    out.push_back(NarrowDtmfDigit(c));
  }
  return out;
}

void ParseDtmfCommands(const std::u16string& text, const std::u16string& base_dir,
                       TZUVCLIDtmfCommands& table) {
  if (text.empty()) return;
  for (const std::u16string& raw : Split(text, u';')) {
    const std::u16string piece = TrimU(raw);
    if (piece.empty()) continue;
    // Fresh for each piece, since ParseEntry may fill some members before it refuses.
    TZUVCLIDtmfCommand entry;
    // Appended before the next piece is parsed, so the overlap check sees it.
    if (ParseEntry(piece, base_dir, table, entry)) table.push_back(std::move(entry));
  }
}

int32_t MatchDtmfCommand(const TZUVCLIDtmfCommands& table, const std::string& collected) {
  for (size_t i = 0; i < table.size(); ++i) {
    const std::string& d = table[i].Digits;
    // The size test must come first: the unsigned subtraction would wrap for a shorter collection.
    // With 9912 collected and digits 12, the comparison starts at 4 - 2 = 2 and matches.
    if (d.size() <= collected.size() &&
        collected.compare(collected.size() - d.size(), d.size(), d) == 0) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

size_t LongestDtmfDigits(const TZUVCLIDtmfCommands& table) {
  size_t n = 0;
  // Entries 99 and 3124 give 4.
  for (const TZUVCLIDtmfCommand& e : table) n = std::max(n, e.Digits.size());
  return n;
}
