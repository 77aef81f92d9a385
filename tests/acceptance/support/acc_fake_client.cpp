#include "tests/acceptance/support/acc_fake_client.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "tests/support/test_support.h"

namespace acceptance {

bool ParseReady(const std::string& line, int& main, int& backup, int& manager) {
  static const std::regex kReady("^READY main=(\\d{1,5}) backup=(\\d{1,5}) manager=(\\d{1,5})$");
  std::smatch m;
  if (!std::regex_match(line, m, kReady)) return false;
  main = std::stoi(m[1]);
  backup = std::stoi(m[2]);
  manager = std::stoi(m[3]);
  return main > 0 && main < 65536 && backup > 0 && backup < 65536 && manager > 0 &&
         manager < 65536;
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
  std::lock_guard<std::mutex> lock(send_mu_);
  const size_t index = next_answer_++;
  {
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
