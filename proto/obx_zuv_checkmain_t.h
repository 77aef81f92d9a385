// The command queue of the server checker: the engine pushes "check the
// main server", "alternate between main and backup" and "stop" records, the
// checker thread takes them at the start of each pass. Like every FIFO it
// wakes nobody: the pusher wakes the checker's connection afterwards.
#pragma once

#include <cstdint>

#include "foundation/containers/obx_fifo_ts.h"

// What one command asks of the checker.
enum TZUVCheckerCommandKind : uint8_t {
  chk_CheckMain = 0,  // check the main server (mode 1)
  chk_Alternate = 1,  // alternate between main and backup (mode 2)
  chk_Stop = 2,       // stop checking (mode 0)
};

// One queued command.
struct TZUVCLICheckerCommand {
  TZUVCheckerCommandKind Kind = chk_CheckMain;
};

// Commands taken per pass of the checker.
constexpr int32_t kCheckerCommandsPerPass = 16;

// FIFO of owned command records, block size 16. Any thread may push and
// take; records left in the queue are freed with it.
class TZUVCLICheckerQueue : public TFifoThreadSafe {
 public:
  TZUVCLICheckerQueue();
  ~TZUVCLICheckerQueue() override;

  // Appends one record of the kind (std::bad_alloc when memory runs out,
  // nothing queued then).
  void PushCommand(TZUVCheckerCommandKind kind);
  // Takes up to max of the oldest records (max below 1: none), writes their
  // kinds into kinds in queue order, frees the records and returns the count.
  int32_t TakeCommands(TZUVCheckerCommandKind* kinds, int32_t max);

 protected:
  void FreeItem(void* item) override;
};
