// Safe rewrite of one file: the file is at every moment either wholly old or
// wholly new. The caller writes the complete new content to WritePath() and
// commits; a failure, or destruction without Commit, leaves the old file as
// it was. Used by the state files and every other writer that replaces a
// file holding settings or secrets. A thin use of the file mover
// (obx_file_mover) with one target directory and one master file.
#pragma once

#include <string>

#include "foundation/files/obx_file_mover.h"

class TFileObserver;

class TFileRewriteProtector {
 public:
  // Prepares the rewrite of file_name (made absolute against the working
  // directory). The work directory is made inside temp_dir, which must be
  // an absolute path without "." or ".." components ("Temp directory must
  // be specified", "Relative path is not allowed: \"%s\"" or a file error
  // otherwise). Give the file's own directory to keep every rename on one
  // file system. observer (not owned) is told of every file operation.
  TFileRewriteProtector(const std::string& file_name, const std::string& temp_dir,
                        TFileObserver* observer = nullptr);
  // Without a successful Commit: removes the work directory and leaves the
  // file as it was. Never throws.
  ~TFileRewriteProtector();
  TFileRewriteProtector(const TFileRewriteProtector&) = delete;
  TFileRewriteProtector& operator=(const TFileRewriteProtector&) = delete;

  // Where the caller creates and writes the whole new file, closing it
  // before Commit.
  const std::string& WritePath() const { return write_path_; }

  // Puts the new file in place (keeping the old file's mode, owner and
  // group; 0600 for a new file) and removes the work directory. A failure
  // restores the old file and raises. A second Commit does nothing.
  void Commit();

 private:
  std::string write_path_;
  TFileMover* mover_ = nullptr;         // owned
  TFileMoverSyncro* syncro_ = nullptr;  // owned by mover_
};
