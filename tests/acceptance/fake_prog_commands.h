// The command interpreter of the fake server program (zuv_fake_server_prog):
// it owns a main and a backup fake Zuv server and a fake system manager, and
// turns one command line into one answer line ("OK ..." or "ERR ..."). The
// program feeds it standard input line by line; tests drive it in-process.
// The commands are described in tests/acceptance/README.md.
//
//   fakeprog::CommandInterpreter fake;
//   std::cout << fake.ReadyLine() << "\n";   // READY main=.. backup=.. manager=..
//   fake.Execute("main login wrong");        // "OK"
//   fake.Execute("wait main connection 5000");  // "OK conn=0 at=... port=..."
//
// Promises: a malformed command answers "ERR syntax: " + the line and
// changes nothing; every wait is bounded by the deadline it names and
// answers "ERR timeout ..." with what did arrive; times are steady-clock
// (CLOCK_MONOTONIC) milliseconds, the stamps of the fake's records. One
// thread calls Execute; the fakes' own threads run beside it and are joined
// by the destructor. Misses of the fake's waits must not add GoogleTest
// failures here (fakezuv::SetMissAddsFailure(false)) when no test runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_zuv/fake_zuv.h"

namespace fakeprog {

// Milliseconds of a steady-clock stamp, as the answers print them.
int64_t StampMs(fakezuv::Clock::time_point t);

// What the decode command reports of a connection's speech packets.
struct SpeechReport {
  size_t packets = 0;                      // "TX1" and "TX8" items
  fakezuv::Clock::time_point first, last;  // arrival of the first and last packet
  double median_gap_ms = 0;                // of consecutive arrivals; 0 below two packets
  double dominant_hz = 0;                  // 0 without samples
  double rms_dbfs = 0;  // RMS against a full-scale sine's (a sine at D dBFS reads D)
  std::string error;    // not empty when a packet could not be decoded
};

// Decodes every packet of items in order with one decoder (lines skipped).
SpeechReport DecodeSpeech(const std::vector<fakezuv::ClientItem>& items);

// The strongest frequency of samples at 8000 per second between 50 and
// 3950 Hz, to a fraction of a hertz: a 5-Hz scan of the power summed over
// blocks of 200 ms, refined in quarter hertz around its peak.
double DominantFrequency(const std::vector<int16_t>& samples);

class ServerSide;

class CommandInterpreter {
 public:
  // Starts the fakes: listeners bound, every answer at its default.
  CommandInterpreter();
  // Ends every connection and joins every thread of the fakes.
  ~CommandInterpreter();
  CommandInterpreter(const CommandInterpreter&) = delete;
  CommandInterpreter& operator=(const CommandInterpreter&) = delete;

  // "READY main=<port> backup=<port> manager=<port>".
  std::string ReadyLine() const;
  uint16_t MainPort() const;
  uint16_t BackupPort() const;
  uint16_t ManagerPort() const;

  // Runs one command (without its line end; a trailing CR is ignored) and
  // returns its answer line without a line end.
  std::string Execute(const std::string& line);

 private:
  struct Token {
    std::string text;
    size_t offset = 0;  // in the line
  };
  struct LogEntry {
    fakezuv::Clock::time_point time;      // the command came
    fakezuv::Clock::time_point answered;  // its answer was ready
    std::string command;
    std::string answer;
  };

  std::string Run(const std::string& line);
  std::string RunServer(ServerSide& side, long connection, const std::vector<Token>& t,
                        const std::string& line);
  std::string RunManager(const std::vector<Token>& t, const std::string& line);
  std::string RunWait(const std::vector<Token>& t, const std::string& line);
  std::string Dump(const std::string& path) const;
  ServerSide* Side(const std::string& name) const;

  std::unique_ptr<ServerSide> main_;
  std::unique_ptr<ServerSide> backup_;
  std::unique_ptr<fakezuv::FakeSystemManager> manager_;
  size_t next_request_ = 0;  // the request the next manager wait looks for
  std::vector<LogEntry> log_;
};

}  // namespace fakeprog
