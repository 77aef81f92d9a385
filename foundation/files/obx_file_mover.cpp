#include "foundation/files/obx_file_mover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "foundation/base/obx_exception.h"
#include "foundation/base/obx_format.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/system/obx_ipaddr_tmp.h"
#include "foundation/text/obx_types.h"

namespace {

int32_t LastErr() {
  return errno != 0 ? errno : EIO;
}

// ---- Record checks

void CheckMover(const TFileMover* mover) {
  if (mover == nullptr) throw Exception("Mover=NIL");
  if (mover->Tag != kFileMoverTag) throw Exception("Invalid mover context");
}

void CheckSyncro(const TFileMoverSyncro* syncro) {
  if (syncro == nullptr) throw Exception("Syncro=NIL");
  if (syncro->Tag != kFileMoverSyncroTag) throw Exception("Invalid syncro context");
  CheckMover(syncro->Mover);
}

// ---- Paths

// Only an absolute path without "." or ".." components is accepted: a
// relative one would resolve against whatever the working directory of a
// daemon happens to be.
void CheckPathAllowed(const std::string& path) {
  if (path.empty() || path[0] != '/' || !PathIsClean(path)) {
    throw Exception(Format("Relative path is not allowed: \"%s\"", path));
  }
}

std::string NormalDir(const std::string& dir) {
  const std::string d = ExcludeTrailingSlashes(dir);
  return d.empty() ? "/" : d;
}

std::string Join(const std::string& dir, const std::string& name) {
  return (dir == "/" ? dir : dir + "/") + name;
}

std::string DirPart(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string TempWorkDir(const TFileMover* m, const TFileMoverSyncro* s) {
  return Join(m->TempDir, s->WorkName);
}

std::string TargetWorkDir(const TFileMoverSyncro* s) {
  return Join(s->TargetDir, s->WorkName);
}

// ---- Quiet helpers: clean-up never raises, whatever the observer does.

std::string ErrorText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A tree whose removal stopped half-way (an interrupted walk, a file being
// added meanwhile) is tried once more; after that it is left.
void RemoveTreeQuiet(const std::string& path, TFileObserver* observer) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (RemoveTree(path, observer) == 0) return;
    } catch (...) {
    }
    if (!PathExists(path)) return;
  }
}

void EraseQuiet(const std::string& path, TFileObserver* observer) {
  try {
    EraseFileCode(path, observer);
  } catch (...) {
  }
}

// ---- Work-tree locks

// Opens the work directory at path and takes its lock; -1 when that fails or
// when, once the lock is held, path no longer names the directory locked (a
// cleaner took it for ownerless and removed it meanwhile).
int LockWorkDir(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  int r;
  do {
    r = ::flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  struct stat held, named;
  if (r != 0 || ::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The regular files below root (names relative to it), depth first.
void ListFiles(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  const std::string path = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string sub = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (::lstat((root + "/" + sub).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ListFiles(root, sub, out);
    } else {
      out.push_back(sub);
    }
  }
  ::closedir(d);
}

// ---- Durable steps

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int OpenRetry(const std::string& name, int flags) {
  int fd;
  do {
    fd = ::open(name.c_str(), flags | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// fsync of a directory, so that the renames made in it survive a power
// loss.
void SyncDirRaise(const std::string& dir, TFileObserver* observer) {
  if (observer) observer->Syncing(dir);
  Fd d(OpenRetry(dir, O_RDONLY | O_DIRECTORY));
  if (d.fd < 0) RaiseFileOpenError(LastErr(), dir);
  if (::fsync(d.fd) != 0) RaiseFileWriteError(LastErr(), dir);
}

// Backs the existing final file up under backup: a hard link keeps the
// final name in place the whole time; where linking is refused, a copy with
// the old file's mode (and owner and group when running as root), so that
// a restore gives the file back as it was.
void BackupRaise(const std::string& final_path, const std::string& backup, const struct stat& st,
                 TFileMover* m) {
  ForceDirectoriesRaise(DirPart(backup), m->Observer, m->DirMode);
  if (m->Observer) m->Observer->Linking(final_path, backup);
  if (::link(final_path.c_str(), backup.c_str()) == 0) return;
  const mode_t mode = st.st_mode & 07777;
  std::unique_ptr<char[]> buffer(new char[0x40000]);
  const int32_t r = CopyFileCode(final_path, backup, buffer.get(), 0x40000, m->Observer, mode);
  RaiseMoveError(r, final_path, backup);
  if (m->Observer) m->Observer->ChangingMode(backup, mode);
  if (::geteuid() == 0 && ::chown(backup.c_str(), st.st_uid, st.st_gid) != 0) {
    RaiseFileCreateError(LastErr(), backup);
  }
  if (::chmod(backup.c_str(), mode) != 0) RaiseFileCreateError(LastErr(), backup);
}

// Gives the new file its final mode and owner, flushes it and renames it
// over the final name.
void MoveInRaise(const std::string& new_path, const std::string& final_path, bool had_old,
                 const struct stat& old_st, TFileMover* m) {
  TFileObserver* const ob = m->Observer;
  ForceDirectoriesRaise(DirPart(final_path), ob, m->DirMode);
  if (ob) ob->Opening(new_path);
  Fd f(OpenRetry(new_path, O_RDONLY | O_NOFOLLOW));
  if (f.fd < 0) RaiseFileOpenError(LastErr(), new_path);
  const mode_t mode = had_old ? (old_st.st_mode & 07777) : kNewFileMode;
  if (ob) ob->ChangingMode(new_path, mode);
  // The owner first: a change of owner clears set-id bits that the mode
  // then restores.
  if (had_old && ::geteuid() == 0 && ::fchown(f.fd, old_st.st_uid, old_st.st_gid) != 0) {
    RaiseFileCreateError(LastErr(), new_path);
  }
  if (::fchmod(f.fd, mode) != 0) RaiseFileCreateError(LastErr(), new_path);
  if (ob) ob->Syncing(new_path);
  if (::fsync(f.fd) != 0) RaiseFileWriteError(LastErr(), new_path);
  if (ob) ob->Closing(new_path);
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0 && errno != EINTR) RaiseFileWriteError(LastErr(), new_path);
  RenameFileRaise(new_path, final_path, ob);
}

// ---- Steps

void MoveUpSyncro(TFileMover* m, TFileMoverSyncro* s) {
  const std::string work = TargetWorkDir(s);
  struct Pending {
    size_t backup_index;
    std::string new_path;
    bool had_old;
    struct stat st;
  };
  std::vector<Pending> pending;
  // 1. Back up every file that exists. The final names stay in place.
  for (const std::string& name : s->MasterFiles) {
    Pending p{};
    TFileMoverBackup b;
    b.FinalPath = Join(s->TargetDir, name);
    p.new_path = Join(Join(work, "M"), name);
    if (m->Observer) m->Observer->GettingAttr(b.FinalPath);
    struct stat lst;
    if (::lstat(b.FinalPath.c_str(), &lst) == 0) {
      p.had_old = true;
      p.st = lst;
      // A symbolic link is replaced by the new file; the file it points
      // at gives the mode.
      if (S_ISLNK(lst.st_mode) && ::stat(b.FinalPath.c_str(), &p.st) != 0) {
        p.st = lst;
        p.st.st_mode = S_IFREG | kNewFileMode;
      }
      b.BackupPath = Join(Join(work, "OM"), name);
      BackupRaise(b.FinalPath, b.BackupPath, p.st, m);
    } else if (errno != ENOENT) {
      RaiseFileGetAttrError(LastErr(), b.FinalPath);
    }
    p.backup_index = s->MasterBackups.size();
    s->MasterBackups.push_back(std::move(b));
    pending.push_back(std::move(p));
  }
  // 2. Put every new file in place; each rename replaces one final name
  // atomically.
  std::vector<std::string> dirs;
  for (const Pending& p : pending) {
    TFileMoverBackup& b = s->MasterBackups[p.backup_index];
    MoveInRaise(p.new_path, b.FinalPath, p.had_old, p.st, m);
    b.MovedIn = true;
    const std::string dir = DirPart(b.FinalPath);
    bool seen = false;
    for (const std::string& d : dirs) seen = seen || d == dir;
    if (!seen) dirs.push_back(dir);
  }
  for (const std::string& d : dirs) SyncDirRaise(d, m->Observer);
}

void CopyUpSyncro(TFileMover* m, TFileMoverSyncro* s) {
  ForceDirectoriesRaise(s->TargetDir, m->Observer, m->DirMode);
  const std::string from = TempWorkDir(m, s);
  const std::string to = TargetWorkDir(s);
  if (from == to || !PathExists(from)) return;
  if (m->Observer) m->Observer->Renaming(from, to);
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  const int32_t e = LastErr();
  if (e != EXDEV) RaiseRenameError(e, from, to);
  int32_t r;
  try {
    r = CopyDirTreeCode(from, to, m->Observer);
  } catch (...) {
    RemoveTreeQuiet(to, m->Observer);
    throw;
  }
  if (r != 0) {
    RemoveTreeQuiet(to, m->Observer);
    RemoveTreeQuiet(from, m->Observer);
    throw Exception(
        Format("Unable copy directory \"%s\" into \"%s\": %s", from, to, SysErrorText(r)));
  }
  s->CopyLockFd = LockWorkDir(to);
  RemoveTreeQuiet(from, m->Observer);
  if (s->CopyLockFd < 0) {
    throw Exception(Format("Unable lock work directory \"%s\"", to));
  }
}

// Undoes MoveUp and removes the work trees. Returns the text of the first
// restore that failed (empty when all went well); never raises.
std::string RollbackImpl(TFileMover* m) {
  std::string failure;
  TFileObserver* const ob = m->Observer;
  for (const auto& s : m->Syncros) {
    bool keep_tree = false;
    if (m->State == fms_CopiedUp || m->State == fms_MovedUp) {
      // Latest first, so that a name replaced twice ends with its oldest
      // content.
      for (auto it = s->MasterBackups.rbegin(); it != s->MasterBackups.rend(); ++it) {
        const TFileMoverBackup& b = *it;
        if (!b.MovedIn) continue;  // the final name still holds the old file
        std::string why;
        try {
          if (!b.BackupPath.empty()) {
            // rename replaces the new file in one step: the final name is
            // never missing, and the backup is only gone once it is back.
            if (ob) ob->Renaming(b.BackupPath, b.FinalPath);
            if (::rename(b.BackupPath.c_str(), b.FinalPath.c_str()) != 0) {
              why = SysErrorText(LastErr());
            }
          } else {
            if (ob) ob->Erasing(b.FinalPath);
            if (::unlink(b.FinalPath.c_str()) != 0 && errno != ENOENT) {
              why = SysErrorText(LastErr());
            }
          }
        } catch (...) {
          why = ErrorText(std::current_exception());
        }
        if (why.empty()) continue;
        if (!b.BackupPath.empty()) {
          keep_tree = true;
          if (failure.empty()) {
            failure = Format("Unable restore \"%s\" from backup \"%s\": %s", b.FinalPath,
                             b.BackupPath, why);
          }
        } else if (failure.empty()) {
          failure = Format("Unable remove new file \"%s\": %s", b.FinalPath, why);
        }
      }
      s->MasterBackups.clear();
    }
    // The tree that holds a backup not restored is the only copy of the
    // old content: it stays.
    const std::string target_work = TargetWorkDir(s.get());
    const std::string temp_work = TempWorkDir(m, s.get());
    if (!keep_tree) RemoveTreeQuiet(target_work, ob);
    if (temp_work != target_work) RemoveTreeQuiet(temp_work, ob);
  }
  m->State = fms_RolledBack;
  return failure;
}

// Runs one step; on any failure rolls back and raises: the step's own error,
// or the restore failure (which names the kept backup) with the step's
// error as its cause.
template <typename Step>
void RunStep(TFileMover* m, Step step) {
  try {
    step();
  } catch (...) {
    const std::exception_ptr original = std::current_exception();
    const std::string failure = RollbackImpl(m);
    if (!failure.empty()) {
      throw Exception(failure + " (rolling back after: " + ErrorText(original) + ")");
    }
    std::rethrow_exception(original);
  }
}

}  // namespace

TFileMover* FileMoverCreate(const std::string& name_prefix, const std::string& temp_dir,
                            mode_t dir_mode, TFileObserver* observer) {
  const std::string dir = TrimA(temp_dir);
  if (dir.empty()) throw Exception("Temp directory must be specified");
  CheckPathAllowed(dir);
  auto m = std::make_unique<TFileMover>();
  m->NamePrefix = name_prefix;
  m->TempDir = NormalDir(dir);
  m->DirMode = dir_mode;
  m->Observer = observer;
  return m.release();
}

TFileMoverSyncro::~TFileMoverSyncro() {
  if (LockFd >= 0) ::close(LockFd);
  if (CopyLockFd >= 0) ::close(CopyLockFd);
}

TFileMoverSyncro* FileMoverAddSyncro(TFileMover* mover, const std::string& target_dir) {
  CheckMover(mover);
  if (mover->State != fms_Prepared) throw Exception("Unable add synchro");
  CheckPathAllowed(target_dir);
  auto s = std::make_unique<TFileMoverSyncro>();
  s->Mover = mover;
  s->TargetDir = NormalDir(target_dir);
  // A cleaner of another process may take a new directory for ownerless
  // before its lock is held, and remove it: then the next name is tried.
  for (int attempt = 0;; ++attempt) {
    MakeUniqueTempDirRaise(mover->TempDir, mover->NamePrefix, mover->NameCounter, s->WorkName,
                           mover->Observer, mover->DirMode);
    s->LockFd = LockWorkDir(TempWorkDir(mover, s.get()));
    if (s->LockFd >= 0) break;
    if (attempt == 7) {
      throw Exception(Format("Unable lock work directory \"%s\"", TempWorkDir(mover, s.get())));
    }
  }
  const std::string work = TempWorkDir(mover, s.get());
  try {
    for (const char* sub : {"M", "S", "OM", "OS"}) {
      MkDirRaise(Join(work, sub), mover->Observer, mover->DirMode);
    }
  } catch (...) {
    RemoveTreeQuiet(work, mover->Observer);
    throw;
  }
  mover->Syncros.push_back(std::move(s));
  return mover->Syncros.back().get();
}

std::string FileMoverAddMasterFile(TFileMoverSyncro* syncro, const std::string& file_name) {
  CheckSyncro(syncro);
  TFileMover* const m = syncro->Mover;
  if (m->State != fms_Prepared) throw Exception("Unable add file");
  if (!syncro->MasterFiles.empty()) {
    throw Exception(Format("Master file is already set for Syncro=\"%s\"", syncro->TargetDir));
  }
  const std::string final_path = Join(syncro->TargetDir, file_name);
  if (file_name.empty() || file_name.back() == '/') {
    throw Exception(Format("Invalid file name: \"%s\"", final_path));
  }
  CheckPathAllowed(final_path);
  const std::string path = Join(Join(TempWorkDir(m, syncro), "M"), file_name);
  CheckPathAllowed(path);
  const std::string dir = DirPart(path);
  if (!PathExists(dir)) ForceDirectoriesRaise(dir, m->Observer, m->DirMode);
  syncro->MasterFiles.push_back(file_name);
  return path;
}

void CopyUp(TFileMover* mover) {
  CheckMover(mover);
  if (mover->State != fms_Prepared) throw Exception("Unable do CopyUp procedure");
  RunStep(mover, [&] {
    for (const auto& s : mover->Syncros) CopyUpSyncro(mover, s.get());
    mover->State = fms_CopiedUp;
  });
}

void MoveUp(TFileMover* mover) {
  CheckMover(mover);
  if (mover->State != fms_CopiedUp) {
    throw Exception("Unable fullfil MoveUp without previous CopyUp");
  }
  RunStep(mover, [&] {
    for (const auto& s : mover->Syncros) MoveUpSyncro(mover, s.get());
    mover->State = fms_MovedUp;
  });
}

void Commit(TFileMover* mover) {
  CheckMover(mover);
  if (mover->State == fms_Committed) return;
  if (mover->State == fms_RolledBack) throw Exception("Unable perform Commit after Rollback");
  if (mover->State != fms_MovedUp) throw Exception("Unable perform Commit without MoveUp");
  TFileObserver* const ob = mover->Observer;
  for (const auto& s : mover->Syncros) {
    for (const TFileMoverBackup& b : s->MasterBackups) {
      if (!b.BackupPath.empty()) EraseQuiet(b.BackupPath, ob);
    }
    s->MasterBackups.clear();
    RemoveTreeQuiet(TargetWorkDir(s.get()), ob);
  }
  for (const auto& s : mover->Syncros) {
    const std::string temp_work = TempWorkDir(mover, s.get());
    if (temp_work != TargetWorkDir(s.get())) RemoveTreeQuiet(temp_work, ob);
  }
  mover->State = fms_Committed;
}

void Rollback(TFileMover* mover) {
  CheckMover(mover);
  if (mover->State == fms_RolledBack) return;
  if (mover->State == fms_Committed) throw Exception("File mover data are already commited");
  const std::string failure = RollbackImpl(mover);
  if (!failure.empty()) throw Exception(failure);
}

void FileMoverCommitAll(TFileMover* mover) {
  CopyUp(mover);
  MoveUp(mover);
  Commit(mover);
}

void FileMoverFree(TFileMover*& mover) {
  CheckMover(mover);
  std::exception_ptr error;
  if (mover->State != fms_RolledBack && mover->State != fms_Committed) {
    try {
      Rollback(mover);
    } catch (...) {
      error = std::current_exception();
    }
  }
  for (auto& s : mover->Syncros) {
    // A stale reference to a freed syncro must fail the tag check.
    s->Tag = 0;
    s->Mover = nullptr;
    s->MasterFiles.clear();
    s->MasterBackups.clear();
    s->WorkName.clear();
    s->TargetDir.clear();
  }
  mover->Syncros.clear();
  mover->Tag = 0;
  delete mover;
  mover = nullptr;
  if (error) std::rethrow_exception(error);
}

std::vector<TFileMoverLeftover> FileMoverRemoveOwnerless(const std::string& dir,
                                                         const std::string& name_prefix) {
  std::vector<TFileMoverLeftover> result;
  // The names MakeUniqueTempDir gives: the marker and ten characters.
  std::string marker = name_prefix.empty() ? ".TMP$" : "." + name_prefix + "$";
  while (marker.size() > 1 && marker[0] == '.' && marker[1] == '.') marker.erase(0, 1);
  std::vector<std::string> names;
  try {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return result;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() == marker.size() + 10 && name.compare(0, marker.size(), marker) == 0 &&
          name.find('.', 1) == std::string::npos) {
        names.push_back(name);
      }
    }
    ::closedir(d);
    for (const std::string& name : names) {
      const std::string path = Join(NormalDir(dir), name);
      int fd;
      do {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) continue;
      Fd held(fd);
      // Held: its mover still runs. Free: nobody will ever come back for it,
      // and holding the lock keeps a new mover from taking the name meanwhile.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
      TFileMoverLeftover leftover;
      leftover.Path = path;
      bool keep = false;
      // Backups of files whose final path is missing go back first: the
      // process died between moving the old file aside and moving the new in.
      for (const char* sub : {"OM", "OS"}) {
        std::vector<std::string> files;
        const std::string backups = path + "/" + sub;
        ListFiles(backups, "", files);
        for (const std::string& file : files) {
          const std::string final_path = Join(NormalDir(dir), file);
          struct stat st;
          if (::lstat(final_path.c_str(), &st) == 0 || errno != ENOENT) continue;
          if (::rename((backups + "/" + file).c_str(), final_path.c_str()) == 0) {
            leftover.Restored.push_back(final_path);
          } else {
            keep = true;
          }
        }
      }
      if (!keep) {
        RemoveTreeQuiet(path, nullptr);
        leftover.Removed = !PathExists(path);
      }
      result.push_back(std::move(leftover));
    }
  } catch (...) {
    // Best effort: what was done so far is reported.
  }
  return result;
}

std::vector<std::string> FileMoverLeftoverLines(const std::vector<TFileMoverLeftover>& leftovers) {
  std::vector<std::string> lines;
  for (const TFileMoverLeftover& l : leftovers) {
    for (const std::string& file : l.Restored) {
      lines.push_back(
          Format("Restored \"%s\" from work directory \"%s\" left by a process that is gone", file,
                 l.Path));
    }
    lines.push_back(
        l.Removed ? Format("Removed work directory \"%s\" left by a process that is gone", l.Path)
                  : Format("Kept work directory \"%s\" left by a process that is gone: "
                           "a backup in it could not be restored",
                           l.Path));
  }
  return lines;
}
