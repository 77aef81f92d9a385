// The reading layer of the server's payloads: whole lines, exact byte runs
// and count lines, read on the protocol thread through its connection. The
// client-list, message, speech and server-list handlers read through it (and
// the protocol thread's ReadLineChecked wraps it), so that a payload cut off
// by an abort, a peer close or a time-out always raises and is never taken
// for a whole one.
#pragma once

#include <cstdint>
#include <string>

class TZUVConnection;

// Bytes of a payload line that are kept; the rest of the line is dropped.
constexpr int32_t kZuvPayloadLineMax = 2500;

// One LF-terminated line into line (its capacity is reused): at most max
// bytes kept, one CR before the LF dropped. Raises EZUVErrorReadAborted
// "Connection aborted" when the connection was aborted, EZUVErrorReadTimedout
// "Read timed out" after the read time-out, and EZUVErrorPeerDisconnected
// (the connection closed first) when the peer closed before the LF. For the
// length of the read the connection raises on a peer close whatever its own
// switch says; the switch is restored afterwards.
void ReadPayloadLine(TZUVConnection& conn, std::string& line, int32_t max = kZuvPayloadLineMax);

// Exactly n bytes into buffer; returns n (0 for n below 1). Raises as
// ReadPayloadLine; a short read is EZUVErrorPeerDisconnected.
int32_t ReadPayloadExact(TZUVConnection& conn, void* buffer, int32_t n);

// A count line: one payload line holding a decimal Int32 in 0..max_count.
// A line that is no number, a negative value or one above max_count raises
// Exception with error_text (an 8-bit text in the system charset). line is
// the caller's scratch text.
int32_t ReadPayloadCount(TZUVConnection& conn, std::string& line, int32_t max_count,
                         const std::string& error_text);
