// The DTMF command table: the [Radio] DtmfCommands text parsed into entries,
// the entries' log renderings and the match of collected digits against
// them. Pure functions on values, callable from any thread; the manager
// (obx_zuv_cli_mngr_dtmf.cpp) owns the table and does the collecting.
//
// Table syntax: entries separated by ';', fields by ':', every field
// trimmed (TrimU). An entry is the digits, the command word, then the
// command's arguments:
//   digits:RESET               digits:NETWORK:network
//   digits:EXECUTE:program     digits:PLAY:program
//   digits:CONNECT:host:port:network
// Words compare after ASCII upper-casing; each command has three words
// (DtmfCommandCodeFromWord). An entry is dropped silently when its digits
// or word are empty, its word is unknown, a field it needs is missing or
// empty, its port is not 1..65535, or its digits overlap an entry already
// taken (one occurs anywhere inside the other: 12 after 3124, 1 after 12).
// Fields beyond those a command needs are ignored.
//
// Readings decided here:
// - A STATUS entry raises Exception "Unknown DTMF command" and ends the
//   parse; the entries taken before it stay in the table. The daemon's
//   runner lets the error out, so a configuration naming STATUS does not
//   start (the front end reports "Error: Unknown DTMF command", exit 3).
// - The digits are narrowed to 8 bits after ASCII upper-casing: a
//   character up to U+00FF keeps its byte, any other becomes '?'. Cutting
//   a wider character to its low byte could turn it into a keypad symbol
//   (U+0131 into '1') and make an entry match what was never keyed; '?'
//   is no keypad symbol, so such an entry never matches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The command codes (the byte of an entry).
enum TZUVDtmfCommandCode : uint8_t {
  dcc_RESET = 0,
  dcc_NETWORK = 1,
  dcc_EXECUTE = 2,
  dcc_STATUS = 3,
  dcc_PLAY = 4,
  dcc_CONNECT = 5
};

// One entry of the table. Code is a plain byte so that any value can be
// rendered (and refused).
struct TZUVCLIDtmfCommand {
  uint8_t Code = dcc_RESET;
  std::string Digits;      // 8-bit, ASCII letters upper-cased
  std::u16string Network;  // NETWORK and CONNECT
  std::u16string Host;     // CONNECT
  std::u16string Path;     // EXECUTE and PLAY: absolute (resolved at load)
  int32_t Port = 0;        // CONNECT: 1..65535
};
using TZUVCLIDtmfCommands = std::vector<TZUVCLIDtmfCommand>;

// The code of a command word ("RESET", "R", "RES", "NET", "N", "NETWORK",
// "EXEC", "EXECUTE", "E", "STATUS", "STA", "S", "PLAY", "P", "EXECPLAY",
// "CONNECT", "C", "CONN", in any ASCII case); false for any other word.
bool DtmfCommandCodeFromWord(const std::u16string& word, uint8_t& code);

// The entry as log lines show it: digits + ":RESET", ":NETWORK:" + network,
// ":EXECUTE:" + path, ":STATUS", ":EXECPLAY:" + path, ":CONNECT:" + host +
// ":" + port + ":" + network. Another code raises Exception "Invalid DTMF
// command code".
std::u16string DtmfCommandToText(const TZUVCLIDtmfCommand& entry);

// Digits as the table keeps them: ASCII letters upper-cased, narrowed as
// the readings above say.
std::string NarrowDtmfDigits(const std::u16string& text);
// One decoded digit as the collection keeps it: narrowed only (the decoder
// reports upper-case letters).
char NarrowDtmfDigit(char16_t c);

// Appends the entries of text to table in text order (the caller empties
// it first). Program paths are resolved against base_dir
// (ResolveRelativePath). Raises "Unknown DTMF command" at a STATUS entry,
// leaving what was appended before it.
void ParseDtmfCommands(const std::u16string& text, const std::u16string& base_dir,
                       TZUVCLIDtmfCommands& table);

// The index of the first entry whose digits equal the end of collected
// (the whole collection when it is shorter than the digits, so no match);
// -1 when none.
int32_t MatchDtmfCommand(const TZUVCLIDtmfCommands& table, const std::string& collected);

// The longest digits of the table (0 when empty): a collection never needs
// to keep more characters than this to match.
size_t LongestDtmfDigits(const TZUVCLIDtmfCommands& table);
