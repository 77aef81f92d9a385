// Anonymous pipes for the pipe waiter and for the front end's start-status
// channel between the daemon and the process that launched it.
#pragma once

#include <cstdint>

// Creates a pipe whose two ends are close-on-exec, plus any extra O_* flags
// that pipe2 accepts (the pipe waiter asks for O_NONBLOCK). On success fills
// fds (read end, write end) and returns 0; on failure returns a negative
// value, keeps errno and leaves fds untouched.
int32_t CreatePipeFds(int (&fds)[2], int extra_flags = 0);
