/*
 * Runs a fake server pair and a fake manager from text commands, one command line in and one
 * answer line out. Execute stamps and logs each line and hands it to Run, which splits it into
 * tokens and routes it to a server command, a manager command, a wait or a dump. Server settings
 * are turned into login answers and floor rules, while the fake's reader threads append each
 * client item to a log that is shared under one mutex. Waits read that log through a cursor that
 * moves past every match, so the order of the waits matters. Commands on a connection are parsed
 * completely before the connection is looked up, so a malformed line changes nothing there.
 */
#include "tests/acceptance/fake_prog_commands.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <utility>

namespace fakeprog {

using fakezuv::ClientItem;
using fakezuv::Clock;
using fakezuv::ConnectionScript;
using fakezuv::FakeConnection;
using fakezuv::FakeZuvServer;
using fakezuv::FloorOptions;
using fakezuv::ItemKind;
using fakezuv::Millis;
using fakezuv::Scenario;

namespace {

// Ten minutes. It caps the bound of every wait command as well as the keep-alive interval and the
// approval delay, so a mistyped number is a syntax error and not an endless wait.
constexpr uint64_t kMaxDeadlineMs = 600000;
// A connection's script is installed by its reader thread right after the
// accept; commands that need it wait this long for it.
constexpr Millis kScriptBound{5000};
// The answer line the default login gets, with the account's network and
// identifier of the protocol tests' scenarios.
constexpr const char* kVersion = "2014004";
constexpr const char* kOwnId = "5";
// A marker no server flag enables.
constexpr uint8_t kUnknownMarker = 0x8C;
// Server flags: timed mutes and blocks (0x100), moves (0x400), and the list
// format "no list" (1 in bits 0-1).
constexpr uint32_t kTimedAndMove = 0x100 | 0x400;
constexpr uint32_t kNoList = 1;
// Band and channel of the clients the list commands make up.
constexpr const char* kClientBand = "145.500FM";

bool IsPacket(const ClientItem& it) {
  return it.kind == ItemKind::Tx1 || it.kind == ItemKind::Tx8;
}

// Accepts plain decimal digits only: no sign, no spaces, no hex. A value above max still lands in
// out, so callers must look at the result before using it.
bool ParseUint(const std::string& s, uint64_t max, uint64_t& out) {
  // Ten digits are enough for the largest limit used here, 4294967295, and at most give
  // 9999999999, which fits 64 bits, so strtoull below cannot overflow.
  if (s.empty() || s.size() > 10) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  out = std::strtoull(s.c_str(), nullptr, 10);
  return out <= max;
}

// Parses a decimal number and checks it against the inclusive range lo to hi.
bool ParseNumber(const std::string& s, double lo, double hi, double& out) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s) {
    // Refusing letters up front keeps out forms strtod would accept, such as "inf", "nan", "0x10"
    // and "1e3", and also leading blanks.
    if ((c < '0' || c > '9') && c != '-' && c != '+' && c != '.') return false;
  }
  char* end = nullptr;
  errno = 0;
  out = std::strtod(s.c_str(), &end);
  // The end pointer catches what the character filter lets through: "1-2" stops at the second
  // sign, and a lone "-" converts nothing, so in both cases *end is not the terminator.
  return errno == 0 && *end == '\0' && std::isfinite(out) && out >= lo && out <= hi;
}

// Turns pairs of hex digits into bytes, high digit first, in either case: "8C" gives 8 * 16 + 12 =
// 140. Empty input and an odd number of digits are refused. On a bad digit out may already hold
// the bytes before it.
bool ParseHex(const std::string& s, std::string& out) {
  if (s.empty() || s.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int v = 0;
    for (size_t k = i; k < i + 2; ++k) {
      const char c = s[k];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return false;
      }
      v = v * 16 + d;
    }
    out.push_back(static_cast<char>(v));
  }
  return true;
}

std::string Fixed1(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// The keys are the words the commands accept and the values are what goes into the AL tag.
// ApplyLogin uses at(), which throws on an unknown key, so a word must be checked against this map
// before it is stored as login_kind.
const std::map<std::string, std::string>& LoginWords() {
  static const std::map<std::string, std::string> words = {
      {"ok", "OK"},       {"admin", "ADMIN"}, {"netowner", "NETOWNER"}, {"owner", "OWNER"},
      {"wrong", "WRONG"}, {"block", "BLOCK"}, {"dupl", "DUPL"},         {"error", "ERROR"}};
  return words;
}

// One line of the items after the cursor, for the timeout answers.
std::string Arrived(const std::vector<std::pair<size_t, ClientItem>>& items, size_t from) {
  constexpr size_t kShown = 30;
  if (from >= items.size()) return "nothing";
  std::string out;
  size_t start = from;
  // Only the newest kShown items are spelled out. With 45 items after the cursor, start moves 15
  // on and the text opens with "15 earlier items, then ".
  if (items.size() - from > kShown) {
    start = items.size() - kShown;
    out = std::to_string(start - from) + " earlier items, then ";
  }
  for (size_t i = start; i < items.size(); ++i) {
    const ClientItem& it = items[i].second;
    if (i > start) out += ", ";
    out += "conn " + std::to_string(items[i].first) + " #" + std::to_string(it.index) + " \"" +
           fakezuv::Escape(it.line, 120) + "\"";
  }
  return out;
}

// The start of a speech burst, told by the scenario thread.
struct StartSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  Clock::time_point time;
};


// The fake runs at the lowest real-time priority so that the times it stamps
// are prompt. Work on a whole recording (decoding and analysing every packet
// of a long transmission takes seconds of CPU) must not run there: a
// real-time thread that computes starves every ordinary thread on its core,
// the daemon under test and the test itself among them, for as long as it
// computes. Such work runs at ordinary priority.
class OrdinaryPriority {
 public:
  // Lowers the calling thread only. If the policy cannot be read or is ordinary already, changed_
  // stays false and the destructor leaves the thread alone.
  OrdinaryPriority() {
    if (pthread_getschedparam(pthread_self(), &policy_, &saved_) != 0 || policy_ == SCHED_OTHER) {
      return;
    }
    // SCHED_OTHER takes a static priority of 0 on Linux, which is what the zeroed parameter
    // supplies.
    const sched_param ordinary{};
    changed_ = pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinary) == 0;
  }
  // Restores the policy of whichever thread runs it, so the object has to be destroyed on the
  // thread that made it. Using it as a local variable in a block ensures that.
  ~OrdinaryPriority() {
    if (changed_) pthread_setschedparam(pthread_self(), policy_, &saved_);
  }
  OrdinaryPriority(const OrdinaryPriority&) = delete;
  OrdinaryPriority& operator=(const OrdinaryPriority&) = delete;

 private:
  int policy_ = SCHED_OTHER;
  sched_param saved_{};
  bool changed_ = false;
};

}  // namespace

// Every time in an answer or a dump goes through here, so the numbers share one epoch and can be
// subtracted from each other. Fractions of a millisecond are cut off.
int64_t StampMs(Clock::time_point t) {
  return std::chrono::duration_cast<Millis>(t.time_since_epoch()).count();
}

double DominantFrequency(const std::vector<int16_t>& samples) {
  if (samples.empty()) return 0;
  size_t len = 1600;
  size_t blocks = samples.size() / len;
  // A recording shorter than one block is measured as a single block of its own length. Otherwise
  // samples after the last full block are ignored: 4000 samples give two blocks and leave 800
  // unused.
  if (blocks == 0) {
    blocks = 1;
    len = samples.size();
  }
  auto power = [&](double hz) {
    double p = 0;
    for (size_t b = 0; b < blocks; ++b) {
      // Amplitudes are squared and summed per block, so a phase jump between two blocks cannot
      // make a steady tone cancel itself out.
      const double a = fakezuv::ToneAmplitude(samples.data() + b * len, len, hz);
      p += a * a;
    }
    return p;
  };
  double best = 50;
  // Starting below zero makes the first frequency win even when its power is 0. As later ones must
  // be strictly stronger, pure silence comes out as 50 Hz.
  double best_power = -1;
  for (int hz = 50; hz <= 3950; hz += 5) {
    const double p = power(hz);
    if (p > best_power) {
      best_power = p;
      best = hz;
    }
  }
  const double coarse = best;
  // The fine pass keeps best_power from the coarse one, so the coarse winner stands unless a
  // neighbour is really stronger. A step of 0.25 is exact in binary, so the loop does reach coarse
  // + 5.
  for (double hz = coarse - 5; hz <= coarse + 5; hz += 0.25) {
    const double p = power(hz);
    if (p > best_power) {
      best_power = p;
      best = hz;
    }
  }
  return best;
}

// Measures the speech packets among the items, skipping text lines and other kinds. Callers must
// look at error first, since a packet that fails to decode ends the work before the count, times
// and levels are filled in. Without any packet the measurements are likewise left at their initial
// values.
SpeechReport DecodeSpeech(const std::vector<ClientItem>& items) {
  SpeechReport r;
  // One decoder goes through all packets in order, because GSM speech decoding carries state from
  // one frame to the next.
  fakezuv::GsmDecoder decoder;
  std::vector<int16_t> samples;
  std::vector<Clock::time_point> times;
  for (const ClientItem& it : items) {
    if (!IsPacket(it)) continue;
    times.push_back(it.time);
    if (!decoder.DecodePayload(it.payload, samples)) {
      r.error = "packet #" + std::to_string(it.index) + " could not be decoded";
      return r;
    }
  }
  r.packets = times.size();
  if (times.empty()) return r;
  r.first = times.front();
  r.last = times.back();
  std::vector<double> gaps;
  for (size_t i = 1; i < times.size(); ++i) {
    gaps.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
  }
  if (!gaps.empty()) {
    std::sort(gaps.begin(), gaps.end());
    const size_t n = gaps.size();
    // The median keeps one long pause from distorting the pace. Sorted gaps of 190, 200, 210 and
    // 900 ms give (200 + 210) / 2 = 205, where the mean would be 375. A single packet has no gap
    // and never gets here.
    r.median_gap_ms = n % 2 == 1 ? gaps[n / 2] : (gaps[n / 2 - 1] + gaps[n / 2]) / 2;
  }
  r.dominant_hz = DominantFrequency(samples);
  const double rms = fakezuv::Rms(samples.data(), samples.size());
  // A full-scale sine has an RMS of 32767 / sqrt(2), so the factor sqrt(2) puts it at 0 dBFS, and
  // half that amplitude gives about -6.0. This is the same scale the speech command uses for its
  // level. Samples that are all zero give minus infinity.
  r.rms_dbfs = 20 * std::log10(rms * std::sqrt(2.0) / 32767);
  return r;
}

// ---------------------------------------------------------------------------
// ServerSide: one fake Zuv server with the settings the commands gave. Every
// connection gets a Scenario over the login responder (made by the script
// below when it is accepted), so commands can add speech and change the
// floor rules of a connection that is already running. Every client item is
// also logged server-wide, in arrival order, for the waits.

class ServerSide {
 public:
  explicit ServerSide(std::string name);
  ~ServerSide();

  const std::string name;
  FakeZuvServer& Server() { return *server_; }
  fakezuv::LoginResponder responder;

  // ---- Settings (the command thread).
  std::string login_kind = "ok";
  uint32_t features = 0;
  std::vector<std::string> networks = {"TEST"};
  // The client's "RX0" gets no networks list: its login stays in its last
  // phase until "sendnetworks".
  bool hold_networks = false;
  void ApplyLogin();
  // Marker 5 with the networks list, as the login answer sends it.
  std::string NetworksMarker() const;
  // The floor rules of every connection (keep-alives only once logged in).
  void SetFloor(const FloorOptions& floor);
  FloorOptions Floor();

  // ---- Connections.
  // The connection the commands mean: number n when given (>= 0), else the
  // newest one that is not a checker's probe; -1 when there is none.
  long Resolve(long n);
  // The scenario of connection n once its script is installed; nullptr at
  // the bound.
  Scenario* WaitScenario(size_t n);
  // When the speech queued on connection n ends, and the new end.
  Clock::time_point QueueSpeech(size_t n, Millis duration);

  // ---- The item log (any thread).
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<size_t, ClientItem>> log;  // under mu
  size_t item_cursor = 0;                          // command thread: after the last match
  size_t next_connection = 0;                      // command thread: the next connection wait
  bool accepting = true;                           // command thread

 private:
  // What is kept for one accepted connection, keyed by its number. Entries are created in OnAccept
  // and removed only when the ServerSide is destroyed, so a Scenario pointer handed out by
  // WaitScenario stays valid until then.
  struct Conn {
    std::unique_ptr<Scenario> sc;
    ConnectionScript script;
    bool login_line = false;  // its "CT:" line came
    bool probe = false;       // that line was a checker's probe
    bool logged_in = false;   // the responder finished its login
    Clock::time_point speech_end;
  };

  void OnAccept(FakeConnection& c);
  void OnItem(FakeConnection& c, const ClientItem& item);
  void OnPeerClosed(FakeConnection& c);
  FloorOptions FloorFor(const Conn& e) const;  // with mu held

  FloorOptions floor_;            // under mu
  std::map<size_t, Conn> conns_;  // under mu
  bool closing_ = false;          // under mu
  // Last: its reader threads call the handlers above, so it goes first.
  std::unique_ptr<FakeZuvServer> server_;
};

ServerSide::ServerSide(std::string n) : name(std::move(n)) {
  // The responder gets its answer before the server exists, so even the first connection finds a
  // complete login.
  ApplyLogin();
  server_ = std::make_unique<FakeZuvServer>();
  ConnectionScript s;
  // The handlers keep a pointer to this object and run on the server's reader threads, so the
  // object must stay at its address for as long as server_ lives.
  s.on_accept = [this](FakeConnection& c) { OnAccept(c); };
  s.on_item = [this](FakeConnection& c, const ClientItem& it) { OnItem(c, it); };
  s.on_peer_closed = [this](FakeConnection& c) { OnPeerClosed(c); };
  server_->SetDefaultScript(s);
}

ServerSide::~ServerSide() {
  std::map<size_t, Conn> conns;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Handlers that come in from now on see the flag and return without touching the emptied map.
    closing_ = true;
    // The entries are moved out so that the scenarios end after mu is released. Joining their
    // threads with mu held could block forever if a reader thread were waiting for it.
    conns.swap(conns_);
  }
  // The scenario threads send on connections that the server owns: they are
  // joined before the server ends its connections.
  conns.clear();
  server_.reset();
}

// Rebuilds the whole login answer from the settings and hands it to the responder. Every command
// that changes login_kind, features, networks or hold_networks must call it, or the change stays
// without effect. With the defaults the second line carries SV 2014004, AL OK, NT TEST and ID 5,
// and no SEF tag, because features is 0.
void ServerSide::ApplyLogin() {
  fakezuv::LoginAnswer a;
  a.first = kVersion;
  a.second = std::string("<SV>") + kVersion + "</SV>";
  if (features != 0) a.second += "<SEF>" + std::to_string(features) + "</SEF>";
  a.second += "<AL>" + LoginWords().at(login_kind) + "</AL>";
  // The first name given to the networks command is the network the client is logged in to, while
  // the full list goes separately in a.networks.
  a.second += "<NT>" + (networks.empty() ? std::string() : networks.front()) + "</NT>";
  a.second += std::string("<ID>") + kOwnId + "</ID>";
  a.networks = networks;
  a.send_networks = !hold_networks;
  responder.SetAnswer(a);
}

// The format is the marker byte, the count, then one name per line. Networks A and B give byte 5
// followed by "2", "A" and "B", each ended by CR LF.
std::string ServerSide::NetworksMarker() const {
  std::string bytes = "\x05" + std::to_string(networks.size()) + "\r\n";
  for (const std::string& name : networks) bytes += name + "\r\n";
  return bytes;
}

FloorOptions ServerSide::FloorFor(const Conn& e) const {
  FloorOptions f = floor_;
  // Only the copy is changed. The interval stays in floor_ and takes effect when OnItem marks the
  // connection as logged in and applies the floor again.
  if (!e.logged_in) f.keepalive_every = Millis(0);
  return f;
}

// Stores the rules for connections still to come and pushes them to those already running. Probes
// are passed over. Every entry must hold a Scenario, as it is used here without a check.
void ServerSide::SetFloor(const FloorOptions& floor) {
  std::lock_guard<std::mutex> lock(mu);
  floor_ = floor;
  for (auto& kv : conns_) {
    if (!kv.second.probe) kv.second.sc->SetFloor(FloorFor(kv.second));
  }
}

FloorOptions ServerSide::Floor() {
  std::lock_guard<std::mutex> lock(mu);
  return floor_;
}

void ServerSide::OnAccept(FakeConnection& c) {
  ConnectionScript script;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (closing_) return;
    Conn& e = conns_[c.Number()];
    e.sc = std::make_unique<Scenario>(responder.Script());
    // A new entry is not logged in, so it starts with the current transmit policy but with
    // keepalive_every at 0.
    e.sc->Floor() = FloorFor(e);
    e.script = e.sc->Script();
    script = e.script;
  }
  // The same condition variable serves WaitScenario and the item waits, so all waiters are woken
  // and each checks its own condition.
  cv.notify_all();
  // The handler is called on a copy after mu is released, so the work it does does not hold up
  // other connections or a waiting command.
  script.on_accept(c);
}

void ServerSide::OnItem(FakeConnection& c, const ClientItem& item) {
  ConnectionScript script;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (closing_) return;
    // Logged before the responder sees the item, so a wait may return while the server's reply to
    // that very line is still to be sent.
    log.emplace_back(c.Number(), item);
    auto it = conns_.find(c.Number());
    if (it == conns_.end()) return;
    Conn& e = it->second;
    // Only the first "CT:" line decides whether the connection is a probe; later ones leave the
    // flag as it is. Until that line arrives the connection counts as an ordinary client.
    if (!e.login_line && item.kind == ItemKind::Line && item.line.compare(0, 3, "CT:") == 0) {
      e.login_line = true;
      e.probe = item.line.find("<EA>@</EA>") != std::string::npos;
    }
    script = e.script;
  }
  cv.notify_all();
  // The responder answers first; the floor's keep-alives start once it has
  // finished the login, since a keep-alive during the login breaks it.
  script.on_item(c, item);
  if (item.kind != ItemKind::Line || item.line != "RX0") return;
  // Read without holding mu. The entry is then looked up again under the lock, because the
  // destructor may have emptied the map in the meantime.
  const auto record = responder.Record(c.Number());
  std::lock_guard<std::mutex> lock(mu);
  auto it = conns_.find(c.Number());
  if (it == conns_.end() || it->second.logged_in || it->second.probe) return;
  // If the login is not complete at this "RX0", logged_in stays false and the next "RX0" tries
  // again. Once it is set, the check above makes later ones return early, so the floor is applied
  // here once.
  if (record && record->stage == fakezuv::LoginStage::Done && record->ready) {
    it->second.logged_in = true;
    it->second.sc->SetFloor(FloorFor(it->second));
  }
}

void ServerSide::OnPeerClosed(FakeConnection& c) {
  ConnectionScript script;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (closing_) return;
    auto it = conns_.find(c.Number());
    if (it == conns_.end()) return;
    script = it->second.script;
  }
  cv.notify_all();
  if (script.on_peer_closed) script.on_peer_closed(c);
}

long ServerSide::Resolve(long n) {
  const size_t count = server_->ConnectionCount();
  // A number given by the command is taken as it is, even if that connection is a probe; only its
  // existence is checked.
  if (n >= 0) return static_cast<size_t>(n) < count ? n : -1;
  if (count == 0) return -1;
  std::lock_guard<std::mutex> lock(mu);
  // Goes from the newest down. With connection 0 a client and 1 and 2 probes, the result is 0. A
  // connection without an entry yet has only just been accepted and counts as a client.
  for (size_t i = count; i-- > 0;) {
    auto it = conns_.find(i);
    if (it == conns_.end() || !it->second.probe) return static_cast<long>(i);
  }
  // Nothing but probes so far, so the newest of them is taken.
  return static_cast<long>(count - 1);
}

// Bridges the short time between the server counting a connection and its reader thread running
// OnAccept. Closing also ends the wait, and the lookup then finds nothing.
Scenario* ServerSide::WaitScenario(size_t n) {
  std::unique_lock<std::mutex> lock(mu);
  cv.wait_for(lock, kScriptBound, [&] { return closing_ || conns_.count(n) != 0; });
  auto it = conns_.find(n);
  return it == conns_.end() ? nullptr : it->second.sc.get();
}

Clock::time_point ServerSide::QueueSpeech(size_t n, Millis duration) {
  std::lock_guard<std::mutex> lock(mu);
  // Call this only after WaitScenario has found the connection. The index operator would otherwise
  // add an entry without a Scenario, which SetFloor would then use.
  Conn& e = conns_[n];
  // The return value is the start of the new burst. With an earlier burst ending at 5000 ms, ten
  // packets of 200 ms start at 5000 and move the end to 7000. If the earlier end has passed, the
  // burst starts now.
  const Clock::time_point start = std::max(Clock::now(), e.speech_end);
  e.speech_end = start + duration;
  return start;
}

// ---------------------------------------------------------------------------
// CommandInterpreter

CommandInterpreter::CommandInterpreter()
    : main_(std::make_unique<ServerSide>("main")),
      backup_(std::make_unique<ServerSide>("backup")),
      manager_(std::make_unique<fakezuv::FakeSystemManager>()) {}

// Defined here because ServerSide is a complete type only in this file, and the unique_ptr members
// need the complete type to delete it.
CommandInterpreter::~CommandInterpreter() = default;

uint16_t CommandInterpreter::MainPort() const {
  return main_->Server().Port();
}

uint16_t CommandInterpreter::BackupPort() const {
  return backup_->Server().Port();
}

uint16_t CommandInterpreter::ManagerPort() const {
  return manager_->Port();
}

std::string CommandInterpreter::ReadyLine() const {
  return "READY main=" + std::to_string(MainPort()) + " backup=" + std::to_string(BackupPort()) +
         " manager=" + std::to_string(ManagerPort());
}

ServerSide* CommandInterpreter::Side(const std::string& name) const {
  if (name == "main") return main_.get();
  if (name == "backup") return backup_.get();
  return nullptr;
}

std::string CommandInterpreter::Execute(const std::string& raw) {
  std::string line = raw;
  // A sender that ends its lines with CR LF would otherwise leave the CR on the last argument.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const Clock::time_point t = Clock::now();
  std::string answer = Run(line);
  // The entry is added after the command has run, so a dump does not list its own command.
  log_.push_back(LogEntry{t, Clock::now(), line, answer});
  return answer;
}

std::string CommandInterpreter::Run(const std::string& line) {
  const std::string syntax = "ERR syntax: " + line;
  std::vector<Token> t;
  for (size_t i = 0; i < line.size();) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // The offset is kept along with the text so that free text can be cut from the raw line with
    // its inner spaces intact. For "dump my file.txt" the path starts at offset 5 and is "my
    // file.txt".
    t.push_back(Token{line.substr(start, i - start), start});
  }
  if (t.empty()) return syntax;
  const std::string& head = t[0].text;
  if (head == "time") {
    if (t.size() != 1) return syntax;
    return "OK now=" + std::to_string(StampMs(Clock::now()));
  }
  if (head == "dump") {
    if (t.size() < 2) return syntax;
    return Dump(line.substr(t[1].offset));
  }
  if (head == "wait") return RunWait(t, line);
  if (head == "manager") return RunManager(t, line);
  // <server> or <server>:<connection>
  const size_t colon = head.find(':');
  ServerSide* side = Side(head.substr(0, colon));
  if (side == nullptr) return syntax;
  // -1 means no connection was named. For a command on a connection Resolve then picks one, and
  // for an item wait any connection will do. "main:3" names connection 3, while "main:" with
  // nothing after it is a syntax error.
  long connection = -1;
  if (colon != std::string::npos) {
    uint64_t n;
    if (!ParseUint(head.substr(colon + 1), 1000000, n)) return syntax;
    connection = static_cast<long>(n);
  }
  return RunServer(*side, connection, t, line);
}

// Handles everything addressed to one server. Settings come first and return at once. Commands on
// a connection go through three steps: parse all arguments, resolve the connection, act. A bad
// argument is therefore reported as a syntax error even when no connection exists.
std::string CommandInterpreter::RunServer(ServerSide& side, long connection,
                                          const std::vector<Token>& t, const std::string& line) {
  const std::string syntax = "ERR syntax: " + line;
  if (t.size() < 2) return syntax;
  const std::string& verb = t[1].text;
  const size_t args = t.size() - 2;
  auto arg = [&](size_t i) -> const std::string& { return t[2 + i].text; };

  // ---- Settings of the server: no connection number.
  const bool setting = verb == "login" || verb == "features" || verb == "networks" ||
                       verb == "commands" || verb == "probe" || verb == "accept" ||
                       verb == "keepalive" || verb == "tx" || verb == "ready";
  // Settings hold for the whole server, so "main:2 login ok" is refused and not silently applied
  // to all connections.
  if (setting && connection >= 0) return syntax;
  if (verb == "login") {
    if (args != 1 || LoginWords().count(arg(0)) == 0) return syntax;
    side.login_kind = arg(0);
    side.ApplyLogin();
    return "OK";
  }
  if (verb == "features") {
    uint64_t n;
    if (args != 1 || !ParseUint(arg(0), 0xFFFFFFFFu, n)) return syntax;
    side.features = static_cast<uint32_t>(n);
    side.ApplyLogin();
    return "OK";
  }
  if (verb == "commands") {
    // The server answers no client command itself: the client refuses them
    // by the access level and the server flags of its login, so these are
    // the logins that make it answer each way.
    static const std::map<std::string, std::pair<std::string, uint32_t>> kinds = {
        {"ok", {"owner", kTimedAndMove}},
        {"notadmin", {"ok", kTimedAndMove}},
        {"notowner", {"admin", kTimedAndMove}},
        {"nosupport", {"owner", 0}},
        {"nolist", {"owner", kTimedAndMove | kNoList}}};
    if (args != 1 || kinds.count(arg(0)) == 0) return syntax;
    // Replaces both the login word and the flags set by earlier commands. For "nolist" the flags
    // are 0x100 + 0x400 + 1 = 1281, which is the number the SEF tag carries.
    side.login_kind = kinds.at(arg(0)).first;
    side.features = kinds.at(arg(0)).second;
    side.ApplyLogin();
    return "OK";
  }
  if (verb == "networks") {
    if (args < 1) return syntax;
    side.networks.clear();
    for (size_t i = 0; i < args; ++i) side.networks.push_back(arg(i));
    side.ApplyLogin();
    return "OK";
  }
  if (verb == "ready") {
    if (args != 1 || (arg(0) != "answer" && arg(0) != "hold")) return syntax;
    side.hold_networks = arg(0) == "hold";
    side.ApplyLogin();
    return "OK";
  }
  if (verb == "probe") {
    if (args != 1) return syntax;
    std::string first = kVersion;
    std::string second = std::string("<SV>") + kVersion + "</SV>";
    // The probe has its own answer in the responder, so these words leave the login of a real
    // client as it is. Unlike the login answer it carries no network and no identifier.
    if (LoginWords().count(arg(0)) != 0) {
      second += "<AL>" + LoginWords().at(arg(0)) + "</AL>";
    } else if (arg(0) == "notzuv") {
      // No access level: "could be not a Zuv server".
    } else if (arg(0) == "badversion") {
      first = "abc";
      second += "<AL>OK</AL>";
    } else {
      return syntax;
    }
    side.responder.SetProbeAnswer(first, second);
    return "OK";
  }
  if (verb == "accept") {
    if (args != 1 || (arg(0) != "on" && arg(0) != "off")) return syntax;
    if (arg(0) == "off") {
      side.Server().StopAccepting();
      side.accepting = false;
      return "OK";
    }
    // On failure accepting keeps its old value, so a later connection wait that times out still
    // adds "not accepting" after an "accept off".
    if (!side.Server().StartAccepting()) {
      return "ERR io: " + side.name + " cannot listen on port " +
             std::to_string(side.Server().Port()) + " again";
    }
    side.accepting = true;
    return "OK";
  }
  if (verb == "keepalive") {
    uint64_t ms;
    if (args != 1 || !ParseUint(arg(0), kMaxDeadlineMs, ms)) return syntax;
    // Starts from the current rules so that the transmit policy stays as it was. An interval of 0
    // turns the keep-alives off.
    FloorOptions f = side.Floor();
    f.keepalive_every = Millis(ms);
    side.SetFloor(f);
    return "OK";
  }
  if (verb == "tx") {
    if (args < 1) return syntax;
    // Starts from the current rules so that the keep-alive interval survives. The delay and the
    // talker are not carried over: unless given they go back to 0 and 1, so "tx refuse" after "tx
    // approve 500 7" resets both.
    FloorOptions f = side.Floor();
    uint64_t ms = 0;
    uint64_t talker = 1;
    const std::string& policy = arg(0);
    if (policy == "approve") {
      if (args < 2 || args > 3 || !ParseUint(arg(1), kMaxDeadlineMs, ms)) return syntax;
      if (args == 3 && !ParseUint(arg(2), 65535, talker)) return syntax;
      f.tx0 = fakezuv::Tx0Policy::Approve;
    } else if (policy == "refuse") {
      if (args > 2 || (args == 2 && !ParseUint(arg(1), 65535, talker))) return syntax;
      f.tx0 = fakezuv::Tx0Policy::Refuse;
    } else if (policy == "ignore" || policy == "pending") {
      if (args != 1) return syntax;
      f.tx0 = policy == "ignore" ? fakezuv::Tx0Policy::Ignore : fakezuv::Tx0Policy::AnswerPending;
    } else {
      return syntax;
    }
    f.approve_after = Millis(ms);
    f.approve_index = static_cast<uint16_t>(talker);
    side.SetFloor(f);
    return "OK";
  }

  // ---- Commands on one connection: parsed whole before anything is done.
  std::string bytes;  // for the sends
  uint64_t garbage_bytes = 0;
  uint64_t garbage_seed = 1;
  fakezuv::SpeechBurst burst;
  if (verb == "close" || verb == "reset" || verb == "silent" || verb == "unknown" ||
      verb == "decode") {
    if (args != 0) return syntax;
  } else if (verb == "sendnetworks") {
    if (args != 0) return syntax;
    bytes = side.NetworksMarker();
  } else if (verb == "garbage") {
    // The amount is 1 to 1048576 bytes. The seed is optional and stays 1 when left out.
    if (args < 1 || args > 2 || !ParseUint(arg(0), 1 << 20, garbage_bytes) || garbage_bytes == 0) {
      return syntax;
    }
    if (args == 2 && !ParseUint(arg(1), 0xFFFFFFFFu, garbage_seed)) return syntax;
  } else if (verb == "send") {
    if (args != 1 || !ParseHex(arg(0), bytes)) return syntax;
  } else if (verb == "speech") {
    uint64_t count;
    uint64_t talker;
    double hz;
    double dbfs;
    if (args < 4 || args > 6 || !ParseUint(arg(0), 10000, count) || count == 0 ||
        !ParseNumber(arg(1), 0, 3999, hz) || !ParseNumber(arg(2), -120, 0, dbfs) ||
        !ParseUint(arg(3), 65535, talker)) {
      return syntax;
    }
    bool end = false;
    bool short_frames = false;
    // The words "end" and "short" may come in either order but only once each; a repeated one
    // falls through to the syntax error.
    for (size_t i = 4; i < args; ++i) {
      if (arg(i) == "end" && !end) {
        end = true;
      } else if (arg(i) == "short" && !short_frames) {
        short_frames = true;
      } else {
        return syntax;
      }
    }
    burst.talker = static_cast<uint16_t>(talker);
    burst.count = count;
    burst.short_frames = short_frames;
    burst.pace = Millis(short_frames ? 40 : 200);
    burst.tone_hz = hz;
    // Turns the level into a peak value: 0 dBFS is 32767 and -20 dBFS is 3276.7. DecodeSpeech uses
    // the inverse formula, so the two figures can be compared directly.
    burst.tone_amplitude = 32767 * std::pow(10.0, dbfs / 20);
    burst.end_with_keepalive = end;
  } else if (verb == "clients") {
    if (args < 1) return syntax;
    const std::string& form = arg(0);
    if (form == "count") {
      uint64_t n;
      if (args != 2 || !ParseUint(arg(1), 100000, n)) return syntax;
      bytes = "\x82" + std::to_string(n) + "\r\n";
    } else if (form == "text" || form == "tlv") {
      std::vector<std::string> lines;
      // Counting starts at 1 to step over the form word, and so the identifiers also run from 1:
      // "clients text A B" lists A as 1 and B as 2. Without names the list is empty.
      for (size_t i = 1; i < args; ++i) {
        const std::string id = std::to_string(i);
        if (form == "text") {
          lines.push_back(
              fakezuv::TaggedLine({{"ID", id}, {"ON", arg(i)}, {"S", "0"}, {"BC", kClientBand}}));
        } else {
          // Status pair A0: UTF-8 texts, a PC client, available.
          lines.push_back(
              fakezuv::TlvLine('A', '0', {{'8', id}, {'2', arg(i)}, {'3', kClientBand}}));
        }
      }
      // The two zero bytes are built by count because a string literal holding them would end at
      // the first one when turned into a std::string.
      bytes = std::string(1, form == "text" ? '\x03' : '\x83') + std::string(2, '\0') +
              fakezuv::ListPayload(lines);
    } else {
      return syntax;
    }
  } else {
    return syntax;
  }

  const long n = side.Resolve(connection);
  if (n < 0) {
    return connection >= 0
               ? "ERR state: no connection " + std::to_string(connection) + " on " + side.name
               : "ERR state: no connection on " + side.name;
  }
  FakeConnection* c = side.Server().Connection(static_cast<size_t>(n));
  const std::string conn = "conn=" + std::to_string(n);
  if (verb == "close") {
    c->Close();
    return "OK " + conn;
  }
  if (verb == "reset") {
    c->Reset();
    return "OK " + conn;
  }
  if (verb == "silent") {
    c->GoSilent();
    return "OK " + conn;
  }
  if (verb == "decode") {
    SpeechReport r;
    {
      // The block ends right after the decoding, so the thread is back at its former priority
      // before the answer is put together.
      OrdinaryPriority ordinary;
      r = DecodeSpeech(c->Items());
    }
    if (!r.error.empty()) return "ERR decode: " + conn + " " + r.error;
    if (r.packets == 0) return "OK " + conn + " packets=0 first=- last=- gap=- hz=- dbfs=-";
    // A single packet has no gap, so that field is "-" while the others are still given.
    return "OK " + conn + " packets=" + std::to_string(r.packets) +
           " first=" + std::to_string(StampMs(r.first)) +
           " last=" + std::to_string(StampMs(r.last)) +
           " gap=" + (r.packets > 1 ? Fixed1(r.median_gap_ms) : std::string("-")) +
           " hz=" + Fixed1(r.dominant_hz) + " dbfs=" + Fixed1(r.rms_dbfs);
  }
  bool sent = true;
  if (verb == "unknown") {
    sent = c->SendMarker(kUnknownMarker);
  } else if (verb == "garbage") {
    sent = c->SendGarbage(garbage_bytes, static_cast<uint32_t>(garbage_seed));
  } else if (verb == "send" || verb == "clients" || verb == "sendnetworks") {
    sent = c->SendRaw(bytes);
  } else if (verb == "speech") {
    Scenario* sc = side.WaitScenario(static_cast<size_t>(n));
    if (sc == nullptr) return "ERR state: " + conn + " on " + side.name + " has no script";
    // Books the time of the whole burst: 25 packets at 200 ms take 5000 ms. The next speech
    // command on this connection then knows how long it may have to wait for its turn.
    const Clock::time_point begin =
        side.QueueSpeech(static_cast<size_t>(n), burst.pace * static_cast<int64_t>(burst.count));
    // Shared with the step queued below. If this command times out and returns, the step can still
    // run later and write to a signal that exists.
    auto start = std::make_shared<StartSignal>();
    // Queued just before the burst, so it runs when the scenario has finished earlier work and is
    // about to send the first packet. The answer therefore gives the real start time and not the
    // time the command was read.
    sc->Do([start](FakeConnection&) {
      {
        std::lock_guard<std::mutex> lock(start->mu);
        start->started = true;
        start->time = Clock::now();
      }
      start->cv.notify_all();
    });
    sc->Speech(burst);
    // The first packet leaves right after the step above; bursts queued
    // before this one are waited for.
    const Clock::time_point deadline = begin + Millis(2000);
    std::unique_lock<std::mutex> lock(start->mu);
    // Gives up 2 seconds after the expected start, so a command behind 5 seconds of queued speech
    // waits up to 7. The condition is checked first, so a step that has already run is not missed.
    // The command returns once the burst starts and does not wait for its end.
    if (!start->cv.wait_until(lock, deadline, [&] { return start->started; })) {
      return "ERR timeout speech on " + conn + " of " + side.name + " did not start";
    }
    return "OK " + conn + " first=" + std::to_string(StampMs(start->time));
  }
  if (!sent) return "ERR state: " + conn + " on " + side.name + " is closed for sending";
  return "OK " + conn;
}

std::string CommandInterpreter::RunManager(const std::vector<Token>& t, const std::string& line) {
  const std::string syntax = "ERR syntax: " + line;
  if (t.size() < 3 || t[1].text != "answer") return syntax;
  const std::string& kind = t[2].text;
  fakezuv::ManagerAnswer a;
  if (kind == "word") {
    if (t.size() < 4) return syntax;
    a.kind = fakezuv::ManagerAnswerKind::Word;
    // The word runs to the end of the line and may contain spaces. An empty one cannot be given
    // this way, which is why "empty" is a kind of its own.
    a.word = line.substr(t[3].offset);
  } else {
    if (t.size() != 3) return syntax;
    if (kind == "empty") {
      a.kind = fakezuv::ManagerAnswerKind::Word;
      a.word.clear();
    } else if (kind == "close") {
      a.kind = fakezuv::ManagerAnswerKind::CloseSilently;
    } else if (kind == "silent") {
      a.kind = fakezuv::ManagerAnswerKind::StaySilent;
    } else if (kind == "closeaccept") {
      a.kind = fakezuv::ManagerAnswerKind::CloseAtAccept;
    } else if (kind == "reset") {
      a.kind = fakezuv::ManagerAnswerKind::Reset;
    } else {
      return syntax;
    }
  }
  manager_->SetAnswer(a);
  return "OK";
}

std::string CommandInterpreter::RunWait(const std::vector<Token>& t, const std::string& line) {
  const std::string syntax = "ERR syntax: " + line;
  uint64_t ms;
  if (t.size() < 4 || !ParseUint(t[3].text, kMaxDeadlineMs, ms)) return syntax;
  const Millis bound(ms);
  const std::string& what = t[2].text;
  const std::string within = " within " + std::to_string(ms) + " ms";

  if (t[1].text == "manager") {
    if (what != "request" || t.size() != 4) return syntax;
    const auto r = manager_->WaitRequest(next_request_, bound);
    if (!r) {
      std::string seen;
      for (const fakezuv::ManagerRequest& q : manager_->Requests()) {
        seen +=
            (seen.empty() ? "" : ", ") + std::string("\"") + fakezuv::Escape(q.line, 120) + "\"";
      }
      return "ERR timeout no request #" + std::to_string(next_request_) + " on manager" + within +
             "; arrived: " + std::to_string(manager_->Server().ConnectionCount()) +
             " connections, requests: " + (seen.empty() ? "none" : seen);
    }
    // The counter moves only on success, so each request is reported once and in order, including
    // those that came before the wait began.
    return "OK request=" + std::to_string(next_request_++) +
           " conn=" + std::to_string(r->connection) + " at=" + std::to_string(StampMs(r->time)) +
           " line=" + fakezuv::Escape(r->line, 4096);
  }

  const std::string& target = t[1].text;
  const size_t colon = target.find(':');
  ServerSide* side = Side(target.substr(0, colon));
  if (side == nullptr) return syntax;
  long connection = -1;
  if (colon != std::string::npos) {
    uint64_t n;
    if (!ParseUint(target.substr(colon + 1), 1000000, n)) return syntax;
    connection = static_cast<long>(n);
  }

  if (what == "connection") {
    if (t.size() != 4 || connection >= 0) return syntax;
    // Goes through the connections by number, probes included. One that was accepted earlier is
    // returned at once, and a timeout keeps the number for the next try.
    const size_t n = side->next_connection;
    FakeConnection* c = side->Server().WaitConnection(n, bound);
    if (c == nullptr) {
      return "ERR timeout no connection #" + std::to_string(n) + " on " + side->name + within +
             "; arrived: " + std::to_string(side->Server().ConnectionCount()) + " connections" +
             (side->accepting ? "" : ", not accepting");
    }
    ++side->next_connection;
    return "OK conn=" + std::to_string(n) + " at=" + std::to_string(StampMs(c->AcceptTime())) +
           " port=" + std::to_string(c->LocalPort());
  }

  if (what == "closed") {
    if (t.size() != 4) return syntax;
    const long n = side->Resolve(connection);
    if (n < 0) return "ERR state: no connection on " + side->name;
    FakeConnection* c = side->Server().Connection(static_cast<size_t>(n));
    const std::string conn = "conn=" + std::to_string(n);
    if (!c->WaitPeerClosed(bound)) {
      return "ERR timeout " + conn + " on " + side->name + " not closed by the client" + within +
             "; arrived: " + std::to_string(c->Received().size()) + " bytes, " +
             std::to_string(c->Items().size()) + " items";
    }
    // When the client's last bytes came: a client that times its server
    // out counts from its own last write.
    const std::vector<fakezuv::Chunk> received = c->Chunks();
    return "OK " + conn + " at=" + std::to_string(StampMs(c->PeerClosedTime())) +
           " how=" + (c->PeerError() != 0 ? "reset" : "eof") + " last=" +
           (received.empty() ? std::string("-") : std::to_string(StampMs(received.back().time)));
  }

  std::function<bool(const ClientItem&)> match;
  std::string described;
  if (what == "line" || what == "prefix") {
    if (t.size() < 5) return syntax;
    // Everything from the fifth token to the end of the line is the text to match, so spaces
    // inside it and after it count.
    const std::string text = line.substr(t[4].offset);
    match = what == "line" ? fakezuv::IsLine(text) : fakezuv::LineStartsWith(text);
    described = (what == "line" ? "line \"" : "line starting \"") + fakezuv::Escape(text) + "\"";
  } else if (what == "packet") {
    if (t.size() != 5) return syntax;
    const std::string& kind = t[4].text;
    if (kind == "tx1") {
      match = fakezuv::IsPacket(ItemKind::Tx1);
    } else if (kind == "tx8") {
      match = fakezuv::IsPacket(ItemKind::Tx8);
    } else if (kind == "any") {
      // The unqualified name is the function at the top of this file and takes both packet kinds,
      // whereas the qualified calls above build a test for one kind.
      match = IsPacket;
    } else {
      return syntax;
    }
    described = kind + " packet";
  } else {
    return syntax;
  }

  std::unique_lock<std::mutex> lock(side->mu);
  // Lives outside the condition, so items already tested are not tested again at each wake-up. On
  // a match it stays on the matching item.
  size_t scanned = side->item_cursor;
  const bool found = side->cv.wait_for(lock, bound, [&] {
    for (; scanned < side->log.size(); ++scanned) {
      const auto& e = side->log[scanned];
      // Without a number any connection matches, probes too; Resolve is not used here.
      if ((connection < 0 || e.first == static_cast<size_t>(connection)) && match(e.second)) {
        return true;
      }
    }
    return false;
  });
  // The lock is held again after the wait, so the log can be read here for the answer.
  if (!found) {
    return "ERR timeout no " + described + " on " + side->name + within +
           "; arrived: " + Arrived(side->log, side->item_cursor);
  }
  // Everything up to the match is used up, including skipped items and those of other connections.
  // If A, B and C have arrived, waiting for C puts the cursor after all three, and a later wait
  // for A needs a new A.
  side->item_cursor = scanned + 1;
  // A reference into the log vector, which may move its elements when a reader thread appends. It
  // is good only while the lock is held, and that is until the return.
  const auto& e = side->log[scanned];
  // How the line ended on the wire: the items hide it.
  const std::string tail =
      e.second.bytes.substr(std::min(e.second.line.size(), e.second.bytes.size()), 2);
  // For "RX0" the two bytes after the text are compared: CR LF gives "crlf" and a leading LF gives
  // "lf". Anything else, such as an item with no line end at that place, gives "-".
  const char* end = tail == "\r\n" ? "crlf" : (!tail.empty() && tail[0] == '\n' ? "lf" : "-");
  return "OK conn=" + std::to_string(e.first) + " index=" + std::to_string(e.second.index) +
         " at=" + std::to_string(StampMs(e.second.time)) + " end=" + end +
         " line=" + fakezuv::Escape(e.second.line, 4096);
}

// ---------------------------------------------------------------------------
// The dump: every connection's received items and sent chunks in time
// order, the manager's requests and the commands with their answers.

namespace {

void DumpServer(std::ostream& out, ServerSide& side) {
  FakeZuvServer& server = side.Server();
  out << "== " << side.name << " port " << server.Port();
  if (server.HasIpv6()) out << " (::1 port " << server.Port6() << ")";
  out << ", " << server.ConnectionCount() << " connections\n";
  for (size_t n = 0; n < server.ConnectionCount(); ++n) {
    FakeConnection* c = server.Connection(n);
    out << "-- " << side.name << " conn " << n << " accepted at " << StampMs(c->AcceptTime())
        << " on port " << c->LocalPort() << "\n";
    // Collects received items, sent chunks and the client's close as rows of time and text, so
    // that one sort can merge the three.
    std::vector<std::pair<Clock::time_point, std::string>> rows;
    for (const ClientItem& it : c->Items()) {
      std::string row =
          "recv #" + std::to_string(it.index) + " \"" + fakezuv::Escape(it.line) + "\"";
      if (!it.payload.empty()) row += " + " + std::to_string(it.payload.size()) + " bytes";
      rows.emplace_back(it.time, row);
    }
    for (const fakezuv::Chunk& ch : c->Sent()) {
      rows.emplace_back(ch.time, "sent " + std::to_string(ch.bytes.size()) + " bytes \"" +
                                     fakezuv::Escape(ch.bytes, 80) + "\"");
    }
    if (c->PeerClosed()) {
      rows.emplace_back(c->PeerClosedTime(),
                        c->PeerError() != 0 ? "client reset the connection" : "client closed");
    }
    // Compares the full clock times, not the rounded milliseconds. Rows with equal times keep the
    // order they were added in: received, sent, closed.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& r : rows) out << "  " << StampMs(r.first) << " " << r.second << "\n";
  }
}

}  // namespace

std::string CommandInterpreter::Dump(const std::string& path) const {
  // Escaping and sorting a whole recording is long computation too, so the thread stays at
  // ordinary priority until the dump is done, file writing included.
  OrdinaryPriority ordinary;
  std::ostringstream out;
  out << "fake server recording at " << StampMs(Clock::now()) << " ms\n";
  DumpServer(out, *main_);
  DumpServer(out, *backup_);
  out << "== manager port " << manager_->Port() << ", " << manager_->Server().ConnectionCount()
      << " connections\n";
  for (const fakezuv::ManagerRequest& r : manager_->Requests()) {
    out << "  " << StampMs(r.time) << " conn " << r.connection << " request \""
        << fakezuv::Escape(r.bytes) << "\"\n";
  }
  out << "== commands\n";
  for (const LogEntry& e : log_) {
    out << "  " << StampMs(e.time) << " > " << e.command << "\n";
    out << "  " << StampMs(e.answered) << " < " << e.answer << "\n";
  }
  // Replaces an existing file. The text was gathered in memory first, so the file is open only for
  // a single write.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << out.str();
  // Closing before the check flushes the buffer, so a full disk shows up as an error in the
  // answer. A file that could not be opened fails the same check.
  file.close();
  if (!file) return "ERR io: cannot write " + path;
  return "OK dump=" + path;
}

}  // namespace fakeprog
