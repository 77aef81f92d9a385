// A hidraw stand-in made of a real pseudo-terminal, for tests that run the
// real system calls of the CM108 interface, in process or in a child
// program (the input check, the whole daemon). Part of zuv_testsupport.
//
// What it is. A pty pair made raw on both ends (canonical mode would hold
// and echo the bytes), reached through a symbolic link in the test's
// directory: the program under test opens the link as its hidraw path. The
// stand-in keeps the slave open itself, so its settings stay and the master
// reads never fail while the program reopens. Unplug closes the pair: the
// /dev/pts node vanishes with its master, the program's descriptor then
// reads 0 bytes and writes EIO, and the link dangles (opens give ENOENT).
// Replug makes a fresh pair and re-points the link at it atomically.
// Known behaviour: 5-byte writes of the program arrive whole at the master;
// 4-byte reports sent to the master are read by the program; an empty read
// gives EAGAIN; a pty merges reports sent close together into one read.
//
// How tests use it.
//   testsupport::TempDir dir;
//   testsupport::PtyHidraw hid(dir.File("hidraw0"));
//   ... PTT "CM108:" + hid.LinkPath() + ":GPIO3" ...
//   EXPECT_EQ(hid.ReadOutput(5, std::chrono::seconds(5)), (Bytes{0, 0, 4, 4, 0}));
//   hid.SendInput({2, 0, 0, 0});   // VOLDN pressed
//   hid.Unplug(); hid.Replug();
//
// Promises. One thread uses an object at a time; waits poll the master with
// a bound and return what arrived. Failures of the system calls fail the
// test (ADD_FAILURE) rather than raise.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class PtyHidraw {
 public:
  using Bytes = std::vector<uint8_t>;

  // Makes the first pair and the link (an existing entry there is replaced).
  explicit PtyHidraw(std::string linkPath);
  // Closes the pair and removes the link.
  ~PtyHidraw();
  PtyHidraw(const PtyHidraw&) = delete;
  PtyHidraw& operator=(const PtyHidraw&) = delete;

  const std::string& LinkPath() const { return linkPath_; }
  // The /dev/pts node the link names now (empty while unplugged).
  const std::string& SlavePath() const { return slavePath_; }
  bool Plugged() const { return master_ >= 0; }

  // Reads the program's bytes from the master until count have arrived or
  // the bound passes; returns what arrived (at most count bytes are taken).
  Bytes ReadOutput(size_t count, std::chrono::milliseconds bound);
  // The bytes waiting at the master now, without waiting.
  Bytes DrainOutput();
  // Sends bytes to the program (written to the master).
  void SendInput(const Bytes& bytes);

  // Closes the pair (the node vanishes); the link dangles.
  void Unplug();
  // A fresh pair; the link re-pointed at it.
  void Replug();

 private:
  void Open();
  void Close();
  void PointLink();

  std::string linkPath_;
  std::string slavePath_;
  int master_ = -1;
  int slave_ = -1;
};

}  // namespace testsupport
