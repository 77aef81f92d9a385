// The payload of the server's message markers (4, and 0x85 with UTF-8 text
// lines) read into a received TZUVMessage. The protocol thread's marker
// dispatcher calls ReadMessage with its own connection, converter, flags
// word, client lists, loop locker and tick; it sits beside the client-list
// handlers because it reads through the same payload layer and looks the
// sender up in the same list.
#pragma once

#include <cstdint>
#include <memory>

#include "proto/obx_zuv_message.h"

class TAnsiUnicodeConverter;
class TZUVCLILoopLocker;
class TZUVClientLists;
class TZUVConnection;

// Text lines a received message keeps; the lines after them are read and
// discarded.
constexpr int32_t kZuvMessageMaxLines = 100;

// Reads one message payload: the count line N, the sender line, N - 2 text
// lines and the flag line ("A" public, "P" private), each through
// ReadPayloadLine (at most 2500 bytes kept). Protocol thread only.
// - N not a number, or below 2: returns nullptr at once, nothing more read.
// - Every one of the N - 2 text lines is read as it arrives (nothing is
//   sized from N); the first kZuvMessageMaxLines become the message's lines,
//   the rest only count towards the raw text (its first 200 bytes).
// - The sender ID is UTF-8 when sef has 0x08, else in converter's charset;
//   the text lines are UTF-8 when utf8_lines, else in converter's charset.
//   Every unit below 32 of the ID and the lines becomes a blank; the raw
//   text keeps the bytes as received (first 200).
// - Sender: with list format (sef bits 0-1) 1 or 2 the messenger record when
//   it is valid; with 0 or 3 the first client with exactly this ID; the
//   record's texts and flags are copied (not its sequence). Without a record
//   only the ID is set.
// - A private message is marked AutoReplyAllowed only when loop_protection
//   is on, by locker.CheckAndLock(sender ID, raw text, now).
// Raises Exception "Invalid message's private flag" for any other flag line,
// and the connection's errors (time-out, peer close, abort) as they come;
// after a raise no message exists.
std::unique_ptr<TZUVMessage> ReadMessage(TZUVConnection& conn, TAnsiUnicodeConverter& converter,
                                         uint32_t sef, const TZUVClientLists& lists,
                                         TZUVCLILoopLocker& locker, bool loop_protection,
                                         uint32_t now, bool utf8_lines);
