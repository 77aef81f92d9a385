/*
 * Measures a stream by seeking to its end and back.
 */
#include "audio/wave/obx_stream.h"

int64_t TStream::Size() {
  const int64_t here = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(here, soBeginning);
  return size;
}
