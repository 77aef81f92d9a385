// Transactional file mover: replaces files in one or more target
// directories so that each file is at every moment wholly old or wholly new,
// and all of them are put back when any step fails. Used by the safe rewrite
// (obx_file_protect_rewrite) and the configuration-editing commands.
//
// New files are written under a private work directory made inside a
// temporary directory. CopyUp brings that tree into each target directory
// (one rename, or a copy when the temporary directory lies on another file
// system); MoveUp backs each current file up with a hard link (a copy when
// linking is impossible), gives the new file the old file's mode (and owner
// and group when running as root; 0600 for a file that did not exist),
// flushes it to disk and renames it over the final name, which replaces the
// file atomically; Commit removes backups and work trees. Any failure, or
// FileMoverFree before Commit, runs Rollback, which renames each backup back
// over its final name (or erases a file that did not exist before). A
// backup that cannot be restored is never deleted: its work tree stays and
// the error names it.
//
// Records are owned by their creator and used by one thread at a time. Every
// operation checks its record first: "Mover=NIL", "Invalid mover context",
// "Syncro=NIL", "Invalid syncro context". Errors are Exception (the texts
// below) or the EFileException of the file layer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TFileObserver;

constexpr uint32_t kFileMoverTag = 0x88AA5566u;
constexpr uint32_t kFileMoverSyncroTag = 0x668855AAu;
// Mode of every directory the mover creates (work trees hold the new
// content, which may be secret, until it is in place).
constexpr mode_t kFileMoverDirMode = 0700;

// States of a mover: 0 prepared (syncros and files may be added), 1 copied
// up, 2 moved up, 3 rolled back, 4 committed. 3 and 4 are final.
enum TFileMoverState : uint8_t {
  fms_Prepared = 0,
  fms_CopiedUp = 1,
  fms_MovedUp = 2,
  fms_RolledBack = 3,
  fms_Committed = 4
};

struct TFileMover;

// What MoveUp did to one final path, so that Rollback can undo it.
struct TFileMoverBackup {
  std::string FinalPath;   // the file in the target directory
  std::string BackupPath;  // the old file's backup; empty when there was none
  bool MovedIn = false;    // the new file has been renamed over FinalPath
};

// One target directory of a mover (owned by the mover).
struct TFileMoverSyncro {
  uint32_t Tag = kFileMoverSyncroTag;
  TFileMover* Mover = nullptr;
  std::vector<std::string> MasterFiles;  // names relative to TargetDir; at most one
  std::string WorkName;                  // unique name of this syncro's work directory
  std::string TargetDir;                 // absolute, no trailing '/' (but "/" itself)
  std::vector<TFileMoverBackup> MasterBackups;
  // The work tree's lock (flock on its directory), held while the mover
  // lives: a tree nobody holds a lock on belongs to a process that is gone.
  // A second one for the copy made when CopyUp had to copy across file
  // systems. -1 when not held.
  int LockFd = -1;
  int CopyLockFd = -1;

  TFileMoverSyncro() = default;
  TFileMoverSyncro(const TFileMoverSyncro&) = delete;
  TFileMoverSyncro& operator=(const TFileMoverSyncro&) = delete;
  ~TFileMoverSyncro();
};

// A transaction over the files of its syncros.
struct TFileMover {
  uint32_t Tag = kFileMoverTag;
  std::vector<std::unique_ptr<TFileMoverSyncro>> Syncros;  // in order of addition
  std::string NamePrefix;
  uint32_t NameCounter = 0;  // counts every candidate work-directory name tried
  std::string TempDir;       // trimmed, absolute, no trailing '/'
  TFileMoverState State = fms_Prepared;
  mode_t DirMode = kFileMoverDirMode;
  TFileObserver* Observer = nullptr;  // told before every file operation; not owned
};

// A new mover in state 0. temp_dir is trimmed of blanks: empty raises "Temp
// directory must be specified"; it must begin with '/' and have no "." or
// ".." component, else "Relative path is not allowed: \"%s\"". dir_mode is
// the mode of every directory the mover creates.
TFileMover* FileMoverCreate(const std::string& name_prefix, const std::string& temp_dir,
                            mode_t dir_mode = kFileMoverDirMode, TFileObserver* observer = nullptr);

// Adds a target directory (checked like the temporary directory) and makes
// its work directory with the subdirectories "M", "S", "OM" and "OS" in the
// temporary directory. State 0 only, else "Unable add synchro". On a failure
// the work directory is removed again.
TFileMoverSyncro* FileMoverAddSyncro(TFileMover* mover, const std::string& target_dir);

// Registers file_name (relative to the syncro's target directory) as the
// syncro's master file and returns the path under "M" where the caller
// writes the new file (missing directories below "M" are made). State 0
// only ("Unable add file"); a second master file raises "Master file is
// already set for Syncro=\"%s\""; a path with a "." or ".." component is
// refused like the directories, an empty name or one ending in '/' with
// "Invalid file name: \"%s\"".
std::string FileMoverAddMasterFile(TFileMoverSyncro* syncro, const std::string& file_name);

// State 0 -> 1 ("Unable do CopyUp procedure" in another state): makes each
// target directory when missing and brings the work tree into it; across
// file systems (EXDEV) the tree is copied, and a failed copy raises "Unable
// copy directory \"%s\" into \"%s\": %s". A failure rolls back and raises.
void CopyUp(TFileMover* mover);
// State 1 -> 2 ("Unable fullfil MoveUp without previous CopyUp"): backs up
// and replaces every final file as described above, then flushes each
// target directory. A failure rolls back and raises.
void MoveUp(TFileMover* mover);
// State 2 -> 4: erases the backups and removes the work trees (failures
// there are ignored). In state 4 it does nothing; state 3 raises "Unable
// perform Commit after Rollback", any other "Unable perform Commit without
// MoveUp".
void Commit(TFileMover* mover);
// Any state but 4 -> 3 (4 raises "File mover data are already commited",
// 3 does nothing): puts every replaced file back and removes the work trees
// except one that holds a backup it could not restore; such a failure
// raises "Unable restore \"%s\" from backup \"%s\": %s" (final path, backup
// path, reason) after the whole rollback has run.
void Rollback(TFileMover* mover);
// CopyUp, MoveUp and Commit.
void FileMoverCommitAll(TFileMover* mover);
// Rolls back unless the state is 3 or 4, frees the mover and its syncros
// (their tags cleared first) and sets mover to nullptr; an error of the
// rollback is raised after the memory is freed.
void FileMoverFree(TFileMover*& mover);

// What FileMoverRemoveOwnerless did with one work tree.
struct TFileMoverLeftover {
  std::string Path;                   // the work tree
  bool Removed = false;               // false: kept, because a backup in it could not go back
  std::vector<std::string> Restored;  // final paths put back from the tree's backups
};

// Removes from dir the work trees of movers with prefix whose process is gone
// (killed in the middle of a transaction): the directories named like the
// mover's work directories that nobody holds the lock of. A tree that still
// holds the backup of a file whose final path is missing (killed between the
// backup and the move-in) first puts that backup back; a tree whose backup
// cannot go back is kept. A tree whose owner still runs is never touched.
// Returns what it did, one entry per tree; never raises.
std::vector<TFileMoverLeftover> FileMoverRemoveOwnerless(const std::string& dir,
                                                         const std::string& name_prefix);
// One report line per tree and per file put back:
//   Restored "<final path>" from work directory "<tree>" left by a process that is gone
//   Removed work directory "<tree>" left by a process that is gone
//   Kept work directory "<tree>" left by a process that is gone: a backup in it could not be
//   restored
std::vector<std::string> FileMoverLeftoverLines(const std::vector<TFileMoverLeftover>& leftovers);
