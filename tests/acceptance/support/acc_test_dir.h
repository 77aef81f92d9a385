// The directory of one whole-program test: everything the test and the
// processes it starts write lives under it, so tests run in parallel share
// nothing. Layout (all paths absolute):
//   <root>/zuv.cfg         the daemon's configuration (Config::Write)
//   <root>/write/          [System] WriteDir
//   <root>/markers/        the FILE radio lines: ptt, light, conn, cos
//   <root>/home/           HOME of the daemon and its tools, with .asoundrc
//   <root>/pulse/          the test's PulseAudio server (runtime, home, log)
//                          and client.conf (autospawn off, that server)
//   <root>/sanitizer/      ASan/UBSan reports (log_path) of the sanitizer build
//   <root>/out.raw         what the daemon played into "zuvout"
// The .asoundrc names the test's own PulseAudio server:
//   zuvin   a pulse PCM on "zuvtx.monitor" (paced capture);
//   zuvout  an ALSA file PCM over a pulse PCM on "zuvrx": the sink paces
//           playback, the file plugin writes exactly what was played to
//           out.raw (rewritten at each open of the stream);
//   default a null PCM (PortAudio needs a default; nothing chooses it).
// The processes of the test get it as their whole ALSA configuration
// (ALSA_CONFIG_PATH, see AcceptanceTest::Env): PortAudio then lists these
// PCMs only, and never probes the machine's own plugins, whose libraries
// leak at unload (LeakSanitizer fails the daemon's exit on it), slow the
// start, and would make a test depend on what the machine has installed.
// The directory is removed at the end unless ZUV_ACCEPTANCE_KEEP is set in
// the environment (then its path is printed, for replaying by hand).
#pragma once

#include <string>

namespace acceptance {

class TestDir {
 public:
  TestDir();
  ~TestDir();
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& Root() const { return root_; }
  // Root() + "/" + name
  std::string Path(const std::string& name) const;
  std::string ConfigPath() const { return Path("zuv.cfg"); }
  std::string WriteDir() const { return Path("write"); }
  std::string MarkersDir() const { return Path("markers"); }
  // MarkersDir() + "/" + name: "ptt", "light", "conn", "cos".
  std::string Marker(const std::string& name) const;
  std::string Home() const { return Path("home"); }
  std::string PulseDir() const { return Path("pulse"); }
  std::string SanitizerDir() const { return Path("sanitizer"); }
  std::string OutRaw() const { return Path("out.raw"); }
  // The PulseAudio socket of the test's server ("unix:" + it for clients).
  std::string PulseSocket() const { return Path("pulse/runtime/native"); }
  // The client.conf every client of the test reads (PULSE_CLIENTCONFIG).
  std::string PulseClientConfig() const { return Path("pulse/client.conf"); }

  // Writes bytes to Path(name) (directories made); returns the path.
  std::string WriteFile(const std::string& name, const std::string& bytes) const;
  // A /bin/sh script at Path(name), mode 0755, with body after the #! line.
  std::string WriteScript(const std::string& name, const std::string& body) const;

 private:
  void WriteAsoundrc() const;

  std::string root_;
};

}  // namespace acceptance
