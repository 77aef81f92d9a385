// The name a worker thread shows in /proc/<pid>/task/<tid>/comm, top -H and
// debuggers, so that per-thread CPU and wake-up figures can be read. Each
// worker names itself first thing on its own thread.
#pragma once

// Names the calling thread. The kernel keeps at most 15 bytes; a longer name
// is cut to that. A failure leaves the old name: a name is only a label.
void SetCurrentThreadName(const char* name);
