// The readers' abort flag set from another thread while a read waits on a
// slow stream: the read returns at its next step and later reads give 0
// until the next Open.
#include "audio/wave/obx_sound_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/wave/obx_mapped_memory_stream.h"
#include "audio/wave/obx_wave_file_gsm.h"
#include "audio/wave/obx_wave_file_pcm.h"
#include "tests/support/test_support.h"
#include "tests/support/wav_writer.h"

namespace {

// A memory stream whose reads after the first `free_reads` wait until the
// test opens the gate, as a slow disk would.
class GatedStream : public TMappedMemoryStream {
 public:
  GatedStream(const std::string& bytes, int free_reads)
      : TMappedMemoryStream(bytes.data(), static_cast<int64_t>(bytes.size())),
        free_reads_(free_reads) {}
  int32_t Read(void* buffer, int32_t count) override {
    if (free_reads_-- <= 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      waiting_ = true;
      cv_.wait(lock, [this] { return open_; });
    }
    return TMappedMemoryStream::Read(buffer, count);
  }
  bool Waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }
  void OpenGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  int free_reads_;  // the reading thread's own
  std::mutex mutex_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool open_ = false;
};

std::string PcmFile() {
  std::string data;
  for (int i = 0; i < 100000; ++i) data += testsupport::Le16(static_cast<uint16_t>(i * 31));
  return testsupport::WavFile(testsupport::FmtPcm(1, 1, 8000, 16), data);
}

std::string GsmFile() {
  std::string data;
  for (int i = 0; i < 600 * 65; ++i) data += static_cast<char>(i * 7);
  return testsupport::WavBuilder()
      .Chunk("fmt ", testsupport::FmtGsm())
      .Chunk("fact", testsupport::Le32(0))
      .Chunk("data", data)
      .Build();
}

TEST(WaveReaderAbortThreaded, AbortFromAnotherThreadEndsAReadInProgress) {
  struct Case {
    const char* what;
    std::string bytes;
    std::unique_ptr<TSoundReader> reader;
    int32_t request;
  };
  Case cases[] = {
      {"PCM", PcmFile(), std::make_unique<TWaveFilePcm>(0), 100000},
      {"PCM converting", PcmFile(), std::make_unique<TWaveFilePcm>(16000), 100000},
      {"GSM", GsmFile(), std::make_unique<TWaveFileGsm>(), 600},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Count the header's reads on an ungated copy, then gate the reads
    // after them and one data read.
    int header_reads = 0;
    {
      class Counting : public TMappedMemoryStream {
       public:
        Counting(const std::string& b, int& n)
            : TMappedMemoryStream(b.data(), static_cast<int64_t>(b.size())), n_(n) {}
        int32_t Read(void* buffer, int32_t count) override {
          ++n_;
          return TMappedMemoryStream::Read(buffer, count);
        }
        int& n_;
      } counting(c.bytes, header_reads);
      c.reader->Open(counting);
      c.reader->Close();
    }
    GatedStream gated(c.bytes, header_reads + 1);
    c.reader->Open(gated);
    std::vector<float> dest(static_cast<size_t>(c.request) * c.reader->SamplesPerBlock());
    std::atomic<int32_t> result{-1};
    std::thread t([&] { result = c.reader->rdrReadBlocks(dest.data(), c.request, 1.0f); });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return gated.Waiting(); }));
    c.reader->Abort();
    gated.OpenGate();
    t.join();
    EXPECT_GE(result.load(), 0);
    EXPECT_LT(result.load(), c.request);
    EXPECT_EQ(c.reader->rdrReadBlocks(dest.data(), c.request, 1.0f), 0);
    c.reader->Close();
  }
}

}  // namespace
