/*
 * Checks a command-line parser and a splitter for delimited lines. The parser is driven by calling
 * Next until it returns false: each true result leaves one option in OptOpt, OptArg, IsLong and
 * LongOptName, and at the end the remaining words are in NonOptions. Bad input raises
 * EGetoptException, which carries the word, the option and the position. The splitter copies no
 * text; it fills an array given by the caller with pointers into the line. Table-driven cases
 * cover both, and FrontEnd builds the parser that most of the option tests share.
 */
#include "foundation/system/obx_tgetopt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The front end's option set: short letters and the long names mapped on them.
TGetopt FrontEnd(std::vector<std::string> args) {
  // The parser expects the program name in front, as in argv, and does not report it as a word.
  args.insert(args.begin(), "zuvconsole");
  // A colon after a letter means that the option needs an argument: r, c, w, m and 9 do, while h,
  // u and p are plain flags.
  TGetopt g(std::move(args), "r:c:w:m:9:hup");
  const std::pair<const char*, char> longs[] = {{"nopidfile", 'p'}, {"deli", 'r'},
                                                {"delimiter", 'r'}, {"u", 'u'},
                                                {"utf8", 'u'},      {"c", 'c'},
                                                {"config", 'c'},    {"width", 'w'},
                                                {"meter", 'm'},     {"audio-init-catch-std", '9'},
                                                {"help", 'h'}};
  // Only a name and a letter are given, so whether a long option needs an argument follows from
  // its letter: --config needs one because of c: and --help refuses one.
  for (const auto& l : longs) g.AddLongOpt(l.first, l.second);
  return g;
}

// What a single successful call of Next must leave in OptOpt and OptArg; arg is empty for a flag.
struct Step {
  char opt;
  std::string arg;
};

struct ParseCase {
  std::vector<std::string> args;
  std::vector<Step> steps;
  std::vector<std::string> non_options;
};

// GoogleTest finds this overload by argument type and uses it to describe a failing case. The
// brackets keep empty arguments visible.
void PrintTo(const ParseCase& c, std::ostream* os) {
  for (const std::string& a : c.args) *os << "[" << a << "]";
}

class GetoptParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(GetoptParse, ReturnsOptionsThenNonOptions) {
  const ParseCase& c = GetParam();
  TGetopt g = FrontEnd(c.args);
  for (const Step& s : c.steps) {
    // This has to be an ASSERT: after a false result the option fields would not belong to the
    // expected step.
    ASSERT_TRUE(g.Next());
    EXPECT_EQ(g.OptOpt, s.opt);
    EXPECT_EQ(g.OptArg, s.arg);
  }
  EXPECT_FALSE(g.Next());
  EXPECT_EQ(g.NonOptions, c.non_options);
  EXPECT_EQ(g.NonOptionCount(), static_cast<int32_t>(c.non_options.size()));
  // Once ended, the parser stays ended.
  EXPECT_FALSE(g.Next());
  EXPECT_EQ(g.NonOptions, c.non_options);
}

// Letters can be joined, as in -up, and the rest of a word can be the argument, as in -cfile.cfg.
// The word -- ends the options and is itself dropped, while a single dash is an ordinary word or a
// valid argument. An empty string after -r counts as its argument and is not skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetoptParse,
    ::testing::Values(ParseCase{{"-u", "-r", "x", "run"}, {{'u', ""}, {'r', "x"}}, {"run"}},
                      ParseCase{{}, {}, {}},
                      ParseCase{
                          {"run", "-u"}, {}, {"run", "-u"}},  // options after a word are words
                      ParseCase{{"-up", "status"}, {{'u', ""}, {'p', ""}}, {"status"}},
                      ParseCase{{"-cfile.cfg", "run"}, {{'c', "file.cfg"}}, {"run"}},
                      ParseCase{{"--config=a.cfg"}, {{'c', "a.cfg"}}, {}},
                      ParseCase{{"--config", "a.cfg", "debug"}, {{'c', "a.cfg"}}, {"debug"}},
                      ParseCase{{"--nopidfile", "--help", "x"}, {{'p', ""}, {'h', ""}}, {"x"}},
                      ParseCase{{"-u", "--", "-r", "x"}, {{'u', ""}}, {"-r", "x"}},
                      ParseCase{{"--"}, {}, {}}, ParseCase{{"-", "x"}, {}, {"-", "x"}},
                      // A one-character first argument is a word like any other.
                      ParseCase{{"x", "y"}, {}, {"x", "y"}},
                      ParseCase{{"-w", "-"}, {{'w', "-"}}, {}},
                      ParseCase{{"-r", "", "run"}, {{'r', ""}}, {"run"}}));

TEST(Getopt, LongOptionMappedOrNot) {
  // The third value of a long option matters when its letter is '\0': 0 takes no argument, 1
  // requires one and 2 makes it optional. config is listed with 0 but is mapped to c, and c: in
  // the short options lets it take a.cfg.
  TGetopt g({"prog", "--config=a.cfg", "--verbose", "--level=3", "--opt", "--opt=v", "w"},
            "c:", {{"config", 'c', 0}, {"verbose", '\0', 0}, {"level", '\0', 1}, {"opt", '\0', 2}});
  ASSERT_TRUE(g.Next());
  EXPECT_EQ(g.OptOpt, 'c');
  EXPECT_EQ(g.OptArg, "a.cfg");
  // IsLong is true just for long options without a letter. A mapped one is reported as its letter,
  // though LongOptName still holds the name that was typed.
  EXPECT_FALSE(g.IsLong);
  EXPECT_EQ(g.LongOptName, "config");

  ASSERT_TRUE(g.Next());
  EXPECT_EQ(g.OptOpt, '\0');
  EXPECT_TRUE(g.IsLong);
  EXPECT_EQ(g.LongOptName, "verbose");
  EXPECT_EQ(g.OptArg, "");

  ASSERT_TRUE(g.Next());
  EXPECT_TRUE(g.IsLong);
  EXPECT_EQ(g.LongOptName, "level");
  EXPECT_EQ(g.OptArg, "3");

  // Optional argument: absent (the next argument is an option), then given.
  ASSERT_TRUE(g.Next());
  EXPECT_EQ(g.LongOptName, "opt");
  EXPECT_EQ(g.OptArg, "");
  ASSERT_TRUE(g.Next());
  EXPECT_EQ(g.OptArg, "v");

  ASSERT_FALSE(g.Next());
  EXPECT_EQ(g.NonOptions, std::vector<std::string>{"w"});
}

TEST(Getopt, ShortOptionAfterOptionArgumentContinues) {
  TGetopt g = FrontEnd({"-r", "x", "-u"});
  ASSERT_TRUE(g.Next());
  EXPECT_EQ(g.OptArg, "x");
  ASSERT_TRUE(g.Next());
  EXPECT_EQ(g.OptOpt, 'u');
  // The x from the option before must not linger here, since a flag has no argument.
  EXPECT_EQ(g.OptArg, "");
  EXPECT_FALSE(g.Next());
  EXPECT_TRUE(g.NonOptions.empty());
}

// argument is the whole word from the command line, dashes and =value included; option is just the
// letter or the long name.
struct ErrorCase {
  std::vector<std::string> args;
  int good_steps;  // options returned before the error
  const char* message;
  const char* argument;
  const char* option;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  for (const std::string& a : c.args) *os << "[" << a << "]";
}

class GetoptError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(GetoptError, RaisesWithPosition) {
  const ErrorCase& c = GetParam();
  TGetopt g = FrontEnd(c.args);
  for (int i = 0; i < c.good_steps; ++i) ASSERT_TRUE(g.Next());
  try {
    g.Next();
    FAIL() << "no exception";
  } catch (const EGetoptException& e) {
    EXPECT_STREQ(e.what(), c.message);
    EXPECT_EQ(e.Argument(), c.argument);
    EXPECT_EQ(e.Option(), c.option);
    // After the throw the parser still stands at the place of the error, so the exception and
    // NextChar must agree.
    EXPECT_EQ(e.Position(), g.NextChar);
  }
}

// A following word that begins with a dash, such as -u or --, is not taken as an argument, so -c
// fails there. The colon is a marker in the option string and not an option itself. --help= is
// refused although nothing follows the equals sign, and long names are case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetoptError,
    ::testing::Values(
        ErrorCase{{"-ux"}, 1, "Invalid command line option encountered!", "-ux", "x"},
        ErrorCase{{"-:"}, 0, "Invalid command line option encountered!", "-:", ":"},
        ErrorCase{{"--help=1"}, 0, "This long parameter expects no arguments!", "--help=1", "help"},
        ErrorCase{{"--help="}, 0, "This long parameter expects no arguments!", "--help=", "help"},
        ErrorCase{{"-c"}, 0, "Required argument missing!", "-c", "c"},
        ErrorCase{{"-c", "-u"}, 0, "Required argument missing!", "-c", "c"},
        ErrorCase{{"-c", "--"}, 0, "Required argument missing!", "-c", "c"},
        ErrorCase{{"--config"}, 0, "Required argument missing!", "--config", "config"},
        ErrorCase{
            {"--bogus"}, 0, "Invalid long command line option encountered!", "--bogus", "bogus"},
        ErrorCase{
            {"--Help"}, 0, "Invalid long command line option encountered!", "--Help", "Help"}));

// Positions are 1-based and count the dash: in -upx the dash is 1, u is 2, p is 3 and the bad x is
// 4.
TEST(Getopt, ErrorPositionPointsAtTheBadLetter) {
  TGetopt g = FrontEnd({"-upx"});
  ASSERT_TRUE(g.Next());
  ASSERT_TRUE(g.Next());
  try {
    g.Next();
    FAIL();
  } catch (const EGetoptException& e) {
    EXPECT_EQ(e.Position(), 4);
    EXPECT_EQ(e.Option(), "x");
  }
}

// ArgStr strips spaces and control characters from both ends. An index out of range gives the same
// empty string as an empty word, so only NonOptionCount can tell the two apart.
TEST(Getopt, ArgStrTrimsAndIsEmptyPastTheEnd) {
  TGetopt g = FrontEnd({"-u", " \tset\x01", "key ", ""});
  ASSERT_TRUE(g.Next());
  ASSERT_FALSE(g.Next());
  ASSERT_EQ(g.NonOptionCount(), 3);
  EXPECT_EQ(g.ArgStr(0), "set");
  EXPECT_EQ(g.ArgStr(1), "key");
  EXPECT_EQ(g.ArgStr(2), "");
  EXPECT_EQ(g.ArgStr(3), "");
  EXPECT_EQ(g.ArgStr(-1), "");
}

TEST(Getopt, ArgcArgvConstructor) {
  const char* argv[] = {"prog", "-u", "run", nullptr};
  // The count of 3 leaves out the closing null pointer of argv.
  TGetopt g(3, argv, "u");
  ASSERT_TRUE(g.Next());
  EXPECT_EQ(g.OptOpt, 'u');
  ASSERT_FALSE(g.Next());
  EXPECT_EQ(g.ArgStr(0), "run");
}

// ---- SplitFields

std::vector<std::string> Split(const std::string& line, char delim, bool skip_empty, int max,
                               int32_t& count) {
  // The null pointer and the length -7 are values no result may have, so a slot that SplitFields
  // did not write fails the checks below.
  std::vector<TSplitField> fields(static_cast<size_t>(max), TSplitField{nullptr, -7});
  TSplitFieldsRequest r;
  r.Text = line.data();
  r.Length = static_cast<int32_t>(line.size());
  r.Fields = fields.data();
  r.MaxFields = max;
  r.Delimiter = delim;
  r.SkipEmpty = skip_empty;
  count = SplitFields(r);
  std::vector<std::string> out;
  if (count < 0) return out;
  // The loop runs to max and not to count, because the unused slots must be filled in as well.
  for (int i = 0; i < max; ++i) {
    const TSplitField& f = fields[static_cast<size_t>(i)];
    // Every field points into the line (unused ones at its end).
    EXPECT_GE(f.Ptr, line.data());
    EXPECT_LE(f.Ptr + f.Len, line.data() + line.size());
    if (i >= count) {
      EXPECT_EQ(f.Len, 0);
      EXPECT_EQ(f.Ptr, line.data() + line.size());
    } else {
      out.emplace_back(f.Ptr, static_cast<size_t>(f.Len));
    }
  }
  return out;
}

struct SplitCase {
  std::string line;
  bool skip_empty;
  int max;
  int32_t count;
  std::vector<std::string> fields;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << "[" << c.line << "]" << (c.skip_empty ? " skip" : "") << " max " << c.max;
}

class SplitFieldsCases : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitFieldsCases, Splits) {
  const SplitCase& c = GetParam();
  int32_t count = 0;
  const std::vector<std::string> got = Split(c.line, '|', c.skip_empty, c.max, count);
  EXPECT_EQ(count, c.count);
  EXPECT_EQ(got, c.fields);
}

// Empty text has no fields, but a single delimiter has two empty ones unless skip_empty drops
// them. When max is reached the rest of the line is ignored, not joined to the last field: a|b|c|d
// with room for 2 gives a and b. A tab is accepted as part of a field.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitFieldsCases,
    ::testing::Values(
        SplitCase{"a||b", false, 8, 3, {"a", "", "b"}}, SplitCase{"a||b", true, 8, 2, {"a", "b"}},
        SplitCase{"a|", false, 8, 2, {"a", ""}}, SplitCase{"a|", true, 8, 1, {"a"}},
        SplitCase{"|", false, 8, 2, {"", ""}}, SplitCase{"", false, 8, 0, {}},
        SplitCase{"a\tb|c d", false, 8, 2, {"a\tb", "c d"}},
        SplitCase{"a|b|c|d", false, 2, 2, {"a", "b"}}, SplitCase{"a|", false, 1, 1, {"a"}},
        // Bytes past the last field are not looked at.
        SplitCase{"a|b|\r", false, 2, 2, {"a", "b"}},
        SplitCase{"host|10022|net|file.wav", false, 8, 4, {"host", "10022", "net", "file.wav"}}));

// Control bytes other than the tab make the whole call fail with a negative code, even when the
// fields before them were good.
TEST(SplitFields, ControlBytesFail) {
  const std::string bad[] = {"a|b\r", std::string("a\0b", 3), "a\x08", "\x1f", "x|\n"};
  for (const std::string& line : bad) {
    int32_t count = 0;
    Split(line, '|', false, 8, count);
    EXPECT_EQ(count, -ENOENT) << line.size();
  }
}

// A missing field array or missing text counts as zero fields, not as an error.
TEST(SplitFields, NoRoomOrNoTextIsHarmless) {
  TSplitFieldsRequest r;
  r.Text = "a|b";
  r.Length = 3;
  EXPECT_EQ(SplitFields(r), 0);  // no field array
  TSplitField one;
  r.Fields = &one;
  r.MaxFields = 1;
  r.Text = nullptr;
  EXPECT_EQ(SplitFields(r), 0);
  EXPECT_EQ(one.Len, 0);
}

}  // namespace
