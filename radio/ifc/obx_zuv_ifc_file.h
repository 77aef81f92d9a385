// The FILE interface (spec "FILE:path"): a signal shown as, or read from,
// the presence of a marker file, so other programs can follow or drive the
// station. Its one wire (index 0) is called "FILE" in the wire list (what
// the interface list and the input check show) and by the marker path in
// the line status (GetWireName); it is an output or an input, as the one
// line bound to it asks. The marker is present when a directory search for
// the path finds any entry (the last component may hold the wildcards '*'
// and '?'); the signal is (marker present) XOR inverted.
//
// Output: written active, the marker is created (or truncated); written
// inactive, it is erased (a missing marker is fine). A normal output opens
// only where its marker could be created (MarkerCreatableCode), so a
// missing or unwritable directory shows as a failed line at start and keeps
// it failed, retried every 3000 ms, until the directory is usable. An
// inverted output is active while the marker is absent, so its inactive
// state is the marker present: the open creates it, and every close
// (deliberate, after a failure, or the last line going) leaves the marker in
// the inactive state of the wire, erased for a normal output and present
// for an inverted one.
// Input: ResetInput returns the marker to the inactive state (erased, or
// created when inverted).
//
// Markers often live in world-writable directories: they are created with
// O_NOFOLLOW (a symbolic link planted at the path is refused with ELOOP and
// its target left alone), O_NONBLOCK (a FIFO there cannot hang the engine)
// and O_CLOEXEC. Erasing removes a link itself, never its target.
//
// Watching: the engine reads an input on every pass and every capture
// report and re-sends outputs twice a second, so an open interface watches
// the marker's directory with inotify where the kernel reports every change
// there (a local file system) and answers from the last full check until an
// event names a matching entry. The watch is armed before the full check
// that follows it, so a change between the two is never lost; a queue
// overflow, a read error or a watch the kernel dropped (the directory
// removed, renamed or unmounted) makes the next read a full check. As a
// guard against what no event reports (a parent directory renamed), every
// kFileFullCheckEvery-th read is a full check anyway. Without a watch (no
// inotify, a directory that cannot be watched, the test hook) every read is
// a full check, as is the first read after each write, and a watch is tried
// again every kFileFullCheckEvery-th read. An output whose marker is already
// in the state asked for is not rewritten.
//
// Errors: a failing file operation gives code -1 and its message as the
// text (GetErrorText); the base then marks the interface failed and tries
// it again 3000 ms later. No locking (see the base).
#pragma once

#include <cstdint>
#include <string>

#include "radio/ifc/obx_zuv_cli_ifc.h"

// Reads between full checks of a watched marker, and between attempts to
// watch one that is not watched.
constexpr uint32_t kFileFullCheckEvery = 64;

class TZUVRadioIfcFILE : public TZUVRadioIfc {
 public:
  // parameter and device: the marker path.
  TZUVRadioIfcFILE(TZUVRadioIfcOwner* owner, const std::u16string& parameter,
                   const std::u16string& device);
  ~TZUVRadioIfcFILE() override;

  // The marker path in the system charset.
  const std::string& Path() const { return Path_; }
  // The marker's directory is watched (see above).
  bool Watched() const { return WatchWd_ >= 0; }
  // Test hook: false keeps every interface opened afterwards (and every
  // retry) from watching, so the full-check path runs alone. Any thread.
  static void AllowWatch(bool allowed);

  TZUVIfcWires GetInputWires() const override;
  TZUVIfcWires GetOutputWires() const override;
  // Empty for 0, else the text of the last failure.
  std::u16string GetErrorText(int32_t code) const override;
  // Creates or erases the marker (see above); 0, -1 on failure, EBADF when
  // the interface is not open (a refresh of a failed interface).
  int32_t WriteWire(int32_t index, bool value) override;
  // (marker present) XOR inverted; 0.
  int32_t ReadWire(int32_t index, int32_t level, bool& value) override;
  // An input's marker to its inactive state: erased, or created when
  // inverted. A failure (other than the marker already absent) is reported
  // through ReportError with the system's file text and kept as LastError.
  void ResetInput(int32_t index) override;
  bool IsWireInverted(int32_t index) const override;
  bool IsWireOutput(int32_t index) const override;
  // The device text (the marker path).
  TZUVWireName GetWireName(int32_t index) const override;
  // Open: the write that drives the wire inactive (see the base).
  bool CrashAction(int32_t index, TZUVCrashAction& action) const override;

 protected:
  // An inverted output creates its marker (inactive), a normal one checks
  // that it could; 0 or -1.
  int32_t DoOpen() override;
  // An output's marker to its inactive state, errors ignored.
  void DoClose() noexcept override;
  // A read of the marker. Its value goes unused, so a watched marker whose
  // state is known is not read for it: the events wait for the next read
  // that needs them. The check still counts toward the full check every
  // kFileFullCheckEvery reads.
  int32_t DoCheck() override;
  // A second line: 4; else index 0 with the line's direction and mode (the
  // wire name is ignored).
  uint8_t DoBindWire(uint8_t direction, const std::u16string& name, TZUVWireInvertedMode mode,
                     const std::u16string& extra1, const std::u16string& extra2,
                     int32_t& index) override;

 private:
  bool IsOutput() const { return Direction_ == ZUV_BIND_WRITE; }
  // Stores a caught exception's message and gives -1.
  int32_t Failed(const std::string& message);
  // The marker's presence: from the watch when nothing changed, else a
  // full check (MarkerPresent; for a plain name also whether it is a
  // regular file).
  bool MarkerState();
  // The next read may answer from the watch, unless an event is waiting:
  // watched, a full check's answer kept, and not yet due for a full check.
  bool WatchMayAnswer() const;
  // Starts watching the directory (creating the inotify descriptor when
  // needed); false when it cannot be watched. The next read is a full check.
  bool ArmWatch();
  // Stops watching and closes the descriptor.
  void DisarmWatch() noexcept;
  // Takes every waiting event: true when one may have changed the marker
  // (a matching name, an overflow); a dropped watch disarms.
  bool TakeEvents();

  std::string Dir_;       // the directory watched
  std::string Name_;      // the last component (a pattern when it has '*' or '?')
  bool Pattern_ = false;  // Name_ has '*' or '?'
  int WatchFd_ = -1;
  int WatchWd_ = -1;
  bool Known_ = false;  // KnownPresent_ holds a full check's answer
  bool KnownPresent_ = false;
  bool KnownRegular_ = false;  // and a regular file (a name without wildcards)
  uint32_t Reads_ = 0;         // reads since the last full check or watch attempt

  std::string Path_;
  std::u16string LastErrorText_;
  uint8_t Direction_ = ZUV_BIND_READ;
  bool Inverted_ = false;
  bool Used_ = false;
  bool Open_ = false;
};

// ---- Marker helpers (any thread).

// True when a directory search for path finds an entry of any kind: the
// path itself (a dangling link included), or, when its last component holds
// '*' or '?', any entry of that directory whose name matches.
bool MarkerPresent(const std::string& path);
// Creates or truncates the marker without following a link at the path
// (mode 0666 less the umask); 0 or the errno (EINVAL for a NUL in the path).
int32_t CreateMarkerCode(const std::string& path);
// Whether the marker could be created now, without creating anything at
// the path or in its directory: an unnamed file (O_TMPFILE) is made in the
// directory and dropped, which meets every check a creation would, root's
// included; where the file system has none, the directory must exist and
// allow writes. 0 or the errno (ENOENT for an empty path, EINVAL for a NUL).
int32_t MarkerCreatableCode(const std::string& path);
// Removes the marker (a link: the link); 0 or the errno.
int32_t EraseMarkerCode(const std::string& path);
// Shell-like match of a name with '*' (any run) and '?' (one byte).
bool MarkerNameMatches(const std::string& pattern, const std::string& name);
