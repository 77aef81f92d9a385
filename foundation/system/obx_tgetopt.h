// Command-line options and the field splitter. TGetopt walks the process
// arguments one option at a time (short options from an option string, long
// options mapped onto them); the front end's command-line parser drives it.
// SplitFields cuts one line into delimiter-separated fields without copying
// (state files, sound tables).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/base/obx_exception.h"

// One long option: "--Name" stands for the short option ShortOpt; when
// ShortOpt is '\0' the option stands for itself and HasArg says whether it
// takes an argument (0 none, 1 required, 2 optional).
struct TLongopt {
  std::string Name;  // without the leading "--"
  char ShortOpt = '\0';
  uint8_t HasArg = 0;
};
using TLongopts = std::vector<TLongopt>;

// Bad command line: the message is one of the four fixed texts; the fields
// say where the parser stood.
class EGetoptException : public Exception {
 public:
  EGetoptException(std::string message, int32_t position, std::string argument, std::string option);
  int32_t Position() const { return position_; }              // NextChar at the time
  const std::string& Argument() const { return *argument_; }  // the current argument
  const std::string& Option() const { return *option_; }      // long name or the option char

 private:
  int32_t position_;
  // Shared so that copying the exception never allocates.
  std::shared_ptr<const std::string> argument_;
  std::shared_ptr<const std::string> option_;
};

// Parses the arguments given at construction. Options end at the first
// argument that is not an option (everything from there on is a
// non-option), at a lone "-", or at a lone "--" (which is itself dropped).
// Not thread-safe; one parser per command line.
class TGetopt {
 public:
  // args[0] is the program name, args[1..] the arguments. The short option
  // string lists option letters, each followed by ':' when it requires an
  // argument and by "::" when its argument is optional.
  TGetopt(std::vector<std::string> args, std::string short_opts, TLongopts long_opts = {});
  // The same from main's argc/argv.
  TGetopt(int argc, const char* const* argv, std::string short_opts, TLongopts long_opts = {});

  // Appends a long option that acts as the short option letter (its argument
  // rule is the short option's).
  void AddLongOpt(const std::string& name, char short_opt);

  // True with OptOpt (and OptArg, IsLong, LongOptName) set for the next
  // option; false when the options end, with NonOptions filled (and false
  // again on every later call). Raises EGetoptException on a bad option.
  bool Next();

  // The n-th non-option argument (from 0), bytes up to 0x20 cut at both
  // ends; empty past the end.
  std::string ArgStr(int32_t n) const;
  // The number of non-option arguments.
  int32_t NonOptionCount() const { return static_cast<int32_t>(NonOptions.size()); }

  int32_t OptInd = 1;    // current argument (1 = the first after the program name)
  int32_t NextChar = 1;  // 1-based position inside the current argument
  TLongopts LongOpts;
  std::string ShortOpts;
  std::string OptArg;  // argument of the option just returned, or empty
  char OptOpt = '\0';  // letter of the option just returned ('\0': unmapped long option)
  std::vector<std::string> NonOptions;
  bool IsLong = false;      // an unmapped long option was returned
  std::string LongOptName;  // name of the long option just returned, else empty

 private:
  enum class Kind { NonOption, Short, Long };
  static Kind KindOf(const std::string& arg);
  int32_t ArgCount() const { return static_cast<int32_t>(args_.size()) - 1; }
  const std::string& Current() const;
  bool Advance();
  void FillNonOptions(bool skip_current);
  int ShortArgKind(char c) const;
  [[noreturn]] void Fail(const char* message, const std::string& option) const;

  std::vector<std::string> args_;
  bool started_ = false;
  bool finished_ = false;
};

// One field of a split line: a pointer into the line and its length.
struct TSplitField {
  const char* Ptr = nullptr;
  int32_t Len = 0;
};

// Input and output of SplitFields. Fields must hold MaxFields entries.
struct TSplitFieldsRequest {
  const char* Text = nullptr;
  TSplitField* Fields = nullptr;
  int32_t Length = 0;
  int32_t MaxFields = 0;
  char Delimiter = '|';
  bool SkipEmpty = false;
};

// Cuts the line into at most MaxFields fields at Delimiter (a delimiter as
// the last byte adds one empty field unless SkipEmpty); entries past the
// last field become empty fields at the end of the line. Returns the number
// of fields, or -ENOENT (-2) when a byte 0x00-0x08 or 0x0A-0x1F occurs in a
// scanned field (TAB is allowed). Fields point into Text; nothing is copied.
int32_t SplitFields(TSplitFieldsRequest& request);
