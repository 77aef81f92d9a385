/*
 * Binds a stream and clears an earlier Abort before reading starts.
 */
#include "audio/wave/obx_sound_file.h"

void TSoundReader::Open(TStream& stream) {
  stream_ = &stream;
  abort_.store(false, std::memory_order_relaxed);
}
