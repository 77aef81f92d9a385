// Child process of the safe-rewrite tests: replaces a file again and again,
// alternately with content A and content B, until it is killed, and writes
// one byte to standard output after each commit.
//   obx_file_protect_rewrite_prog FILE TEMPDIR
// A is 70000 bytes of 'a', B 130000 bytes of 'b' (ContentA/ContentB of the
// test).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "foundation/files/obx_file_protect_rewrite.h"
#include "foundation/files/obx_fileutils.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string a(70000, 'a');
  const std::string b(130000, 'b');
  for (unsigned long i = 0;; ++i) {
    const std::string& content = (i % 2 == 0) ? b : a;
    try {
      TFileRewriteProtector p(argv[1], argv[2]);
      TUntypedFile f;
      RewriteFileRaise(f, p.WritePath());
      // Several writes, so that a kill can land between them.
      for (size_t done = 0; done < content.size(); done += 10000) {
        const size_t n = std::min<size_t>(10000, content.size() - done);
        if (BlockWriteCode(f, content.data() + done, static_cast<int32_t>(n)) != 0) return 3;
      }
      if (CloseFileCode(f) != 0) return 3;
      p.Commit();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
    if (::write(1, "+", 1) != 1) return 4;
  }
}
