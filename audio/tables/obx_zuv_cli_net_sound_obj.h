// The connect and roger sound tables: two small text files that let the
// operator choose the connect sound by server and network, and the roger
// sound by talker. The engine creates a table when its [Sounds] switch is
// on, looks it up (in its own thread) before it asks the sound player for
// the connect or the roger sound, and writes the file found, or an empty
// text, into the player's override. A file name found here is resolved by
// the player against the sounds directory.
//
// Both tables follow their file: every lookup first checks the file's
// modification time (to the nanosecond), size and inode, and reloads the
// table when any of them changed (an editor that renames a new file over
// the old one gives a new inode). A missing or unreadable file leaves the
// last content in place and is reported at every lookup. Nothing here
// raises: problems go to OnError as texts (the engine logs them with its
// "ERROR: CONNECT SOUND: " and "ERROR: ROGER SOUND: " prefixes).
//
// File format, both tables: lines of UTF-8 text (LF, CR or CR LF); a UTF-8
// byte-order mark at the start is skipped; each line is trimmed of bytes up
// to 32; an empty line, or one beginning with '#' or ';', is a comment.
//
// Connect table: host | port | network | file (at least four fields, at most
// eight are looked at). Host "*" or empty: any host; an ASCII host has its
// "xn--" labels decoded; hosts compare in ASCII lower case. Port "*" or
// empty: any port, else 1..65535. Network empty: any; else the bytes between
// the separators as written (not trimmed), compared exactly or in ASCII
// lower case. A line with fewer than four fields, a bad port, an empty file
// or a control byte is skipped without a message. The first matching line
// in file order wins. The server's host is put in the same form as the
// table's hosts before the comparison (ASCII lower case, "xn--" labels
// decoded), so a table naming a host in either form matches a server named
// in either form.
//
// Roger table: a talker key and a file separated by blanks or TABs, ended by
// a blank, TAB, '#', ';' or the end of the line. A control byte in a line
// (comments included) gives "line N: Invalid characters", a key without a
// file "line N: Invalid format"; either ends the load, keeping the lines read
// before it. The first line for a key wins; keys compare without regard to
// the case of ASCII and Latin-1 letters.
//
// Threads: one thread (the engine's) uses a table; no locking.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/types/obx_zuv_setup_types.h"
#include "foundation/containers/obx_unicodestringlist.h"

using TZUVSoundTableErrorEvent = std::function<void(const std::u16string& text)>;

// One line of the connect table.
struct TZUVConnectSoundRec {
  std::u16string Host;          // lower case; empty: any host
  int32_t Port = 0;             // 0: any port
  std::u16string Network;       // as written; empty: any network
  std::u16string NetworkLower;  // ASCII lower case
  std::u16string File;
};
using TZUVConnectSoundArray = std::vector<TZUVConnectSoundRec>;

// One line of the roger table.
struct TZUVRogerSoundRec {
  std::u16string Key;
  std::u16string File;
};

// What identifies a version of a table file. Size -1: never read.
struct TZUVSoundTableStamp {
  int64_t Size = -1;
  int64_t ModifiedNs = 0;  // modification time, nanoseconds since 1970
  uint64_t Inode = 0;
  uint64_t Device = 0;
  bool operator==(const TZUVSoundTableStamp& o) const {
    return Size == o.Size && ModifiedNs == o.ModifiedNs && Inode == o.Inode && Device == o.Device;
  }
};

// The stamp of a table file: 0, or the errno of the lookup; anything but a
// regular file gives ENOENT (a directory, or a FIFO that would block the
// reader).
int32_t GetSoundTableStamp(const std::string& fileName, TZUVSoundTableStamp& stamp);

// A host in the form the connect table compares: ASCII lower case, and an
// ASCII host's "xn--" labels decoded.
std::u16string ConnectSoundHostKey(const std::u16string& host);

// Reads a connect table file into entries (replaced only when the whole file
// was read). Raises Exception: the file's open or read error.
void LoadConnectSounds(const std::string& fileName, TZUVConnectSoundArray& entries);

// The first entry in order whose host is empty or equals the host's key,
// whose port is 0 or equals port, and whose network is empty, equals network
// or equals it in ASCII lower case: true with its file.
bool FindConnectSound(const TZUVConnectSoundArray& entries, const std::u16string& host,
                      int32_t port, const std::u16string& network, std::u16string& file);

class TZUVConnectSounds {
 public:
  // Starts empty and never read: the first lookup reads the file.
  explicit TZUVConnectSounds(std::u16string fileName);

  const std::u16string& FileName() const { return FileName_; }
  const TZUVConnectSoundArray& Entries() const { return Entries_; }

  // Reports a problem (the file's error, a line's error); may be empty.
  TZUVSoundTableErrorEvent OnError;

  // Reloads the table when its file changed. A file that cannot be found
  // is reported and the table kept; a load that fails is reported and
  // leaves the table empty until the file changes again. Never raises.
  void Reload();
  // Reload, then FindConnectSound.
  bool Find(const std::u16string& host, int32_t port, const std::u16string& network,
            std::u16string& file);

 private:
  std::u16string FileName_;
  std::string FileNameSys_;
  TZUVSoundTableStamp Stamp_;
  TZUVConnectSoundArray Entries_;
};

class TZUVRogerSounds {
 public:
  // Starts empty and never read: the first lookup reads the file.
  explicit TZUVRogerSounds(std::u16string fileName);
  TZUVRogerSounds(const TZUVRogerSounds&) = delete;
  TZUVRogerSounds& operator=(const TZUVRogerSounds&) = delete;

  const std::u16string& FileName() const { return FileName_; }
  int32_t Count() const { return List_.Count(); }

  TZUVSoundTableErrorEvent OnError;

  // Reloads the table when its file changed (see TZUVConnectSounds); a bad
  // line is reported as "line N: ..." and the lines read before it stay.
  // Never raises.
  void Reload();
  // Reload, then the key's file: true when the key is in the table.
  bool Find(const std::u16string& key, std::u16string& file);

 private:
  void Clear();
  void Load();
  void Report(const std::string& message);

  std::u16string FileName_;
  std::string FileNameSys_;
  TZUVSoundTableStamp Stamp_;
  TUnicodeStringList List_;  // sorted, key -> record
  std::vector<std::unique_ptr<TZUVRogerSoundRec>> Records_;
};

// A table's file name from its [Sounds] setting: trailing '/' removed, def
// when nothing is left, resolved against the [System] base directory.
std::u16string ZUVSoundTableFileName(const std::u16string& setting, const std::u16string& def,
                                     const std::u16string& baseDir);
// The tables the [Sounds] switches ask for (nullptr when a switch is off),
// each with its error callback.
std::unique_ptr<TZUVConnectSounds> CreateConnectSounds(const TZUVSoundsParams& sounds,
                                                       const std::u16string& baseDir,
                                                       TZUVSoundTableErrorEvent onError);
std::unique_ptr<TZUVRogerSounds> CreateRogerSounds(const TZUVSoundsParams& sounds,
                                                   const std::u16string& baseDir,
                                                   TZUVSoundTableErrorEvent onError);
