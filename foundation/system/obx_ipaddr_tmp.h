// IPv4 and IPv6 address texts and socket-address bytes (the socket layer:
// is a host text already an address, SOCKS requests, printing), uniquely
// named temporary directories (the file mover's work directories) and the
// local offset from UTC (the server protocol). Callable from any thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

class TFileObserver;

// Exactly four parts separated by '.', each (trimmed of blanks) one or more
// decimal digits with a value 0..255.
bool IsIPv4Text(const std::string& text);
// Four bytes, one per '.'-separated part, each part's decimal value (0 when
// it is not a number) reduced to its low 8 bits; no checks.
std::string IPv4TextToBytes(const std::string& text);

// An IPv6 address text: eight hexadecimal groups (0..65535, either case)
// separated by ':', or fewer with one "::" standing for one or more zero
// groups (also at the start or the end); groups may carry blanks around
// them; an optional zone "%" + a hexadecimal number 0..65535 at the end. A
// dotted IPv4 tail is not accepted. Every text accepted here converts with
// IPv6TextToBytes.
bool IsIPv6Text(const std::string& text);
bool IsIPv6TextP(const char* text);  // NUL-terminated; nullptr is false
// Writes "::" out as zero groups so that the text has eight groups (a zone
// stays at the end); a text that cannot be expanded is returned unchanged.
std::string ExpandIPv6Text(const std::string& text);
// The 16 address bytes (groups most significant byte first) of an IPv6
// text, the zone dropped. False, and all bytes zero, for any text that
// IsIPv6Text refuses.
bool IPv6TextToBytes(const std::string& text, uint8_t (&bytes)[16]);
// Lower-case hexadecimal groups without leading zeros; the longest run of
// zero groups (the first of equal runs, a single zero group too) as "::".
std::string IPv6BytesToText(const uint8_t (&bytes)[16]);
std::u16string IPv6BytesToTextU(const uint8_t (&bytes)[16]);

// The address bytes of a socket address of addr_len bytes: 4 for IPv4, 16
// for IPv6 (the last 4 of an IPv4-mapped address unless keep_mapped);
// empty for another family or a length too short for the family.
std::string SockAddrToAddrBytes(bool keep_mapped, const struct sockaddr* addr, size_t addr_len);

// Creates directory + "/" + a new unique name, with mode (less the umask),
// and sets name (without the directory). The name is ".TMP$" + ten
// characters for an empty prefix, else "." + prefix + "$" + ten characters
// (a leading ".." loses its first character). counter is incremented before
// each of up to 128 tries; a name that exists is followed by the next try.
// 0 on success, the errno of another failure, 16 when every try met an
// existing name, 2 for an empty directory. The observer is told of each
// directory creation.
int32_t MakeUniqueTempDir(const std::string& directory, const std::string& prefix,
                          uint32_t& counter, std::string& name, TFileObserver* observer = nullptr,
                          mode_t mode = 0700);
// The same, raising the directory-creation EFileException, or Exception
// "Unable create temporary subdirectory at directory \"%s\"" after 128 tries.
void MakeUniqueTempDirRaise(const std::string& directory, const std::string& prefix,
                            uint32_t& counter, std::string& name, TFileObserver* observer = nullptr,
                            mode_t mode = 0700);

// The directory part of path (with its '/') + work_name + "." + the name
// part of path: where the file mover sets a file aside in its directory.
std::string UniqueAsideName(const std::string& path, const std::string& work_name);

// Local time minus UTC, negated, in seconds, now and at the instant t:
// negative east of UTC (Tokyo -32400), summer time included.
int64_t GetTimeZoneBias();
int64_t GetTimeZoneBiasAt(time_t t);
