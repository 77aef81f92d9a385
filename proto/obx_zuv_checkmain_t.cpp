#include "proto/obx_zuv_checkmain_t.h"

#include <memory>

TZUVCLICheckerQueue::TZUVCLICheckerQueue() : TFifoThreadSafe(16) {}

TZUVCLICheckerQueue::~TZUVCLICheckerQueue() {
  // The base destructor would drop the records without FreeItem.
  Clear();
}

void TZUVCLICheckerQueue::PushCommand(TZUVCheckerCommandKind kind) {
  auto record = std::make_unique<TZUVCLICheckerCommand>();
  record->Kind = kind;
  Push(record.get());
  record.release();
}

int32_t TZUVCLICheckerQueue::TakeCommands(TZUVCheckerCommandKind* kinds, int32_t max) {
  int32_t taken = 0;
  void* items[kCheckerCommandsPerPass];
  while (taken < max) {
    int32_t want = max - taken;
    if (want > kCheckerCommandsPerPass) want = kCheckerCommandsPerPass;
    // PopArray stops at the end of the head block: loop until it gives none.
    const int32_t n = PopArray(items, want);
    if (n < 1) break;
    for (int32_t i = 0; i < n; ++i) {
      std::unique_ptr<TZUVCLICheckerCommand> record(static_cast<TZUVCLICheckerCommand*>(items[i]));
      kinds[taken++] = record->Kind;
    }
  }
  return taken;
}

void TZUVCLICheckerQueue::FreeItem(void* item) {
  delete static_cast<TZUVCLICheckerCommand*>(item);
}
