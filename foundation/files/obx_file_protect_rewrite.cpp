#include "foundation/files/obx_file_protect_rewrite.h"

#include "foundation/files/obx_fileutils.h"

TFileRewriteProtector::TFileRewriteProtector(const std::string& file_name,
                                             const std::string& temp_dir, TFileObserver* observer) {
  const std::string full = ExpandFileName(file_name);
  const size_t slash = full.rfind('/');
  const std::string dir = slash == 0 ? "/" : full.substr(0, slash);
  const std::string name = full.substr(slash + 1);
  mover_ = FileMoverCreate("tmp", temp_dir, kFileMoverDirMode, observer);
  try {
    syncro_ = FileMoverAddSyncro(mover_, dir);
    write_path_ = FileMoverAddMasterFile(syncro_, name);
  } catch (...) {
    try {
      FileMoverFree(mover_);
    } catch (...) {
      // The original failure is the one to report.
    }
    throw;
  }
}

TFileRewriteProtector::~TFileRewriteProtector() {
  try {
    FileMoverFree(mover_);
  } catch (...) {
    // Nothing was moved in without Commit, so a rollback here only removes
    // work directories; Commit has already reported its own failures.
  }
}

void TFileRewriteProtector::Commit() {
  if (mover_->State == fms_Committed) return;
  FileMoverCommitAll(mover_);
}
