#include "tests/acceptance/support/acc_fake_client.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/test_support.h"

namespace acceptance {

namespace {

// "<name>=<1..65535>" at text[at...], up to the next blank or the end.
bool TakePort(const std::string& text, size_t& at, const std::string& name, int& port) {
  const std::string key = name + "=";
  if (text.compare(at, key.size(), key) != 0) return false;
  at += key.size();
  long value = 0;
  size_t digits = 0;
  // Six digits are enough to pass 65535, so value stays small however long the input is. With
  // "0000080" the loop stops after "000008", and the digit left over fails the test for a blank or
  // the end.
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 6) {
    value = value * 10 + (text[at] - '0');
    ++at;
    ++digits;
  }
  if (digits == 0 || value < 1 || value > 65535) return false;
  port = static_cast<int>(value);
  return at == text.size() || text[at] == ' ';
}

}  // namespace

bool ParseReady(const std::string& line, int& main, int& backup, int& manager) {
  const std::string head = "READY ";
  if (line.compare(0, head.size(), head) != 0) return false;
  size_t at = head.size();
  // The ports go into locals first, because TakePort() may already have stored one when it returns
  // false; the caller's variables change only if the whole line fits.
  int m = 0;
  int b = 0;
  int g = 0;
  // at++ steps over the blank where TakePort() stopped. A line that ends there is refused, since
  // another port must follow.
  if (!TakePort(line, at, "main", m) || at++ == line.size()) return false;
  if (!TakePort(line, at, "backup", b) || at++ == line.size()) return false;
  if (!TakePort(line, at, "manager", g) || at != line.size()) return false;
  main = m;
  backup = b;
  manager = g;
  return true;
}

double NumberField(const std::string& answer, const std::string& key) {
  const auto v = Field(answer, key);
  if (!v || *v == "-") {
    ADD_FAILURE() << "no number " << key << "= in \"" << answer << "\"";
    return -1e9;
  }
  return std::stod(*v);
}

std::optional<std::string> Field(const std::string& answer, const std::string& key) {
  const std::string want = key + "=";
  size_t at = 0;
  while (at < answer.size()) {
    size_t end = answer.find(' ', at);
    if (end == std::string::npos) end = answer.size();
    // A match has to begin a word, so "at" is not found inside "stat=7". In "OK at=1234 count=5"
    // the word for "count" starts at 11 and ends at 18; less the 6 characters of "count=", one
    // character is left, "5".
    if (answer.compare(at, want.size(), want) == 0 && want.size() <= end - at) {
      return answer.substr(at + want.size(), end - at - want.size());
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<TimePoint> FieldTime(const std::string& answer, const std::string& key) {
  const auto text = Field(answer, key);
  // Eighteen digits stay below the int64_t limit of about 9.2e18, so the sum below cannot
  // overflow.
  if (!text || text->empty() || text->size() > 18) return std::nullopt;
  int64_t ms = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    ms = ms * 10 + (c - '0');
  }
  return FromMonotonicMs(ms);
}

std::string FakeServer::DefaultProgram() {
  return testsupport::TestBinDir() + "/zuv_fake_server_prog";
}

FakeServer::FakeServer(std::vector<std::string> env, std::string program,
                       std::vector<std::string> args)
    : env_(std::move(env)), program_(std::move(program)), args_(std::move(args)) {}

FakeServer::~FakeServer() {
  Stop();
}

bool FakeServer::Start(Ms bound) {
  std::vector<std::string> argv = {program_};
  argv.insert(argv.end(), args_.begin(), args_.end());
  ProcessOptions options;
  options.env = env_;
  options.name = "fake";
  process_ = std::make_unique<Process>(argv, options);
  if (!process_->Started()) return false;
  const auto ready = process_->WaitLineAt(0, Within(bound));
  if (!ready || !ParseReady(ready->text, main_, backup_, manager_)) {
    ADD_FAILURE() << "the fake server program did not report READY: "
                  << (ready ? "\"" + ready->text + "\"" : "no line") << "\n"
                  << process_->RawErr();
    return false;
  }
  return true;
}

std::optional<std::string> FakeServer::Send(const std::string& line, TimePoint deadline) {
  if (!process_) return std::nullopt;
  // Held until the answer or the deadline, so a second caller waits here while its own deadline is
  // already running.
  std::lock_guard<std::mutex> lock(send_mu_);
  const size_t index = next_answer_++;
  {
    // A lock of its own lets Transcript() read the log while a Send() is still waiting for its
    // answer.
    std::lock_guard<std::mutex> log(log_mu_);
    exchanges_.push_back(Exchange{Clock::now(), line, index});
  }
  if (!process_->Send(line + "\n")) return std::nullopt;
  const auto answer = process_->WaitLineAt(index, deadline);
  if (!answer) return std::nullopt;
  return answer->text;
}

std::string FakeServer::Ok(const std::string& line, Ms bound) {
  const auto answer = Send(line, bound);
  if (!answer) {
    ADD_FAILURE() << "fake: no answer to \"" << line << "\" within " << Bound(bound).count()
                  << " ms";
    return std::string();
  }
  if (*answer == "OK") return std::string();
  if (answer->rfind("OK ", 0) != 0) {
    ADD_FAILURE() << "fake: \"" << line << "\" answered \"" << *answer << "\"";
    return std::string();
  }
  return answer->substr(3);
}

std::string FakeServer::FailureDump() {
  // The hook may send commands, which needs a running program.
  if (!dump_ || !Running()) return std::string();
  return dump_(*this);
}

ExitStatus FakeServer::Stop() {
  if (!process_) return ExitStatus{};
  if (process_->Running()) {
    // End of input ends the program the polite way; signals follow if not.
    process_->CloseStdin();
    process_->WaitExit(Within(Ms(3000)));
  }
  return process_->Stop();
}

std::string FakeServer::Transcript(TimePoint origin) const {
  if (!process_) return "(not started)\n";
  std::ostringstream s;
  const std::vector<Line> lines = process_->Lines();
  if (!lines.empty()) s << Offset(origin, lines[0].at) << "  " << lines[0].text << '\n';
  std::lock_guard<std::mutex> lock(log_mu_);
  for (const Exchange& e : exchanges_) {
    s << Offset(origin, e.sent) << "  > " << e.command << '\n';
    if (e.answer_index < lines.size()) {
      s << Offset(origin, lines[e.answer_index].at) << "  < " << lines[e.answer_index].text
        << '\n';
    } else {
      s << "             < (no answer)\n";
    }
  }
  for (size_t i = exchanges_.size() + 1; i < lines.size(); ++i) {
    s << Offset(origin, lines[i].at) << "  ? " << lines[i].text << '\n';
  }
  for (const Line& l : process_->ErrLines()) {
    s << Offset(origin, l.at) << "  ! " << l.text << '\n';
  }
  if (const auto exit = process_->Exit()) {
    s << Offset(origin, exit->at) << "  <" << exit->Describe() << ">\n";
  }
  return s.str();
}

}  // namespace acceptance
