#include "foundation/system/obx_pipe_fds.h"

#include <fcntl.h>
#include <unistd.h>

int32_t CreatePipeFds(int (&fds)[2], int extra_flags) {
  int made[2];
  // Both flags are given to pipe2 itself so that no fork between creating the
  // pipe and marking it can leak an end into a child program.
  if (pipe2(made, O_CLOEXEC | extra_flags) != 0) return -1;
  fds[0] = made[0];
  fds[1] = made[1];
  return 0;
}
