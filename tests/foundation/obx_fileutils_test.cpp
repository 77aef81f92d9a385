/*
 * Tests the file utilities from error texts through untyped, text and bounded files to copying,
 * moving, directory trees, unique names and the program's own path. The operations come in pairs:
 * one form returns an error code, 0 for success, and the other raises an exception with an exact
 * message. Tests that touch files work in a TempDir of their own. An observer passed into a call
 * records the steps in order, and its hook can throw or plant files in the middle of an operation.
 * Answers that depend on environment or working directory are taken from a child program.
 */
#include "foundation/files/obx_fileutils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Uses lstat, so a dangling link counts as present and a link is looked at itself, not what it
// points to.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Returns the permission bits together with the set-id and sticky bits, and for a link those of
// the link itself.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The mask can be read only by setting another one, so it is zero for a moment and then put back.
// No other thread should create files in between.
mode_t CurrentUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Resolves links, dots and trailing slashes so that two spellings of one place compare equal. A
// path that cannot be resolved comes back unchanged.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// Records every notification as one text; an optional hook runs first and
// may throw or plant files.
class RecordingObserver : public TFileObserver {
 public:
  // Each entry is the step, a blank and the path, such as "mkdir /x"; a rename holds both paths as
  // "old>new".
  std::vector<std::string> calls;
  std::function<void(const std::string& what, const std::string& name)> hook;

  void Opening(const std::string& n) override { Note("open", n); }
  void Closing(const std::string& n) override { Note("close", n); }
  void Renaming(const std::string& o, const std::string& n) override {
    Note("rename", o + ">" + n);
  }
  void CreatingDir(const std::string& n) override { Note("mkdir", n); }
  void RemovingDir(const std::string& n) override { Note("rmdir", n); }
  void Reading(const std::string& n, int64_t) override { Note("read", n); }
  void Writing(const std::string& n, int64_t) override { Note("write", n); }
  void SettingAttr(const std::string& n, uint32_t) override { Note("setattr", n); }
  void GettingAttr(const std::string& n) override { Note("getattr", n); }
  void Erasing(const std::string& n) override { Note("erase", n); }

  int Count(const std::string& what) const {
    // The blank after the step is part of the comparison, so a step whose name merely begins with
    // the same letters is not counted.
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
      return c.compare(0, what.size() + 1, what + " ") == 0;
    }));
  }

 private:
  void Note(const std::string& what, const std::string& name) {
    // The entry is stored before the hook runs, so a step that the hook stops by throwing is still
    // recorded and counted.
    calls.push_back(what + " " + name);
    if (hook) hook(what, name);
  }
};

// Has no base class, so no handler for file exceptions can catch it; a test that sees it knows the
// call let it through unchanged.
struct ObserverError {};

// ---- Messages

TEST(FileErrors, MessagesByteForByte) {
  struct Case {
    std::function<void()> raise;
    std::string message;
    bool open_error;
  };
  // The texts are compared byte for byte, including the capital E that creating and deleting have
  // and the other operations lack. Only the opening form is expected to raise the open-error type.
  const Case cases[] = {
      {[] { RaiseFileWriteError(13, "a b"); },
       "error [13] of writing file \"a b\": Permission denied", false},
      {[] { RaiseFileReadError(13, "a"); }, "error [13] of reading file \"a\": Permission denied",
       false},
      {[] { RaiseFileError(2, "a"); }, "error [2]: file \"a\": No such file or directory", false},
      {[] { RaiseFileOpenError(2, "a"); },
       "error [2] of opening file \"a\": No such file or directory", true},
      {[] { RaiseFileCreateError(2, "a"); },
       "Error [2] of creating file \"a\": No such file or directory", false},
      {[] { RaiseMkDirError(17, "d"); }, "error [17] of creating directory \"d\": File exists",
       false},
      {[] { RaiseFileSeekError(22, "a"); },
       "error [22] of seeking on the file \"a\": Invalid argument", false},
      {[] { RaiseFileOpenOrCreateError(21, "a"); },
       "error [21] of opening or creating file \"a\": Is a directory", false},
      {[] { RaiseFileDeleteError(2, "a"); },
       "Error [2] of deleting file \"a\": No such file or directory", false},
      {[] { RaiseFileGetAttrError(2, "a"); },
       "error [2] of getting attributes of file \"a\": No such file or directory", false},
      {[] { RaiseRenameError(18, "a", "b"); },
       "error [18] of renaming file/dir \"a\" to \"b\": Invalid cross-device link", false},
      {[] { RaiseMoveError(2, "a", "b"); },
       "error [2] of moving of file \"a\" into \"b\": No such file or directory", false},
      {[] { RaiseInvalidBufferSize(); }, "invalid buffer size", false},
      {[] { RaiseInvalidBufferAddress(); }, "invalid buffer address", false},
      // These two raise whatever code they are given.
      {[] { RaiseFileError(0, "a"); }, "error [0]: file \"a\": Success", false},
      {[] { RaiseFileReadError(0, "a"); }, "error [0] of reading file \"a\": Success", false},
  };
  // Handlers are tried from the top, so the open-error one stands first; behind a handler for a
  // base class it would never be reached.
  for (const Case& c : cases) {
    try {
      c.raise();
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const EFileExceptionOpenError& e) {
      EXPECT_TRUE(c.open_error) << e.what();
      EXPECT_EQ(e.Message(), c.message);
    } catch (const EFileException& e) {
      EXPECT_FALSE(c.open_error) << e.what();
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

TEST(FileErrors, ZeroCodeRaisesNothing) {
  // For these forms a zero code means success, so a caller can hand them a result without testing
  // it first.
  EXPECT_NO_THROW(RaiseFileWriteError(0, "a"));
  EXPECT_NO_THROW(RaiseFileOpenError(0, "a"));
  EXPECT_NO_THROW(RaiseFileCreateError(0, "a"));
  EXPECT_NO_THROW(RaiseMkDirError(0, "a"));
  EXPECT_NO_THROW(RaiseFileSeekError(0, "a"));
  EXPECT_NO_THROW(RaiseFileOpenOrCreateError(0, "a"));
  EXPECT_NO_THROW(RaiseFileDeleteError(0, "a"));
  EXPECT_NO_THROW(RaiseFileGetAttrError(0, "a"));
  EXPECT_NO_THROW(RaiseRenameError(0, "a", "b"));
  EXPECT_NO_THROW(RaiseMoveError(0, "a", "b"));
}

TEST(FileErrors, TextForms) {
  EXPECT_EQ(FileOpenErrorText(2, "x"),
            "error [2] of opening file \"x\": No such file or directory");
  EXPECT_EQ(MkDirErrorText(2, "x"),
            "error [2] of creating directory \"x\": No such file or directory");
  EXPECT_EQ(FileCreateErrorText(13, "x"), "Error [13] of creating file \"x\": Permission denied");
  EXPECT_EQ(FileDeleteErrorText(2, "x"),
            "Error [2] of deleting file \"x\": No such file or directory");
  EXPECT_EQ(SysErrorText(ENOENT), "No such file or directory");
  // Only checked for being non-empty, because the wording for an unknown code belongs to the C
  // library.
  EXPECT_FALSE(SysErrorText(-1).empty());
}

TEST(FileErrors, ResetTextFileRaiseEmptyName) {
  TTextFile f;
  try {
    ResetTextFileRaise(f, "");
    FAIL() << "no exception";
  } catch (const EFileExceptionOpenError& e) {
    EXPECT_STREQ(e.what(), "error [2] of opening file \"\": No such file or directory");
  }
}

// Every named code form returns 2 for an empty name and tells nobody.
TEST(FileErrors, EmptyNameGivesTwoWithoutTouchingAnything) {
  RecordingObserver obs;
  TUntypedFile uf;
  TTextFile tf;
  uint32_t attr = 0;
  std::string name;
  char buf[16];
  // Both file objects are new, so the form without a name argument finds an empty Name in uf. All
  // forms share one observer, which shows at the end that none of them announced a step.
  const std::function<int32_t()> forms[] = {
      [&] { return RewriteFileNamedCode(uf, "", &obs); },
      [&] { return RewriteFileCode(uf, &obs); },
      [&] { return ResetFileModeCode(uf, fmOpenRead, "", &obs); },
      [&] { return ResetTextFileNamedCode(tf, "", &obs); },
      [&] { return ResetTextFileBufCode(tf, "", buf, sizeof buf, &obs); },
      [&] { return RewriteTextFileNamedCode(tf, "", &obs); },
      [&] { return RewriteTextFileNamedBufCode(tf, "", buf, sizeof buf, &obs); },
      [&] { return AppendOrRewriteTextNamedCode(tf, "", &obs); },
      [&] { return EraseFileCode("", &obs); },
      [&] { return FileGetAttrCode("", attr, &obs); },
      [&] { return FileSetAttrCode("", 0, &obs); },
      [&] { return MkDirCode("", &obs); },
      [&] { return RenameOrCopyFileCode("", "x", &obs); },
      [&] { return CopyFileCode("", "x", buf, sizeof buf, &obs); },
      [&] { return RemoveTree("", &obs); },
      [&] { return RemoveDirContents("", &obs); },
      [&] { return MakeUniqueFileName("", "fi", name, &obs); },
  };
  for (size_t i = 0; i < sizeof forms / sizeof forms[0]; ++i) {
    // 2 is ENOENT, the code the system itself gives for an empty path.
    EXPECT_EQ(forms[i](), 2) << "form " << i;
  }
  EXPECT_TRUE(obs.calls.empty());
  // This one differs from the forms above: an empty name gives -1, which is no system error
  // number.
  EXPECT_EQ(ForceDirectoriesCode("", &obs), -1);
  EXPECT_FALSE(uf.IsOpen());
  EXPECT_FALSE(tf.IsOpen());
}

// ---- Untyped files

TEST(UntypedFile, RewriteWriteResetReadSeek) {
  TempDir dir;
  const std::string path = dir.File("data.bin");
  TUntypedFile f;
  ASSERT_EQ(RewriteFileNamedCode(f, path), 0);
  EXPECT_EQ(f.Name, path);
  ASSERT_EQ(BlockWriteCode(f, "0123456789", 10), 0);
  ASSERT_EQ(CloseFileCode(f), 0);
  // The first close gave the handle up, so a second one reports a bad descriptor instead of
  // closing a number that may by then belong to another file.
  EXPECT_EQ(CloseFileCode(f), EBADF);

  // Reopen read-write and patch the start, as a header is filled in later.
  ResetFileModeRaise(f, fmOpenReadWrite | fmShareDenyWrite, path);
  // Opening with this mode does not truncate: the four bytes replace "0123" and the rest of the
  // file stays.
  ASSERT_EQ(BlockWriteCode(f, "ABCD", 4), 0);
  ASSERT_EQ(SeekFileCode(f, 8), 0);
  char got[8];
  int32_t done = -1;
  // From position 8 of 10 only two bytes are left. A short read counts as success, so the caller
  // has to look at done and not at the size it asked for.
  ASSERT_EQ(BlockReadCode(f, got, 8, done), 0);
  EXPECT_EQ(std::string(got, static_cast<size_t>(done)), "89");
  ASSERT_EQ(CloseFileCode(f), 0);
  EXPECT_EQ(ReadFile(path), "ABCD456789");

  f.Name = path;
  // This form takes the path from f.Name, which is why the name is set on the object first.
  ASSERT_EQ(ResetFileCode(f), 0);
  EXPECT_EQ(BlockWriteCode(f, "x", 1), EBADF);  // opened for reading only
  EXPECT_EQ(CloseFileCode(f), 0);
}

TEST(UntypedFile, ResetMissingRaisesOpenError) {
  TempDir dir;
  TUntypedFile f;
  // The code form gives the plain error number, the raising form below turns the same failure into
  // the open-error type.
  EXPECT_EQ(ResetFileModeCode(f, fmOpenRead, dir.File("none")), ENOENT);
  EXPECT_THROW(ResetFileModeRaise(f, fmOpenRead, dir.File("none")), EFileExceptionOpenError);
  EXPECT_THROW(RewriteFileRaise(f, dir.File("no/such/dir")), EFileException);
}

// New files are private; a file truncated keeps its own mode.
TEST(UntypedFile, ModesOfNewAndTruncatedFiles) {
  TempDir dir;
  // The mask is taken off the mode of each new file: 0644 under a mask of 027 becomes 0640. The
  // expected values therefore have to follow the mask of the running process.
  const mode_t mask = CurrentUmask();
  TUntypedFile f;
  ASSERT_EQ(RewriteFileNamedCode(f, dir.File("new")), 0);
  CloseFileCode(f);
  EXPECT_EQ(ModeOf(dir.File("new")), 0600 & ~mask);

  ASSERT_EQ(RewriteFileNamedCode(f, dir.File("pid"), nullptr, 0644), 0);
  CloseFileCode(f);
  EXPECT_EQ(ModeOf(dir.File("pid")), 0644 & ~mask);

  WriteFile(dir.File("old"), "old content");
  ASSERT_EQ(::chmod(dir.File("old").c_str(), 0640), 0);
  ASSERT_EQ(RewriteFileNamedCode(f, dir.File("old")), 0);
  CloseFileCode(f);
  // No mask applies here, since chmod ignores it and truncating an existing file leaves its mode
  // alone.
  EXPECT_EQ(ModeOf(dir.File("old")), 0640u);
  EXPECT_EQ(ReadFile(dir.File("old")), "");
}

// ---- Text files

TEST(TextFile, WriteThroughSmallBufferKeepsEveryByte) {
  TempDir dir;
  // The pieces add up to 37 bytes. The small buffers overflow within and between pieces, while
  // 4096 holds everything until the close writes it out.
  for (int32_t bufsize : {1, 2, 3, 7, 4096}) {
    const std::string path = dir.File("t" + std::to_string(bufsize));
    // Declared before the file so that it is destroyed after it; the file's destructor may still
    // have to write out what the buffer holds.
    std::vector<char> buf(static_cast<size_t>(bufsize));
    TTextFile f;
    ASSERT_EQ(RewriteTextFileNamedBufCode(f, path, buf.data(), bufsize), 0);
    std::string expected;
    for (const std::string piece : {"a", "bc", "defghij", "", "klmnopqrstuvwxyz0123456789", "\n"}) {
      ASSERT_EQ(TextWriteBuf(f, piece.data(), static_cast<int32_t>(piece.size())), 0);
      expected += piece;
    }
    ASSERT_EQ(CloseTextFileCode(f), 0);
    EXPECT_EQ(ReadFile(path), expected) << "buffer " << bufsize;
  }
}

TEST(TextFile, WriteOnFileNotOpenForWritingIsEbadf) {
  TempDir dir;
  TTextFile f;
  // Never opened at all, as opposed to the second case below, which is open but only for reading;
  // both must give the same code.
  EXPECT_EQ(TextWriteBuf(f, "x", 1), EBADF);
  WriteFile(dir.File("in"), "line\n");
  ASSERT_EQ(ResetTextFileNamedCode(f, dir.File("in")), 0);
  EXPECT_EQ(TextWriteBuf(f, "x", 1), EBADF);
  try {
    TextWriteBufRaise(f, "x", 1);
    FAIL();
  } catch (const EFileException& e) {
    EXPECT_EQ(e.Message(),
              "error [9] of writing file \"" + dir.File("in") + "\": Bad file descriptor");
  }
  EXPECT_EQ(CloseTextFileCode(f), 0);
  EXPECT_EQ(CloseTextFileCode(f), EBADF);
}

TEST(TextFile, ReadLinesWithEveryLineEndAndBufferSize) {
  TempDir dir;
  const std::string path = dir.File("lines.txt");
  // Mixes the three line ends \r\n, \r and \n with empty lines, and leaves the last line without
  // an end; it must be returned all the same.
  WriteFile(path, "a\r\nb\rc\n\nd\r\n\r\nlast");
  const std::vector<std::string> expected = {"a", "b", "c", "", "d", "", "last"};
  // With 2 bytes the first \r\n is split into "a\r" and "\nb". The reader has to remember the \r
  // across the refill, or the \n would show up as an extra empty line.
  for (int32_t bufsize : {1, 2, 3, 5, 8192}) {
    std::vector<char> buf(static_cast<size_t>(bufsize));
    TTextFile f;
    ResetTextFileBufRaise(f, path, buf.data(), bufsize);
    std::vector<std::string> lines;
    std::string line;
    while (!TextEof(f)) {
      TextReadLnRaise(f, line);
      lines.push_back(line);
    }
    EXPECT_EQ(lines, expected) << "buffer " << bufsize;
    EXPECT_EQ(CloseTextFileCode(f), 0);
  }
}

TEST(TextFile, EmptyFileIsAtEofAndReadingClosedFileRaises) {
  TempDir dir;
  WriteFile(dir.File("empty"), "");
  TTextFile f;
  ResetTextFileRaise(f, dir.File("empty"));
  // The end is known before anything has been read, so a loop that tests it first never asks for a
  // line that is not there.
  EXPECT_TRUE(TextEof(f));
  CloseTextFileCode(f);
  std::string line;
  EXPECT_THROW(TextReadLnRaise(f, line), EFileException);
  // A closed file counts as being at its end, so a loop that runs until the end stops instead of
  // turning forever.
  EXPECT_TRUE(TextEof(f));
}

// A reader that works on the exposed buffer, as the fast line reader does.
TEST(TextFile, BufferAndRefillAreUsableFromOutside) {
  TempDir dir;
  WriteFile(dir.File("raw"), "hello world");
  char buf[4];
  TTextFile f;
  ASSERT_EQ(ResetTextFileBufCode(f, dir.File("raw"), buf, sizeof buf), 0);
  std::string all;
  for (;;) {
    // The unread bytes are those from BufPos up to BufEnd. When none are left the caller asks for
    // more, and a refill that succeeds with BufEnd at 0 means the end of the file.
    if (f.BufPos >= f.BufEnd) {
      ASSERT_EQ(f.Refill(), 0);
      if (f.BufEnd == 0) break;
    }
    all.append(f.Buffer + f.BufPos, static_cast<size_t>(f.BufEnd - f.BufPos));
    // Marks the bytes as used. Without this step the loop would never ask for a refill and would
    // append the same bytes again and again.
    f.BufPos = f.BufEnd;
  }
  EXPECT_EQ(all, "hello world");
}

TEST(TextFile, AppendAndAppendOrRewrite) {
  TempDir dir;
  const std::string path = dir.File("log");
  const mode_t mask = CurrentUmask();
  TTextFile f;
  f.Name = path;
  // Plain appending does not create a missing file; the append-or-rewrite form used next does.
  EXPECT_EQ(AppendTextFileCode(f), ENOENT);
  EXPECT_THROW(AppendTextFileRaise(f), EFileExceptionOpenError);

  ASSERT_EQ(AppendOrRewriteTextNamedCode(f, path), 0);  // created
  TextWriteBufRaise(f, "one\n", 4);
  ASSERT_EQ(CloseTextFileCode(f), 0);
  EXPECT_EQ(ModeOf(path), 0600 & ~mask);

  AppendOrRewriteTextRaise(f, path);  // appended
  TextWriteBufRaise(f, "two\n", 4);
  ASSERT_EQ(CloseTextFileCode(f), 0);
  // The object keeps its name after the close, so the file can be opened again without giving the
  // path.
  ASSERT_EQ(AppendTextFileCode(f), 0);
  TextWriteBufRaise(f, "three\n", 6);
  ASSERT_EQ(CloseTextFileCode(f), 0);
  EXPECT_EQ(ReadFile(path), "one\ntwo\nthree\n");

  try {
    AppendOrRewriteTextRaise(f, dir.File("missing/log"));
    FAIL();
  } catch (const EFileException& e) {
    // Since this form may either open or create, its message names both, unlike the messages of
    // the single operations.
    EXPECT_EQ(e.Message(), "error [2] of opening or creating file \"" + dir.File("missing/log") +
                               "\": No such file or directory");
  }
}

TEST(TextFile, RewriteRaiseFormsAndReopenFlushesThePrevious) {
  TempDir dir;
  TTextFile f;
  RewriteTextFileNamedRaise(f, dir.File("a"));
  TextWriteBufRaise(f, "first", 5);
  // Opening another file flushes and closes the first.
  f.Name = dir.File("b");
  RewriteTextFileRaise(f);
  TextWriteBufRaise(f, "second", 6);
  // Checked while f is still open on "b": the five bytes of "a" can only be there if opening "b"
  // wrote out the old buffer.
  EXPECT_EQ(ReadFile(dir.File("a")), "first");
  EXPECT_EQ(CloseTextFileCode(f), 0);
  EXPECT_EQ(ReadFile(dir.File("b")), "second");

  try {
    RewriteTextFileNamedRaise(f, dir.File("no/dir"));
    FAIL();
  } catch (const EFileExceptionOpenError&) {
    FAIL() << "creating is not an open error";
  } catch (const EFileException& e) {
    // 27 is the length of the expected beginning, including the blank before the quoted path.
    EXPECT_EQ(e.Message().substr(0, 27), "Error [2] of creating file ");
  }
  EXPECT_THROW(RewriteTextFileNamedBufRaise(f, dir.File("no/dir"), nullptr, 0), EFileException);
  char small[2];
  EXPECT_THROW(RewriteTextFileNamedBufRaise(f, dir.File("no/dir"), small, 2), EFileException);
  f.Name = dir.File("no/dir");
  // The form that takes its name from the object reports the same failure as an open error, while
  // the forms with a name argument above report a create error. Callers that catch by type depend
  // on this difference.
  EXPECT_THROW(RewriteTextFileRaise(f), EFileExceptionOpenError);
}

TEST(TextFile, DestructorFlushes) {
  TempDir dir;
  {
    // The scope ends without a call to close, so the destructor alone has to bring the four bytes
    // to disk.
    TTextFile f;
    RewriteTextFileNamedRaise(f, dir.File("d"));
    TextWriteBufRaise(f, "kept", 4);
  }
  EXPECT_EQ(ReadFile(dir.File("d")), "kept");
}

TEST(TextFile, EmptyAssignedNameIsTheConsoleAndStaysOpen) {
  TTextFile out;
  ASSERT_EQ(RewriteTextFileCode(out), 0);
  EXPECT_EQ(out.Handle, STDOUT_FILENO);
  // The flag tells the close that the handle is only borrowed. Closing descriptor 1 would let the
  // next file opened get that number and receive the program's standard output.
  EXPECT_FALSE(out.OwnsHandle);
  ASSERT_EQ(CloseTextFileCode(out), 0);
  // fcntl gives -1 here just when the descriptor is closed, so this is a plain test for being
  // open.
  EXPECT_NE(::fcntl(STDOUT_FILENO, F_GETFD), -1);  // still open

  TTextFile in;
  ASSERT_EQ(ResetTextFileCode(in), 0);
  EXPECT_EQ(in.Handle, STDIN_FILENO);
  ASSERT_EQ(CloseTextFileCode(in), 0);
  EXPECT_NE(::fcntl(STDIN_FILENO, F_GETFD), -1);
}

// Everything the bounded reader lets through, line by line.
std::vector<std::string> ReadBounded(TTextFile& f) {
  std::vector<std::string> lines;
  std::string line;
  while (!TextEof(f)) {
    TextReadLnRaise(f, line);
    lines.push_back(line);
  }
  return lines;
}

TEST(BoundedTextFile, OnlyRegularFilesUpToTheBound) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // 15 letters and the line end make exactly 16 bytes, the bound used below, which is still
  // allowed; the next file is one byte longer.
  WriteFile(dir.File("exact"), std::string(15, 'a') + "\n");
  WriteFile(dir.File("over"), std::string(16, 'a') + "\n");
  // An empty text marks the one case that must open. The others cover each reason for refusal: too
  // large, a pipe, an endless device, a directory and a missing file.
  const struct {
    std::string name;
    int32_t code;
    std::string text;
  } cases[] = {
      {dir.File("exact"), 0, ""},
      {dir.File("over"), EFBIG, "file \"" + dir.File("over") + "\" is larger than 16 bytes"},
      // Opened without blocking: no writer needed.
      {fifo, kNotRegularFileCode, "file \"" + fifo + "\" is not a regular file"},
      {"/dev/zero", kNotRegularFileCode, "file \"/dev/zero\" is not a regular file"},
      {dir.path(), EISDIR, "file \"" + dir.path() + "\" is a directory"},
      {dir.File("none"), ENOENT, FileOpenErrorText(ENOENT, dir.File("none"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[4];
    TTextFile f;
    EXPECT_EQ(ResetBoundedTextFileCode(f, c.name, buffer, sizeof buffer, 16), c.code);
    // A refused file must not stay open, so the object can be used again at once for the raising
    // form below.
    EXPECT_EQ(f.IsOpen(), c.code == 0);
    if (c.code == 0) {
      EXPECT_EQ(ReadBounded(f), std::vector<std::string>{std::string(15, 'a')});
      continue;
    }
    EXPECT_EQ(BoundedFileErrorText(c.code, c.name, 16), c.text);
    try {
      ResetBoundedTextFileRaise(f, c.name, buffer, sizeof buffer, 16);
      ADD_FAILURE() << "no exception";
    } catch (const EFileExceptionOpenError& e) {
      // The raising form must carry the same text that BoundedFileErrorText builds from the code,
      // so both ways of reporting agree.
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST(BoundedTextFile, AFileGrowingWhileReadStopsAtTheBound) {
  TempDir dir;
  const std::string name = dir.File("grows");
  WriteFile(name, "ab\n");
  char buffer[4];
  TTextFile f;
  ASSERT_EQ(ResetBoundedTextFileCode(f, name, buffer, sizeof buffer, 8), 0);
  // The size was 3 bytes when the file was opened, within the bound of 8; now it is 12. Checking
  // the size at opening is therefore not enough.
  WriteFile(name, "ab\ncd\nef\ngh\n");
  std::string line;
  TextReadLnRaise(f, line);
  EXPECT_EQ(line, "ab");
  TextReadLnRaise(f, line);
  EXPECT_EQ(line, "cd");
  // The first two lines take 6 bytes and the third would end at byte 9, past the bound. Reading
  // must raise here instead of reporting a normal end, which would hide the cut.
  EXPECT_THROW(
      {
        while (!TextEof(f)) TextReadLnRaise(f, line);
      },
      EFileException);
}

TEST(TextFile, AppendingToAFifoWithoutReaderFailsAtOnce) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TTextFile f;
  // A pipe opened for writing without blocking fails with ENXIO when nobody reads it. A blocking
  // open would hang here until a reader came.
  EXPECT_EQ(AppendOrRewriteTextNamedCode(f, fifo), ENXIO);
  EXPECT_FALSE(f.IsOpen());
  // A regular file opened the same way blocks as usual afterwards.
  ASSERT_EQ(AppendOrRewriteTextNamedCode(f, dir.File("log")), 0);
  EXPECT_EQ(::fcntl(f.Handle, F_GETFL) & O_NONBLOCK, 0);
}

TEST(TextFile, InvalidCallerBufferRaises) {
  TempDir dir;
  WriteFile(dir.File("x"), "x");
  TTextFile f;
  char b[1];
  // A wrong buffer is a mistake of the caller and not a state of the file, so even the form that
  // returns codes raises for it.
  EXPECT_THROW(ResetTextFileBufCode(f, dir.File("x"), b, 0), EFileException);
  EXPECT_THROW(ResetTextFileBufCode(f, dir.File("x"), nullptr, 4), EFileException);
  EXPECT_FALSE(f.IsOpen());
}

TEST(TextFile, ObserverToldOfOpeningAndClosing) {
  TempDir dir;
  RecordingObserver obs;
  TTextFile f;
  ASSERT_EQ(RewriteTextFileNamedCode(f, dir.File("o"), &obs), 0);
  ASSERT_EQ(CloseTextFileCode(f, &obs), 0);
  EXPECT_EQ(obs.calls,
            (std::vector<std::string>{"open " + dir.File("o"), "close " + dir.File("o")}));
}

// ---- Copying

class CopyFile : public ::testing::Test {
 protected:
  // Must stay the first member: src and dst are built from it, and members are initialised in the
  // order of their declaration.
  TempDir dir;
  std::string src = dir.File("src");
  std::string dst = dir.File("dst");
  // Only four bytes, so that even short test files need several rounds of reading and writing.
  char buf[4];
};

TEST_F(CopyFile, ShorterSourceLeavesNoOldTailAndKeepsDestinationMode) {
  WriteFile(dst, "a much longer old content");
  // 0640 differs from the mode a new file would get, so the check below can tell a kept file from
  // one created anew.
  ASSERT_EQ(::chmod(dst.c_str(), 0640), 0);
  WriteFile(src, "short");
  ASSERT_EQ(CopyFileCode(src, dst, buf, sizeof buf), 0);
  EXPECT_EQ(ReadFile(dst), "short");
  EXPECT_EQ(ModeOf(dst), 0640u);
}

TEST_F(CopyFile, NewDestinationIsPrivate) {
  WriteFile(src, "secret=1\n");
  // The source is readable by everyone, yet the copy must not take that over: a new destination
  // gets the private mode.
  ASSERT_EQ(::chmod(src.c_str(), 0644), 0);
  CopyFileRaise(src, dst);
  EXPECT_EQ(ReadFile(dst), "secret=1\n");
  EXPECT_EQ(ModeOf(dst), 0600 & ~CurrentUmask());
}

TEST_F(CopyFile, BufferCheckedBeforeAnythingIsTouched) {
  WriteFile(src, "x");
  try {
    CopyFileCode(src, dst, buf, 0);
    FAIL();
  } catch (const EFileException& e) {
    EXPECT_STREQ(e.what(), "invalid buffer size");
  }
  try {
    CopyFileCode(src, dst, nullptr, 4);
    FAIL();
  } catch (const EFileException& e) {
    EXPECT_STREQ(e.what(), "invalid buffer address");
  }
  // Both checks come before the destination is opened, so a bad buffer does not even leave an
  // empty file behind.
  EXPECT_FALSE(Exists(dst));
}

// A destination the call never opened is never removed.
TEST_F(CopyFile, FailedOpensLeaveTheDestinationAlone) {
  WriteFile(dst, "precious");
  // The source is opened first. When that fails, the destination has not been opened and its
  // content is still whole.
  EXPECT_EQ(CopyFileCode(dir.File("missing"), dst, buf, sizeof buf), ENOENT);
  EXPECT_EQ(ReadFile(dst), "precious");

  WriteFile(src, "data");
  ASSERT_EQ(::mkdir(dir.File("adir").c_str(), 0700), 0);
  // A directory cannot be opened for writing. The clean-up after a failed copy must not touch it,
  // since this call did not open it.
  EXPECT_EQ(CopyFileCode(src, dir.File("adir"), buf, sizeof buf), EISDIR);
  EXPECT_TRUE(Exists(dir.File("adir")));
  EXPECT_EQ(CopyFileCode(src, dir.File("none/dst"), buf, sizeof buf), ENOENT);
}

TEST_F(CopyFile, DestinationThatIsTheSourceFailsAndIsLeftAlone) {
  WriteFile(src, "keep me");
  ASSERT_EQ(::link(src.c_str(), dir.File("hard").c_str()), 0);
  ASSERT_EQ(::symlink(src.c_str(), dir.File("soft").c_str()), 0);
  // Four ways to name the same file: its own path, a hard link, a symbolic link and a path with a
  // dot in it. Comparing the texts would miss three of them, and truncating the destination would
  // then empty the source.
  for (const std::string& d : {src, dir.File("hard"), dir.File("soft"), dir.path() + "/./src"}) {
    EXPECT_EQ(CopyFileCode(src, d, buf, sizeof buf), EINVAL) << d;
    EXPECT_EQ(ReadFile(src), "keep me");
  }
  EXPECT_TRUE(Exists(dir.File("soft")));
}

TEST_F(CopyFile, ReadFailureRemovesThePartialDestination) {
  // Reading this process's memory at offset 0 fails with EIO after the
  // open succeeded.
  WriteFile(dst, "old");
  EXPECT_EQ(CopyFileCode("/proc/self/mem", dst, buf, sizeof buf), EIO);
  // The old content is lost once the destination has been opened for the copy. No file at all is
  // preferred to one that looks complete but is not.
  EXPECT_FALSE(Exists(dst));
}

TEST_F(CopyFile, DirectoryAsSourceFailsBeforeTheDestinationIsTouched) {
  ASSERT_EQ(::mkdir(src.c_str(), 0700), 0);
  WriteFile(dst, "old");
  // Linux lets a directory be opened for reading and fails only at the first read. The kind of the
  // source has to be known before the destination is truncated.
  EXPECT_EQ(CopyFileCode(src, dst, buf, sizeof buf), EISDIR);
  EXPECT_EQ(ReadFile(dst), "old");
}

TEST_F(CopyFile, ObserverThrowingOnThirdWriteLeavesNoDestination) {
  WriteFile(src, "0123456789abcdefghij");
  RecordingObserver obs;
  int writes = 0;
  // Only writes are counted, as the right side of && runs just for them. 20 bytes in blocks of 4
  // take five writes, so the third falls in the middle of the copy.
  obs.hook = [&](const std::string& what, const std::string&) {
    if (what == "write" && ++writes == 3) throw ObserverError();
  };
  EXPECT_THROW(CopyFileCode(src, dst, buf, sizeof buf, &obs), ObserverError);
  EXPECT_FALSE(Exists(dst));
  // The count starts again so that the raising form is stopped at its third write too.
  writes = 0;
  EXPECT_THROW(CopyFileBufRaise(src, dst, buf, sizeof buf, &obs), ObserverError);
  EXPECT_FALSE(Exists(dst));
  EXPECT_EQ(ReadFile(src), "0123456789abcdefghij");
}

TEST_F(CopyFile, ObserverSeesEveryStepInOrder) {
  WriteFile(src, "0123456");  // two reads with data, one at the end
  RecordingObserver obs;
  ASSERT_EQ(CopyFileCode(src, dst, buf, sizeof buf, &obs), 0);
  // Blocks of 4 and 3 bytes are each read and then written; the last read finds nothing and has no
  // write after it. The source is closed before the destination.
  const std::vector<std::string> expected = {"open " + src,  "open " + dst,  "read " + src,
                                             "write " + dst, "read " + src,  "write " + dst,
                                             "read " + src,  "close " + src, "close " + dst};
  EXPECT_EQ(obs.calls, expected);
}

TEST_F(CopyFile, RaisingFormNamesTheFailedStep) {
  WriteFile(src, "x");
  struct Case {
    std::string from, to, message;
  };
  ASSERT_EQ(::mkdir(dir.File("d").c_str(), 0700), 0);
  // The message follows the step that failed, not just the code. A directory as source counts as a
  // read error although opening it is possible, and copying a file onto itself counts as a failure
  // to create.
  const Case cases[] = {
      {dir.File("none"), dst,
       "error [2] of opening file \"" + dir.File("none") + "\": No such file or directory"},
      {src, dir.File("no/dst"),
       "Error [2] of creating file \"" + dir.File("no/dst") + "\": No such file or directory"},
      {dir.File("d"), dst, "error [21] of reading file \"" + dir.File("d") + "\": Is a directory"},
      {src, src, "Error [22] of creating file \"" + src + "\": Invalid argument"},
  };
  for (const Case& c : cases) {
    try {
      CopyFileBufRaise(c.from, c.to, buf, sizeof buf);
      ADD_FAILURE() << c.message;
    } catch (const EFileException& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

// A device as destination: the write fails, and the node is not unlinked
// (only a regular file is removed after a failed copy).
TEST_F(CopyFile, WriteErrorOnDeviceKeepsTheNode) {
  const std::string full = dir.File("full");
  // Character device 1,7 is the Linux device on which writes fail with "no space left". Making a
  // node needs privileges, so the test is skipped where they are missing.
  if (::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
    GTEST_SKIP() << "cannot make a device node here";
  }
  WriteFile(src, "some bytes");
  try {
    CopyFileBufRaise(src, full, buf, sizeof buf);
    FAIL();
  } catch (const EFileException& e) {
    EXPECT_EQ(e.Message(), "error [28] of writing file \"" + full + "\": No space left on device");
  }
  EXPECT_TRUE(Exists(full));
}

// ---- Rename or copy

TEST(RenameOrCopy, RenameOnOneFileSystem) {
  TempDir dir;
  WriteFile(dir.File("a"), "content");
  RecordingObserver obs;
  ASSERT_EQ(RenameOrCopyFileCode(dir.File("a"), dir.File("b"), &obs), 0);
  EXPECT_FALSE(Exists(dir.File("a")));
  EXPECT_EQ(ReadFile(dir.File("b")), "content");
  // One rename and nothing else: neither a copy nor an erase was announced, so the file itself was
  // moved.
  EXPECT_EQ(obs.calls, std::vector<std::string>{"rename " + dir.File("a") + ">" + dir.File("b")});
}

// Only another file system justifies copying; other errors come back as
// they are and nothing is copied or erased.
TEST(RenameOrCopy, OtherRenameErrorsAreReturnedUntouched) {
  TempDir dir;
  WriteFile(dir.File("a"), "content");
  ASSERT_EQ(::mkdir(dir.File("d").c_str(), 0700), 0);
  WriteFile(dir.File("d/inside"), "x");
  // A file cannot be renamed onto a directory. The error must end the call, since falling back to
  // copy and erase could lose the source.
  EXPECT_EQ(RenameOrCopyFileCode(dir.File("a"), dir.File("d"), nullptr), EISDIR);
  EXPECT_EQ(ReadFile(dir.File("a")), "content");
  EXPECT_EQ(ReadFile(dir.File("d/inside")), "x");

  EXPECT_EQ(RenameOrCopyFileCode(dir.File("missing"), dir.File("c")), ENOENT);
  EXPECT_FALSE(Exists(dir.File("c")));
  try {
    RenameOrCopyFileRaise(dir.File("missing"), dir.File("c"));
    FAIL();
  } catch (const EFileException& e) {
    EXPECT_EQ(e.Message(), "error [2] of moving of file \"" + dir.File("missing") + "\" into \"" +
                               dir.File("c") + "\": No such file or directory");
  }
  EXPECT_THROW(RenameFileRaise(dir.File("missing"), dir.File("c")), EFileException);
  RenameFileRaise(dir.File("a"), dir.File("e"));
  EXPECT_EQ(ReadFile(dir.File("e")), "content");
}

TEST(RenameOrCopy, AcrossFileSystemsCopiesWithModeAndErasesSource) {
  TempDir dir;
  struct stat shm, tmp;
  // Two different device numbers show that a rename between the places cannot work. On a single
  // file system the copying branch would not be reached, so the test is skipped.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // The process number in the name keeps test runs that overlap from using the same file.
  const std::string src = "/dev/shm/zuv_rename_" + std::to_string(::getpid());
  // The distinct last three bytes show a copy that lost its tail, as long runs of one letter would
  // not.
  WriteFile(src, std::string(300000, 'z') + "end");
  ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
  const std::string dst = dir.File("moved");
  RecordingObserver obs;
  const int32_t r = RenameOrCopyFileCode(src, dst, &obs);
  // This file lies outside the TempDir, so it is removed by hand when the move failed, before the
  // ASSERT below leaves the test.
  if (r != 0) ::unlink(src.c_str());
  ASSERT_EQ(r, 0);
  EXPECT_FALSE(Exists(src));
  EXPECT_EQ(ReadFile(dst), std::string(300000, 'z') + "end");
  // Unlike a plain copy, which makes a private file, a move has to keep the mode of the source.
  EXPECT_EQ(ModeOf(dst), 0640u);
  EXPECT_EQ(obs.Count("rename"), 1);
  EXPECT_EQ(obs.Count("erase"), 1);
}

// ---- Directories

TEST(Directories, MkDirAndForceDirectories) {
  TempDir dir;
  RecordingObserver obs;
  EXPECT_EQ(MkDirCode(dir.File("one//"), &obs), 0);
  // The trailing slashes are gone before the observer is told, so it sees the same path however
  // the caller wrote it.
  EXPECT_EQ(obs.calls, std::vector<std::string>{"mkdir " + dir.File("one")});
  EXPECT_EQ(MkDirCode(dir.File("one")), EEXIST);
  EXPECT_THROW(MkDirRaise(dir.File("one")), EFileException);

  obs.calls.clear();
  ASSERT_EQ(ForceDirectoriesCode(dir.File("one/a/b/"), &obs), 0);
  // "one" exists already and is not announced; the missing levels follow from the outside in, as
  // each needs its parent.
  EXPECT_EQ(obs.calls, (std::vector<std::string>{"mkdir " + dir.File("one/a"),
                                                 "mkdir " + dir.File("one/a/b")}));
  // A path that is already there is a success here, while MkDirCode above answers EEXIST.
  EXPECT_EQ(ForceDirectoriesCode(dir.File("one/a/b")), 0);

  WriteFile(dir.File("file"), "x");
  // A regular file stands where a directory is needed, which gives ENOTDIR; the file is not
  // replaced.
  EXPECT_EQ(ForceDirectoriesCode(dir.File("file/sub")), ENOTDIR);
  try {
    ForceDirectoriesRaise(dir.File("file/sub"));
    FAIL();
  } catch (const EFileException& e) {
    EXPECT_EQ(e.Message(),
              "error [20] of creating directory \"" + dir.File("file/sub") + "\": Not a directory");
  }
  EXPECT_EQ(ForceDirectoriesCode(""), -1);
}

TEST(Directories, AttributesTable) {
  TempDir dir;
  WriteFile(dir.File("rw"), "x");
  ASSERT_EQ(::chmod(dir.File("rw").c_str(), 0644), 0);
  WriteFile(dir.File("ro"), "x");
  ASSERT_EQ(::chmod(dir.File("ro").c_str(), 0444), 0);
  WriteFile(dir.File(".hid"), "x");
  ASSERT_EQ(::chmod(dir.File(".hid").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.File(".cache").c_str(), 0755), 0);
  struct Case {
    std::string name;
    uint32_t attr;
  };
  // The attributes are worked out from the file itself. A regular file has the archive bit and a
  // directory does not, a leading dot means hidden, and a mode without write permission, here
  // 0444, means read-only. A trailing slash makes no difference.
  const Case cases[] = {
      {"rw", faArchive},    {"ro", faArchive | faReadOnly}, {".hid", faArchive | faHidden},
      {"sub", faDirectory}, {"sub/", faDirectory},          {".cache", faDirectory | faHidden}};
  for (const Case& c : cases) {
    // Starts with many bits set, so a call that only added bits to the old value would be noticed.
    uint32_t attr = 0xFFFF;
    ASSERT_EQ(FileGetAttrCode(dir.File(c.name), attr), 0) << c.name;
    EXPECT_EQ(attr, c.attr) << c.name;
  }
  EXPECT_TRUE(AttrIsDir(FileGetAttrRaise(dir.File("sub"))));
  EXPECT_TRUE(AttrIsFile(FileGetAttrRaise(dir.File("rw"))));
  uint32_t attr;
  EXPECT_EQ(FileGetAttrCode(dir.File("none"), attr), ENOENT);
  EXPECT_THROW(FileGetAttrRaise(dir.File("none")), EFileException);

  // Read-only takes away write permission, 0644 to 0444. Clearing it below gives write permission
  // back to the owner alone, 0444 to 0644.
  ASSERT_EQ(FileSetAttrCode(dir.File("rw"), faArchive | faReadOnly), 0);
  EXPECT_EQ(ModeOf(dir.File("rw")), 0444u);
  ASSERT_EQ(FileSetAttrCode(dir.File("ro"), faArchive), 0);
  EXPECT_EQ(ModeOf(dir.File("ro")), 0644u);
}

TEST(Directories, ListDirFilesByMaskAndAttributes) {
  TempDir dir;
  for (const char* f : {"b.wav", "a.txt", ".h.txt", "c.TXT"}) WriteFile(dir.File(f), "x");
  ASSERT_EQ(::mkdir(dir.File("d.txt").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("a.txt", dir.File("l.txt").c_str()), 0);
  struct Case {
    std::string mask;
    uint32_t attributes;
    std::vector<std::string> names;
  };
  // Dot files are left out when the attributes are 0 and come in with faHidden. The mask is
  // case-sensitive, so "*.txt" passes over c.TXT. A link to a file is listed like a file, and the
  // names come sorted by their bytes.
  const Case cases[] = {
      {"*", 0, {"a.txt", "b.wav", "c.TXT", "l.txt"}},
      {"*", faHidden, {".h.txt", "a.txt", "b.wav", "c.TXT", "l.txt"}},
      {"*.txt", 55, {".h.txt", "a.txt", "l.txt"}},  // directories never listed
      {"*.txt", 23, {".h.txt", "a.txt", "l.txt"}},
      {"?.wav", 0, {"b.wav"}},
      {"*.none", 55, {}},
  };
  for (const Case& c : cases) {
    // The entry put in beforehand must stay in front: the call appends to the list and does not
    // clear it.
    std::vector<std::string> list = {"kept"};
    ASSERT_EQ(ListDirFiles(dir.path(), c.mask, c.attributes, list), 0);
    std::vector<std::string> expected = {"kept"};
    // The results are paths including the directory, not bare names.
    for (const std::string& n : c.names) expected.push_back(dir.File(n));
    EXPECT_EQ(list, expected) << c.mask << " " << c.attributes;
  }
  std::vector<std::string> list;
  EXPECT_EQ(ListDirFiles(dir.File("none"), "*", 55, list), ENOENT);
  EXPECT_TRUE(list.empty());
}

// ---- Removing trees

class RemoveTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // outside/ holds what links point at; it must survive every removal.
    ASSERT_EQ(::mkdir(dir.File("outside").c_str(), 0700), 0);
    WriteFile(dir.File("outside/keep.txt"), "keep");
    ASSERT_EQ(ForceDirectoriesCode(dir.File("tree/a/b")), 0);
    WriteFile(dir.File("tree/top.txt"), "1");
    WriteFile(dir.File("tree/.hidden"), "2");
    WriteFile(dir.File("tree/a/b/deep.txt"), "3");
    // A walk that followed this link would delete keep.txt in outside. The next two links point to
    // a file and to nothing.
    ASSERT_EQ(::symlink(dir.File("outside").c_str(), dir.File("tree/a/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink(dir.File("outside/keep.txt").c_str(), dir.File("tree/filelink").c_str()),
              0);
    // The target does not exist, so asking for the state of the target would fail; the link itself
    // has to be examined to be removed.
    ASSERT_EQ(::symlink("nowhere", dir.File("tree/dangling").c_str()), 0);
  }
  void ExpectOutsideIntact() { EXPECT_EQ(ReadFile(dir.File("outside/keep.txt")), "keep"); }
  TempDir dir;
};

TEST_F(RemoveTreeTest, RemovesEverythingButNeverFollowsLinks) {
  RecordingObserver obs;
  EXPECT_EQ(RemoveTree(dir.File("tree") + "//", &obs), 0);
  EXPECT_FALSE(Exists(dir.File("tree")));
  ExpectOutsideIntact();
  EXPECT_EQ(obs.Count("erase"), 6);  // 3 files and 3 links
  EXPECT_EQ(obs.Count("rmdir"), 3);  // b, a, tree
  // The starting directory comes last, since a directory can be removed only after everything in
  // it is gone.
  EXPECT_EQ(obs.calls.back(), "rmdir " + dir.File("tree"));
}

TEST_F(RemoveTreeTest, LinkAsStartingPathIsOnlyUnlinked) {
  ASSERT_EQ(::symlink(dir.File("tree").c_str(), dir.File("treelink").c_str()), 0);
  // A link is not a directory to be emptied: the call succeeds and leaves both the link and its
  // target as they are.
  EXPECT_EQ(RemoveDirContents(dir.File("treelink")), 0);
  EXPECT_TRUE(Exists(dir.File("tree/top.txt")));
  // With the slash at the end the system would resolve the link and reach the real tree. The slash
  // must be cut off first so that the link itself is removed.
  EXPECT_EQ(RemoveTree(dir.File("treelink/")), 0);
  EXPECT_FALSE(Exists(dir.File("treelink")));
  EXPECT_TRUE(Exists(dir.File("tree/a/b/deep.txt")));
}

TEST_F(RemoveTreeTest, ContentsOnlyAndErrors) {
  EXPECT_EQ(RemoveDirContents(dir.File("tree")), 0);
  EXPECT_TRUE(Exists(dir.File("tree")));
  EXPECT_FALSE(Exists(dir.File("tree/a")));
  ExpectOutsideIntact();
  // A missing directory has no contents to remove, which is a success; removing the tree itself
  // reports ENOENT instead.
  EXPECT_EQ(RemoveDirContents(dir.File("none")), 0);
  EXPECT_EQ(RemoveTree(dir.File("none")), ENOENT);
  EXPECT_EQ(RemoveTree(dir.File("outside/keep.txt")), ENOTDIR);
  ExpectOutsideIntact();
}

TEST_F(RemoveTreeTest, ObserverExceptionLeavesTheWalk) {
  RecordingObserver obs;
  obs.hook = [](const std::string& what, const std::string&) {
    // The notice comes before the removal, so throwing here stops the directory from being
    // deleted.
    if (what == "rmdir") throw ObserverError();
  };
  EXPECT_THROW(RemoveTree(dir.File("tree"), &obs), ObserverError);
  EXPECT_TRUE(Exists(dir.File("tree/a/b")));  // the first directory removal was stopped
  ExpectOutsideIntact();
}

// The root is refused before anything is looked at. The observer throws on
// any removal, so even a broken guard could not remove a thing.
TEST(RemoveTreeRoot, SlashesOnlyAreRefused) {
  RecordingObserver obs;
  obs.hook = [](const std::string&, const std::string&) { throw ObserverError(); };
  EXPECT_EQ(RemoveTree("///", &obs), EINVAL);
  EXPECT_EQ(RemoveDirContents("/", &obs), EINVAL);
  EXPECT_TRUE(obs.calls.empty());
}

// ---- Copying trees

TEST(CopyDirTree, CopiesFilesModesDirectoriesAndLinksAsLinks) {
  TempDir dir;
  const std::string src = dir.File("src");
  ASSERT_EQ(ForceDirectoriesCode(src + "/M/sub"), 0);
  ASSERT_EQ(::mkdir(dir.File("outside").c_str(), 0700), 0);
  WriteFile(dir.File("outside/big"), std::string(1000, 'o'));
  WriteFile(src + "/M/cfg", "password=x");
  // The modes set here differ from the private ones that new files and directories get, so the
  // checks below can tell that they were carried over.
  ASSERT_EQ(::chmod((src + "/M/cfg").c_str(), 0640), 0);
  WriteFile(src + "/M/sub/.h", "hidden");
  WriteFile(src + "/ro", "read only");
  ASSERT_EQ(::chmod((src + "/ro").c_str(), 0444), 0);
  ASSERT_EQ(::chmod((src + "/M/sub").c_str(), 0750), 0);
  ASSERT_EQ(::symlink(dir.File("outside").c_str(), (src + "/outlink").c_str()), 0);

  RecordingObserver obs;
  ASSERT_EQ(CopyDirTreeCode(src, dir.File("dst"), &obs), 0);
  const std::string dst = dir.File("dst");
  EXPECT_EQ(ReadFile(dst + "/M/cfg"), "password=x");
  EXPECT_EQ(ModeOf(dst + "/M/cfg"), 0640u);
  EXPECT_EQ(ReadFile(dst + "/M/sub/.h"), "hidden");
  EXPECT_EQ(ReadFile(dst + "/ro"), "read only");
  EXPECT_EQ(ModeOf(dst + "/ro"), 0444u);
  EXPECT_EQ(ModeOf(dst + "/M/sub"), 0750u);
  char target[PATH_MAX];
  // readlink does not end its text with a zero byte, so the string is built from the returned
  // length.
  const ssize_t n = ::readlink((dst + "/outlink").c_str(), target, sizeof target);
  ASSERT_GT(n, 0);
  // The copied link holds the same target text; had the link been followed, the 1000 bytes in
  // outside would have been copied instead.
  EXPECT_EQ(std::string(target, static_cast<size_t>(n)), dir.File("outside"));
  // Once for each of the three regular files, M/cfg, M/sub/.h and ro; the link and the directories
  // are not announced this way.
  EXPECT_EQ(obs.Count("getattr"), 3);
  EXPECT_EQ(obs.Count("setattr"), 3);
  EXPECT_EQ(obs.Count("mkdir"), 3);  // dst, dst/M, dst/M/sub

  // Into an existing destination the contents are copied over.
  WriteFile(src + "/ro2", "new");
  // The first copy left this file read-only, and opening it for writing again would fail for an
  // ordinary user.
  ASSERT_EQ(::chmod((dst + "/ro").c_str(), 0644), 0);
  EXPECT_EQ(CopyDirTreeCode(src, dst), 0);
  EXPECT_EQ(ReadFile(dst + "/ro2"), "new");
}

TEST(CopyDirTree, ErrorsEndTheWalk) {
  TempDir dir;
  EXPECT_EQ(CopyDirTreeCode(dir.File("none"), dir.File("dst")), ENOENT);
  WriteFile(dir.File("file"), "x");
  EXPECT_EQ(CopyDirTreeCode(dir.File("file"), dir.File("dst")), ENOTDIR);
  ASSERT_EQ(::mkdir(dir.File("src").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(dir.File("src/fifo").c_str(), 0600), 0);
  // A pipe is neither file, directory nor link. It is refused, since reading it would wait for a
  // writer that never comes.
  EXPECT_EQ(CopyDirTreeCode(dir.File("src"), dir.File("dst")), ENOTSUP);
  std::vector<char> buffer;
  EXPECT_EQ(CopyDirContentsCode(dir.File("src"), dir.File("nodst"), buffer, 64), ENOTSUP);
}

// ---- Paths

TEST(Paths, TrailingSlashes) {
  struct Case {
    std::string in, included, excluded;
  };
  // Adding puts in one slash only when the text does not end with one, so "a/b//" stays as it is.
  // Removing cuts off all of them, so the root turns into an empty text and can no longer be told
  // from no path.
  const Case cases[] = {{"", "/", ""},
                        {"/", "/", ""},
                        {"///", "///", ""},
                        {"a", "a/", "a"},
                        {"a/b//", "a/b//", "a/b"},
                        {"/x", "/x/", "/x"}};
  for (const Case& c : cases) {
    EXPECT_EQ(IncludeTrailingSlash(c.in), c.included) << c.in;
    EXPECT_EQ(ExcludeTrailingSlashes(c.in), c.excluded) << c.in;
    // The samples are plain ASCII, so widening each byte gives the correct UTF-16 text.
    const std::u16string u(c.in.begin(), c.in.end());
    EXPECT_EQ(IncludeTrailingSlashU(u), std::u16string(c.included.begin(), c.included.end()));
    EXPECT_EQ(ExcludeTrailingSlashesU(u), std::u16string(c.excluded.begin(), c.excluded.end()));
  }
}

TEST(Paths, DirectoryOfPath) {
  // The text is cut at the last slash without removing trailing ones first, so "x/" gives "x". A
  // name without a slash gives the current directory, and the root stays the root.
  const std::pair<const char*, const char*> cases[] = {
      {"a", "."}, {"/a", "/"}, {"/", "/"}, {"a/b", "a"}, {"/x/y/z", "/x/y"}, {"x/", "x"}};
  for (const auto& c : cases) EXPECT_EQ(DirectoryOfPath(c.first), c.second) << c.first;
}

TEST(Paths, KindsAndDots) {
  EXPECT_EQ(AbsolutePathKind(u"/etc"), 2);
  EXPECT_EQ(AbsolutePathKind(u"etc"), 0);
  EXPECT_EQ(AbsolutePathKind(u""), 0);
  EXPECT_TRUE(IsDotDir("."));
  EXPECT_TRUE(IsDotDir(".."));
  EXPECT_FALSE(IsDotDir("..."));
  EXPECT_FALSE(IsDotDir(".x"));
  EXPECT_FALSE(IsDotDir(""));
}

TEST(Paths, PathIsClean) {
  // A path fails when one whole part between slashes is "." or "..". Dots within a longer name, as
  // in "..b" or "...", are ordinary, and empty parts as in "a//b" pass.
  for (const char* bad :
       {".", "..", "../x", "./x", "a/..", "a/./b", "a/../b", "/tmp/../var", "/a/.", "x/../"}) {
    EXPECT_FALSE(PathIsClean(bad)) << bad;
  }
  for (const char* good : {"a/b", "/a/b", "a/.hidden", "a/..b", "a/b..", "...", "/", "", "a//b"}) {
    EXPECT_TRUE(PathIsClean(good)) << good;
  }
}

TEST(Paths, ProgramDirOfTheTestProgram) {
  const std::string dir = GetProgramDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  // Both sides are resolved first, as the two may reach the same directory through different
  // links.
  EXPECT_EQ(RealPath(dir), RealPath(testsupport::TestBinDir()));
  EXPECT_EQ(GetProgramDirNoSlash() + "/", dir);
  EXPECT_EQ(GetProgramPath().substr(0, dir.size()), dir);
}

// ---- Unique file names

// CRC-32 (reflected 0xEDB88320) continued from a previous value, written
// from its definition as an independent reference.
uint32_t RefCrc32(uint32_t previous, const void* data, size_t n) {
  // The register is inverted on entry and again on return. The entry inversion undoes the one at
  // the end of the previous call, which is what makes a result usable as the next start.
  uint32_t crc = ~previous;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // Does one bit without a branch: 0 - 1 wraps to all ones and lets the polynomial through when
    // the low bit is set, while 0 - 0 masks it out.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

TEST(UniqueName, TextFollowsTheCrcSteps) {
  const TDateTime t = 45000.123456;  // a fixed moment
  const uint32_t first = 0x01020304, second = 77;
  const std::string t1 = "/tmp/dir", t2 = "12345677";
  // The low half hashes the eight bytes of the time, then the first number, then the first text.
  // The high half below starts from another seed and uses the second number and text, so both
  // halves depend on the time.
  uint32_t low = RefCrc32(0, &t, 8);
  const uint8_t a[4] = {0x04, 0x03, 0x02, 0x01};  // little-endian first number
  low = RefCrc32(low, a, 4);
  low = RefCrc32(low, t1.data(), t1.size());
  uint32_t high = RefCrc32(0xFFFFFFFFu, &t, 8);
  const uint8_t b[4] = {77, 0, 0, 0};
  high = RefCrc32(high, b, 4);
  high = RefCrc32(high, t2.data(), t2.size());
  // The top bit is cleared, so the 64-bit value would also be non-negative as a signed number.
  uint64_t v = ((static_cast<uint64_t>(high) << 32) | low) & 0x7FFFFFFFFFFFFFFFull;
  std::string expected;
  // Takes ten base-36 digits, the lowest first; a remainder of 10 becomes 'A' and 35 becomes 'Z'.
  // Ten digits cover 36^10, about 3.7e15, so what remains of the larger value is dropped.
  for (int i = 0; i < 10; ++i) {
    const int d = static_cast<int>(v % 36);
    v /= 36;
    expected += static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
  }
  EXPECT_EQ(UniqueNameTextAt(t, first, second, t1, t2), expected);
  EXPECT_NE(UniqueNameTextAt(t, first + 1, second, t1, t2), expected);

  const std::string now = UniqueNameText(1, 2, "x", "y");
  ASSERT_EQ(now.size(), 10u);
  for (char c : now) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) << now;
}

TEST(UniqueName, MakeUniqueFileNameCreatesAPrivateEmptyFile) {
  TempDir dir;
  std::string a, b;
  ASSERT_EQ(MakeUniqueFileName(dir.path(), "fi", a), 0);
  ASSERT_EQ(MakeUniqueFileName(dir.path() + "/", "fo", b), 0);
  // A dot, the two letters of the prefix and the ten characters of the unique text make 13. The
  // result is a bare name without the directory.
  EXPECT_EQ(a.size(), 13u);
  EXPECT_EQ(a.substr(0, 3), ".fi");
  EXPECT_EQ(b.substr(0, 3), ".fo");
  EXPECT_NE(a, b);
  struct stat st;
  ASSERT_EQ(::lstat(dir.File(a).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600 & ~CurrentUmask());
}

// Whatever is planted under the very name about to be created (a file, or a
// link to a file elsewhere) is left alone and the next name is taken.
TEST(UniqueName, PlantedFileOrLinkIsNotFollowed) {
  TempDir dir;
  WriteFile(dir.File("target"), "untouched");
  for (bool as_link : {false, true}) {
    RecordingObserver obs;
    std::string planted;
    obs.hook = [&](const std::string& what, const std::string& path) {
      // Plants something only at the first attempt, so that the second name is free.
      if (what != "open" || !planted.empty()) return;
      // The observer is told the full path just before the file is created, the latest moment at
      // which someone else could still take the name.
      planted = path;
      if (as_link) {
        ASSERT_EQ(::symlink(dir.File("target").c_str(), path.c_str()), 0);
      } else {
        WriteFile(path, "planted");
      }
    };
    std::string name;
    ASSERT_EQ(MakeUniqueFileName(dir.path(), "fi", name, &obs), 0);
    // One attempt met the planted entry and one succeeded. This needs a creation that fails on an
    // existing name, and a link counts as existing too.
    EXPECT_EQ(obs.Count("open"), 2);
    EXPECT_NE(dir.File(name), planted);
    EXPECT_EQ(ReadFile(dir.File("target")), "untouched");
    if (as_link) {
      struct stat st;
      ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    } else {
      EXPECT_EQ(ReadFile(planted), "planted");
    }
  }
}

TEST(UniqueName, AlwaysTakenEndsWithMinusOne) {
  TempDir dir;
  RecordingObserver obs;
  obs.hook = [](const std::string& what, const std::string& path) {
    // Takes each name right before it is created, so that no attempt can succeed.
    if (what == "open") WriteFile(path, "");
  };
  std::string name = "unchanged";
  EXPECT_EQ(MakeUniqueFileName(dir.path(), "fi", name, &obs), -1);
  // The number of attempts is limited, so a directory where each name is taken ends the call
  // instead of looping forever.
  EXPECT_EQ(obs.Count("open"), 127);
  // The output is written only on success, so the caller's text survives the failure.
  EXPECT_EQ(name, "unchanged");
}

TEST(UniqueName, OtherErrorsEndAtOnce) {
  TempDir dir;
  std::string name;
  // Another name cannot help when the directory is missing or is no directory, so these errors
  // come back without further attempts.
  EXPECT_EQ(MakeUniqueFileName(dir.File("none"), "fi", name), ENOENT);
  WriteFile(dir.File("file"), "");
  EXPECT_EQ(MakeUniqueFileName(dir.File("file"), "fi", name), ENOTDIR);
}

// ---- Child processes: environment and program path

struct ChildResult {
  // Stays -1 when the child could not be started or was ended by a signal, so it cannot be
  // mistaken for a normal exit code.
  int status = -1;
  std::string out;
};

// Runs argv[0] (a full path) with exactly the given environment in cwd and
// returns its exit status and standard output.
ChildResult RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& cwd) {
  // execve wants arrays of pointers that end with null. They point into the caller's strings,
  // which live until the call returns, and are filled before the fork so that the child need not
  // allocate memory.
  std::vector<char*> av, ev;
  for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const std::string& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  int fds[2];
  ChildResult r;
  // Both ends close by themselves when the child starts its program. The copy made by dup2 does
  // not inherit that flag, so standard output stays connected.
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The codes 120, 121 and 122 tell which step failed in the child. _exit is used so that the
    // child does not write out buffers it inherited from the test program.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(120);
    if (::dup2(fds[1], STDOUT_FILENO) < 0) ::_exit(121);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(122);
  }
  ::close(fds[1]);
  char buf[4096];
  // The parent's write end is closed by now. If it were still open, read would never report the
  // end, even after the child had finished.
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Waiting comes after reading to the end; the other way round, a child that filled the pipe
  // would block and both would wait for each other.
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  }
  // Takes off the one line end that the child adds after its answer.
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r;
}

// The helper is expected in the same directory as the test program.
std::string Prog() {
  return testsupport::TestBinDir() + "/obx_fileutils_prog";
}

TEST(ChildProcess, GetTempDirectoryVariableCombinations) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("t1").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.File("t2").c_str(), 0700), 0);
  WriteFile(dir.File("afile"), "");
  const std::string prog_dir = RealPath(testsupport::TestBinDir()) + "/";
  const std::string t1 = dir.File("t1") + "/", t2 = dir.File("t2") + "/";
  struct Case {
    std::vector<std::string> env;
    std::string expected;
  };
  // With no usable variable the answer is the program's own directory. TEMP is looked at before
  // TMP, and TMPDIR before TEMPDIR.
  const Case cases[] = {
      {{}, prog_dir},
      {{"TEMP=" + dir.File("t1")}, t1},
      {{"TMP=" + dir.File("t1") + "///"}, t1},
      {{"TMPDIR=" + dir.File("t2"), "TEMPDIR=" + dir.File("t1")}, t2},
      {{"TEMPDIR=" + dir.File("t2")}, t2},
      {{"TEMP=", "TMP=" + dir.File("t2")}, t2},  // an empty variable is skipped
      // Only the first non-empty variable counts, even when it is missing.
      {{"TEMP=" + dir.File("missing"), "TMP=" + dir.File("t2")}, prog_dir},
      {{"TEMP=" + dir.File("afile")}, prog_dir},
      {{"TMP=t1"}, t1},  // relative to the working directory
      {{"TMP=" + dir.File("t2") + "/../t1/./"}, t1},
      {{"TMP=///"}, "/"},
  };
  for (const Case& c : cases) {
    const ChildResult r = RunChild({Prog(), "tempdir"}, c.env, dir.path());
    ASSERT_EQ(r.status, 0);
    ASSERT_FALSE(r.out.empty());
    // The final slash is checked on the raw answer, because resolving the path in the next step
    // removes it.
    EXPECT_EQ(r.out.back(), '/');
    // A relative answer would be resolved here against this process's working directory, not the
    // child's, so the child must answer with an absolute path even for "TMP=t1".
    const std::string got = RealPath(r.out);
    EXPECT_EQ(got, RealPath(c.expected)) << (c.env.empty() ? "(none)" : c.env[0]);
  }
}

// Started by its bare name through PATH from another working directory, the
// program still finds itself.
TEST(ChildProcess, ProgramPathThroughPath) {
  TempDir elsewhere;
  // The shell passes on the bare name, so joining argv[0] with the working directory would give a
  // file that does not exist.
  const ChildResult r =
      RunChild({"/bin/sh", "-c", "obx_fileutils_prog progpath"},
               {"PATH=" + testsupport::TestBinDir() + ":/usr/bin:/bin"}, elsewhere.path());
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, RealPath(Prog()));
  const ChildResult d =
      RunChild({"/bin/sh", "-c", "obx_fileutils_prog progdir"},
               {"PATH=" + testsupport::TestBinDir() + ":/usr/bin:/bin"}, elsewhere.path());
  EXPECT_EQ(d.out, RealPath(testsupport::TestBinDir()) + "/");
}

}  // namespace
