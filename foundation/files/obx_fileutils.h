// The file layer over the system's files and directories: binary and text
// files with an error-code form and a raising form of every operation, path
// helpers, directory listing, copying and removing of files and trees, and
// unique names. Used by the INI file, the state files, the file mover, the
// log, the recorder and the front end.
//
// Code forms return 0 or the errno of the failed system call and never raise
// for a failing call; an empty name gives 2 (ENOENT) without touching the
// file system; a write that wrote fewer bytes than asked gives 5 (EIO).
// Raising forms raise EFileException (EFileExceptionOpenError for opens).
// Every form takes an optional observer that is told before each system
// call; an exception thrown by the observer leaves the operation after the
// same clean-up as a failed call. Names are 8-bit texts in the system
// charset. All routines may be called from any thread (one file object is
// used by one thread at a time).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/obx_exception.h"
#include "foundation/time/obx_datetime.h"

// ---- Exceptions

// A file operation failed; the message names the operation, the error
// number, the file and the system's text for the error.
class EFileException : public Exception {
 public:
  using Exception::Exception;
};

// Opening a file failed (missing, unreadable ...).
class EFileExceptionOpenError : public EFileException {
 public:
  using EFileException::EFileException;
};

// ---- Attribute word (see FileGetAttrCode)
constexpr uint32_t faReadOnly = 0x01;   // the owner write bit is clear
constexpr uint32_t faHidden = 0x02;     // the name begins with '.'
constexpr uint32_t faDirectory = 0x10;  // a directory
constexpr uint32_t faArchive = 0x20;    // a regular file
inline bool AttrIsFile(uint32_t attr) {
  return (attr & faDirectory) == 0;
}
inline bool AttrIsDir(uint32_t attr) {
  return (attr & faDirectory) != 0;
}

// ---- Access modes of ResetFileModeCode (the share bits are accepted and
// have no effect here).
constexpr uint32_t fmOpenRead = 0x00;
constexpr uint32_t fmOpenWrite = 0x01;
constexpr uint32_t fmOpenReadWrite = 0x02;
constexpr uint32_t fmShareExclusive = 0x10;
constexpr uint32_t fmShareDenyWrite = 0x20;
constexpr uint32_t fmShareDenyNone = 0x40;

// Mode of files the creating forms make (owner read and write only, so that
// files holding passwords are never readable by others). An existing file
// that is truncated keeps its own mode.
constexpr mode_t kNewFileMode = 0600;
// Mode of directories made by MkDir/ForceDirectories (less the umask).
constexpr mode_t kNewDirMode = 0777;

// ---- Observer: told before each file operation. Every notification has an
// empty default, so an observer overrides only what it needs. It may throw.
class TFileObserver {
 public:
  virtual ~TFileObserver() = default;
  virtual void Opening(const std::string& name) { (void)name; }
  virtual void Closing(const std::string& name) { (void)name; }
  virtual void Renaming(const std::string& old_name, const std::string& new_name) {
    (void)old_name;
    (void)new_name;
  }
  virtual void CreatingDir(const std::string& name) { (void)name; }
  virtual void RemovingDir(const std::string& name) { (void)name; }
  virtual void Reading(const std::string& name, int64_t count) {
    (void)name;
    (void)count;
  }
  virtual void Writing(const std::string& name, int64_t count) {
    (void)name;
    (void)count;
  }
  virtual void SettingAttr(const std::string& name, uint32_t attr) {
    (void)name;
    (void)attr;
  }
  virtual void GettingAttr(const std::string& name) { (void)name; }
  // Told by the file mover (obx_file_mover) only: a hard link of an existing
  // file, an fsync of a file or directory, and a change of a file's mode
  // (with its owner and group when running as root).
  virtual void Linking(const std::string& existing, const std::string& new_name) {
    (void)existing;
    (void)new_name;
  }
  virtual void Syncing(const std::string& name) { (void)name; }
  virtual void ChangingMode(const std::string& name, mode_t mode) {
    (void)name;
    (void)mode;
  }
  virtual void Erasing(const std::string& name) { (void)name; }
};

// ---- Files

// An untyped binary file: a descriptor and the name it was opened under.
// Closed (silently) when destroyed; CloseFileCode reports close errors.
struct TUntypedFile {
  TUntypedFile() = default;
  TUntypedFile(const TUntypedFile&) = delete;
  TUntypedFile& operator=(const TUntypedFile&) = delete;
  ~TUntypedFile();

  bool IsOpen() const { return Handle >= 0; }

  int Handle = -1;   // the descriptor, -1 when closed
  std::string Name;  // the name used by the unnamed forms and in messages
};

enum TTextFileMode : uint8_t { tfmClosed, tfmInput, tfmOutput };

// A buffered text file. Input: bytes Buffer[BufPos..BufEnd) are read but not
// yet consumed; Refill() reads the next block. Output: Buffer[0..BufPos)
// waits to be written; FlushBuffer() writes it. The buffer is the caller's
// (it must outlive the open file) or, without one, the file's own.
// An empty Name opens the console (standard input or output), which is
// never closed by this object. Flushed and closed (silently) when
// destroyed; CloseTextFileCode reports errors.
struct TTextFile {
  static constexpr int32_t kDefaultBufSize = 4096;

  TTextFile() = default;
  TTextFile(const TTextFile&) = delete;
  TTextFile& operator=(const TTextFile&) = delete;
  ~TTextFile();

  bool IsOpen() const { return Mode != tfmClosed; }
  // Input: discards the consumed bytes and reads up to BufSize more into the
  // buffer (BufPos 0, BufEnd the count, 0 at end of file). 0 or the errno;
  // EBADF when not open for input.
  int32_t Refill();
  // Output: writes the buffered bytes. 0 or the errno (5 for a write that
  // wrote nothing); bytes not written stay buffered. EBADF when not open
  // for output.
  int32_t FlushBuffer();

  int Handle = -1;
  std::string Name;
  TTextFileMode Mode = tfmClosed;
  bool OwnsHandle = false;  // false for the console
  char* Buffer = nullptr;
  int32_t BufSize = 0;
  int32_t BufPos = 0;
  int32_t BufEnd = 0;
  // Input: when not negative, reading more than this many bytes in all
  // fails with EFBIG (a file that grows while it is read stays bounded).
  int64_t ReadLimit = -1;
  int64_t ReadTotal = 0;
  std::unique_ptr<char[]> OwnBuffer;
};

// ---- Error raising. Each raises the message shown with the code, the
// name(s) and SysErrorText(code); each does nothing for code 0, except
// RaiseFileError and RaiseFileReadError, which raise whatever they get.
void RaiseFileWriteError(int32_t code, const std::string& name);   // error [%d] of writing file
void RaiseFileReadError(int32_t code, const std::string& name);    // error [%d] of reading file
void RaiseFileError(int32_t code, const std::string& name);        // error [%d]: file
void RaiseFileOpenError(int32_t code, const std::string& name);    // EFileExceptionOpenError
void RaiseFileCreateError(int32_t code, const std::string& name);  // Error [%d] of creating file
void RaiseMkDirError(int32_t code, const std::string& name);
void RaiseFileSeekError(int32_t code, const std::string& name);
void RaiseFileOpenOrCreateError(int32_t code, const std::string& name);
void RaiseFileDeleteError(int32_t code, const std::string& name);  // Error [%d] of deleting file
void RaiseFileGetAttrError(int32_t code, const std::string& name);
void RaiseRenameError(int32_t code, const std::string& old_name, const std::string& new_name);
void RaiseMoveError(int32_t code, const std::string& old_name, const std::string& new_name);
// "invalid buffer size" / "invalid buffer address": programming errors.
[[noreturn]] void RaiseInvalidBufferSize();
[[noreturn]] void RaiseInvalidBufferAddress();
// The same messages as texts, for callers that log instead of raising.
std::string FileOpenErrorText(int32_t code, const std::string& name);
std::string MkDirErrorText(int32_t code, const std::string& name);
std::string FileCreateErrorText(int32_t code, const std::string& name);
std::string FileDeleteErrorText(int32_t code, const std::string& name);

// The system's text for an error number (strerror_r, system charset).
std::string SysErrorText(int32_t code);

// ---- Untyped files
// Create or truncate file.Name (or name) for writing; a new file gets mode.
int32_t RewriteFileCode(TUntypedFile& file, TFileObserver* observer = nullptr,
                        mode_t mode = kNewFileMode);
int32_t RewriteFileNamedCode(TUntypedFile& file, const std::string& name,
                             TFileObserver* observer = nullptr, mode_t mode = kNewFileMode);
void RewriteFileRaise(TUntypedFile& file, const std::string& name,
                      TFileObserver* observer = nullptr,
                      mode_t mode = kNewFileMode);  // creating file
// Open file.Name for reading.
int32_t ResetFileCode(TUntypedFile& file, TFileObserver* observer = nullptr);
// Open name with the access of file_mode (fmOpenRead, fmOpenWrite or
// fmOpenReadWrite, share bits ignored); the file must exist.
int32_t ResetFileModeCode(TUntypedFile& file, uint32_t file_mode, const std::string& name,
                          TFileObserver* observer = nullptr);
void ResetFileModeRaise(TUntypedFile& file, uint32_t file_mode, const std::string& name,
                        TFileObserver* observer = nullptr);  // opening file
int32_t CloseFileCode(TUntypedFile& file, TFileObserver* observer = nullptr);
// Byte I/O at the current position. BlockWriteCode writes all or fails (5
// for a write that wrote nothing); BlockReadCode sets done to the bytes read
// (fewer only at end of file). SeekFileCode moves to an absolute position.
int32_t BlockWriteCode(TUntypedFile& file, const void* buf, int32_t count);
int32_t BlockReadCode(TUntypedFile& file, void* buf, int32_t count, int32_t& done);
int32_t SeekFileCode(TUntypedFile& file, int64_t position);

// ---- Text files. The unnamed forms use file.Name; an empty file.Name is
// the console (standard input for reading, standard output for writing).
// The named forms set file.Name; an empty name gives 2. A file still open is
// closed first. A caller's buffer must be at least 1 byte (else
// RaiseInvalidBufferSize / RaiseInvalidBufferAddress).
int32_t ResetTextFileCode(TTextFile& file, TFileObserver* observer = nullptr);
int32_t ResetTextBufCode(TTextFile& file, char* buffer, int32_t size,
                         TFileObserver* observer = nullptr);
int32_t ResetTextFileNamedCode(TTextFile& file, const std::string& name,
                               TFileObserver* observer = nullptr);
int32_t ResetTextFileBufCode(TTextFile& file, const std::string& name, char* buffer, int32_t size,
                             TFileObserver* observer = nullptr);
void ResetTextFileRaise(TTextFile& file, const std::string& name,
                        TFileObserver* observer = nullptr);  // opening file
void ResetTextFileBufRaise(TTextFile& file, const std::string& name, char* buffer, int32_t size,
                           TFileObserver* observer = nullptr);  // opening file
// ---- Files read whole. A file the program reads completely into memory
// (configuration, tables, lists, state) must be a regular file of at most
// kMaxWholeFileSize bytes: a device such as /dev/zero would never end and
// a FIFO would block the open for ever.
constexpr int64_t kMaxWholeFileSize = 4 * 1024 * 1024;
// Result of ResetBoundedTextFileCode for a file that exists but is neither
// a regular file nor a directory (EISDIR is given for a directory, EFBIG
// for a file larger than the bound).
constexpr int32_t kNotRegularFileCode = -2;
// Opens name for reading like ResetTextFileBufCode, but without blocking
// and only when fstat shows a regular file of at most max_size bytes; the
// reads are bounded to max_size too. 0, the errno, EISDIR, EFBIG or
// kNotRegularFileCode; nothing stays open on failure.
int32_t ResetBoundedTextFileCode(TTextFile& file, const std::string& name, char* buffer,
                                 int32_t size, int64_t max_size = kMaxWholeFileSize,
                                 TFileObserver* observer = nullptr);
// The reason for one of those results: "file \"NAME\" is a directory",
// "... is not a regular file", "... is larger than N bytes", or the
// opening error's text for any other code.
std::string BoundedFileErrorText(int32_t code, const std::string& name,
                                 int64_t max_size = kMaxWholeFileSize);
// Raises EFileExceptionOpenError with that text; nothing for 0.
void RaiseBoundedFileOpenError(int32_t code, const std::string& name,
                               int64_t max_size = kMaxWholeFileSize);
// ResetBoundedTextFileCode, raising its error.
void ResetBoundedTextFileRaise(TTextFile& file, const std::string& name, char* buffer,
                               int32_t size, int64_t max_size = kMaxWholeFileSize,
                               TFileObserver* observer = nullptr);
// Open an existing file for appending.
int32_t AppendTextFileCode(TTextFile& file, TFileObserver* observer = nullptr);
void AppendTextFileRaise(TTextFile& file, TFileObserver* observer = nullptr);  // opening file
// Create or truncate for writing; a new file gets mode.
int32_t RewriteTextFileCode(TTextFile& file, TFileObserver* observer = nullptr,
                            mode_t mode = kNewFileMode);
int32_t RewriteTextBufCode(TTextFile& file, char* buffer, int32_t size,
                           TFileObserver* observer = nullptr, mode_t mode = kNewFileMode);
int32_t RewriteTextFileNamedCode(TTextFile& file, const std::string& name,
                                 TFileObserver* observer = nullptr, mode_t mode = kNewFileMode);
int32_t RewriteTextFileNamedBufCode(TTextFile& file, const std::string& name, char* buffer,
                                    int32_t size, TFileObserver* observer = nullptr,
                                    mode_t mode = kNewFileMode);
void RewriteTextFileRaise(TTextFile& file, TFileObserver* observer = nullptr,
                          mode_t mode = kNewFileMode);  // opening file
void RewriteTextFileNamedRaise(TTextFile& file, const std::string& name,
                               TFileObserver* observer = nullptr,
                               mode_t mode = kNewFileMode);  // creating file
void RewriteTextFileNamedBufRaise(TTextFile& file, const std::string& name, char* buffer,
                                  int32_t size, TFileObserver* observer = nullptr,
                                  mode_t mode = kNewFileMode);  // creating file
// Append, creating the file (with mode) when it does not exist. The open
// never waits: a FIFO without a reader gives ENXIO.
int32_t AppendOrRewriteTextCode(TTextFile& file, TFileObserver* observer = nullptr,
                                mode_t mode = kNewFileMode);
int32_t AppendOrRewriteTextNamedCode(TTextFile& file, const std::string& name,
                                     TFileObserver* observer = nullptr, mode_t mode = kNewFileMode);
void AppendOrRewriteTextRaise(TTextFile& file, const std::string& name,
                              TFileObserver* observer = nullptr,
                              mode_t mode = kNewFileMode);  // opening or creating file
// Flushes (output) and closes; 0 or the first error; EBADF when not open.
int32_t CloseTextFileCode(TTextFile& file, TFileObserver* observer = nullptr);
// Appends bytes to the output buffer, writing it out each time it is full.
// 0 or the errno of the failed write; EBADF when not open for writing. The
// observer is told Writing(file.Name, count) before the bytes are taken.
int32_t TextWriteBuf(TTextFile& file, const void* bytes, int32_t count,
                     TFileObserver* observer = nullptr);
void TextWriteBufRaise(TTextFile& file, const void* bytes, int32_t count,
                       TFileObserver* observer = nullptr);  // writing file
// True when no byte is left to read (also when not open for input); a read
// error is left for the next read to report.
bool TextEof(TTextFile& file);
// Reads one line (ended by LF, CR or CR LF, or by the end of the file)
// without its end; raises the reading error with the file's name.
void TextReadLnRaise(TTextFile& file, std::string& line);

// ---- Names and attributes
int32_t EraseFileCode(const std::string& name, TFileObserver* observer = nullptr);
// The attribute word of a file (symbolic links followed).
int32_t FileGetAttrCode(const std::string& name, uint32_t& attr, TFileObserver* observer = nullptr);
uint32_t FileGetAttrRaise(const std::string& name, TFileObserver* observer = nullptr);
// Applies the read-only bit: set removes every write bit, clear gives the
// owner write bit back; the other bits are fixed by the file's kind.
int32_t FileSetAttrCode(const std::string& name, uint32_t attr, TFileObserver* observer = nullptr);
// One directory (trailing slashes removed first).
int32_t MkDirCode(const std::string& name, TFileObserver* observer = nullptr,
                  mode_t mode = kNewDirMode);
void MkDirRaise(const std::string& name, TFileObserver* observer = nullptr,
                mode_t mode = kNewDirMode);
// Every missing level of the path; -1 for an empty path.
int32_t ForceDirectoriesCode(const std::string& path, TFileObserver* observer = nullptr,
                             mode_t mode = kNewDirMode);
void ForceDirectoriesRaise(const std::string& path, TFileObserver* observer = nullptr,
                           mode_t mode = kNewDirMode);
void RenameFileRaise(const std::string& old_name, const std::string& new_name,
                     TFileObserver* observer = nullptr);  // renaming file/dir
// Renames; only when the names lie on different file systems (EXDEV) the
// file is copied (keeping its mode) and the source erased after a good copy.
// Any other rename error is returned with nothing copied or erased.
int32_t RenameOrCopyFileCode(const std::string& old_name, const std::string& new_name,
                             TFileObserver* observer = nullptr);
void RenameOrCopyFileRaise(const std::string& old_name, const std::string& new_name,
                           TFileObserver* observer = nullptr);  // moving of file

// ---- Copying. The destination is opened once (created with mode, or
// truncated keeping its own mode); when the copy fails after that, the
// destination is removed, so no partial file remains. A destination that
// is the source itself gives EINVAL and is left alone. A buffer size below
// 1 raises RaiseInvalidBufferSize, a null buffer RaiseInvalidBufferAddress.
int32_t CopyFileCode(const std::string& source, const std::string& dest, void* buffer, int32_t size,
                     TFileObserver* observer = nullptr, mode_t mode = kNewFileMode);
// Raises the opening error (source), creating error (destination), reading
// error (source) or writing error (destination) of the failed step.
void CopyFileBufRaise(const std::string& source, const std::string& dest, void* buffer,
                      int32_t size, TFileObserver* observer = nullptr, mode_t mode = kNewFileMode);
// The same with a buffer of 128 KiB.
void CopyFileRaise(const std::string& source, const std::string& dest,
                   TFileObserver* observer = nullptr, mode_t mode = kNewFileMode);
// Copies the entries of a directory into another, recursively: files keep
// their mode, directories are made where missing, symbolic links are made
// again as links (never followed). buffer is resized to size on first use.
// The first error ends the walk and is returned.
int32_t CopyDirContentsCode(const std::string& source_dir, const std::string& dest_dir,
                            std::vector<char>& buffer, int32_t size,
                            TFileObserver* observer = nullptr);
// Makes dest_dir when missing (with the source's mode), then copies the
// contents.
int32_t CopyDirCode(const std::string& source_dir, const std::string& dest_dir,
                    std::vector<char>& buffer, int32_t size, TFileObserver* observer = nullptr);
// CopyDirCode with a 256 KiB buffer of its own.
int32_t CopyDirTreeCode(const std::string& source_dir, const std::string& dest_dir,
                        TFileObserver* observer = nullptr);

// ---- Removing. Entries are classified without following links: a
// symbolic link (to a file or a directory) is unlinked, never descended
// into. An empty path gives 2, a path of slashes only (the root) EINVAL.
// Empties a directory (0 when it does not exist or is no directory).
int32_t RemoveDirContents(const std::string& path, TFileObserver* observer = nullptr);
// Removes the directory with everything in it (a link as path: the link).
int32_t RemoveTree(const std::string& path, TFileObserver* observer = nullptr);

// ---- Listing
// Adds directory + "/" + name, in name order, of every entry whose name
// matches the shell pattern mask and whose hidden bit is allowed by
// attributes (normal files always pass). Directories are never listed.
// 0 or the errno of opening the directory.
int32_t ListDirFiles(const std::string& directory, const std::string& mask, uint32_t attributes,
                     std::vector<std::string>& list);

// ---- Paths
std::string IncludeTrailingSlash(const std::string& s);  // "" gives "/"
std::u16string IncludeTrailingSlashU(const std::u16string& s);
std::string ExcludeTrailingSlashes(const std::string& s);  // "///" gives ""
std::u16string ExcludeTrailingSlashesU(const std::u16string& s);
// The directory that holds the path's last name: "." when it has no
// slash, "/" for a name in the root ("a/b" gives "a").
std::string DirectoryOfPath(const std::string& path);
// 2 for a path beginning with '/', else 0.
int32_t AbsolutePathKind(const std::u16string& path);
// The path made absolute against the working directory, with "." and ".."
// components and repeated slashes dropped (links are not resolved).
std::string ExpandFileName(const std::string& path);
// False when a component of the path is "." or "..".
bool PathIsClean(const std::string& path);
bool IsDotDir(const std::string& name);  // "." or ".."
// The running program's file (from /proc/self/exe), its directory with and
// without the trailing '/'.
std::string GetProgramPath();
std::string GetProgramDir();
std::string GetProgramDirNoSlash();
// The first non-empty of TEMP, TMP, TMPDIR, TEMPDIR, made absolute; the
// program's directory when none is set or that directory does not exist.
// Always ends in '/'.
std::string GetTempDirectory();

// ---- Unique names
// Creates (exclusively, mode 0600, links not followed) and closes a new
// empty file "." + prefix + ten characters in the directory and sets name
// (without the directory). EEXIST tries another name; any other error ends
// with its code; -1 after 127 names. 2 for an empty directory.
int32_t MakeUniqueFileName(const std::string& directory, const std::string& prefix,
                           std::string& name, TFileObserver* observer = nullptr);
// Ten characters of [0-9A-Z] from CRC-32s of the current time, the numbers
// and the texts; least significant digit first.
std::string UniqueNameText(uint32_t first, uint32_t second, const std::string& first_text,
                           const std::string& second_text);
// The same at a given time.
std::string UniqueNameTextAt(TDateTime now, uint32_t first, uint32_t second,
                             const std::string& first_text, const std::string& second_text);
