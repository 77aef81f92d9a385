// A private scratch directory for the fuzz targets that must give the code
// real files: one per process, on a tmpfs where there is one (rewrites flush
// to disk), removed when the process ends.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "foundation/files/obx_fileutils.h"

inline std::string& FuzzWorkDirPath() {
  static std::string path;
  return path;
}

inline const std::string& WorkDir() {
  std::string& path = FuzzWorkDirPath();
  if (path.empty()) {
    for (const char* base : {"/dev/shm", "/tmp"}) {
      std::string templ = std::string(base) + "/zuvfuzz.XXXXXX";
      if (::mkdtemp(templ.data()) != nullptr) {
        path = templ;
        std::atexit([] { RemoveTree(FuzzWorkDirPath()); });
        return path;
      }
    }
    std::abort();
  }
  return path;
}
