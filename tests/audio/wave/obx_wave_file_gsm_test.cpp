// The GSM 06.10 reader: sox's GSM file decodes to exactly what sox decodes,
// the header checks come in their order with their texts, a block the codec
// refuses yields nothing, and the one codec context runs on across files.
#include "audio/wave/obx_wave_file_gsm.h"

#include <gsm.h>
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "audio/wave/obx_mapped_memory_stream.h"
#include "audio/wave/obx_zuv_filestream.h"
#include "tests/audio/wave/wave_fixtures.h"
#include "tests/support/wav_writer.h"

namespace {

using testsupport::FmtGsm;
using testsupport::GsmFmt;
using testsupport::Le32;
using testsupport::WavBuilder;
using wavetest::ReadAll;

// n 65-byte blocks of a bare WAV49 coder fed a sweep.
std::string Blocks(int n, int first = 0) {
  gsm g = gsm_create();
  int one = 1;
  gsm_option(g, GSM_OPT_WAV49, &one);
  std::string out;
  // The coder carries state from frame to frame, so the blocks before `first` are encoded too and
  // only left out of the result. Blocks(5, 4) encodes nine blocks and returns numbers 4 to 8,
  // which continue exactly where Blocks(4) stops.
  for (int b = 0; b < first + n; ++b) {
    gsm_signal s[320];
    for (int i = 0; i < 320; ++i) {
      s[i] = static_cast<gsm_signal>(8000 * std::sin((b * 320 + i) * (0.2 + 0.0004 * i)));
    }
    gsm_byte pair[65];
    gsm_encode(g, s, pair);
    // In WAV49 mode two 160-sample frames share 65 bytes. The coder writes 32 bytes for the first
    // frame and holds back its last four bits, which open the 33 bytes of the second, hence the
    // offset 32. The two calls must stay in this order on the same context.
    gsm_encode(g, s + 160, pair + 32);
    if (b >= first) out.append(reinterpret_cast<char*>(pair), 65);
  }
  gsm_destroy(g);
  return out;
}

// The fact chunk says 320 samples however many blocks `data` holds. The tests with more blocks
// still expect all of them, so the reader must not take its length from that value.
std::string GsmWav(const std::string& data, const GsmFmt& f = GsmFmt()) {
  return WavBuilder().Chunk("fmt ", FmtGsm(f)).Chunk("fact", Le32(320)).Chunk("data", data).Build();
}

// The samples a fresh bare decoder gives for the blocks.
std::vector<float> BareDecode(const std::string& blocks) {
  gsm g = gsm_create();
  int one = 1;
  gsm_option(g, GSM_OPT_WAV49, &one);
  gsm_option(g, GSM_OPT_FRAME_CHAIN, &one);
  std::vector<float> out;
  // A tail shorter than 65 bytes is dropped, as the reader is expected to do.
  for (size_t at = 0; at + 65 <= blocks.size(); at += 65) {
    gsm_byte* p = reinterpret_cast<gsm_byte*>(const_cast<char*>(blocks.data() + at));
    gsm_signal s[320];
    gsm_decode(g, p, s);
    // Decoding splits the pair the other way round from encoding: the first call takes 33 bytes
    // and keeps the spare half byte of the last one for the second call, which reads the remaining
    // 32.
    gsm_decode(g, p + 33, s + 160);
    out.insert(out.end(), s, s + 320);
  }
  gsm_destroy(g);
  return out;
}

TEST(WaveFileGsm, DecodesSoxFileAsSoxDoes) {
  const std::string path = wavetest::WaveFixture("gsm.wav");
  const std::vector<int16_t> sox = wavetest::SoxDecode(path);
  TZUVFileStream s(path, fmOpenRead);
  TWaveFileGsm r;
  r.Open(s);
  // sox's data chunk: 13 blocks and one byte, which is no block.
  EXPECT_EQ(r.DataSize(), 13 * 65 + 1);
  EXPECT_EQ(r.Channels(), 1);
  EXPECT_EQ(r.SampleRate(), 8000);
  EXPECT_EQ(r.BytesPerSample(), 2);
  // The block figures describe decoded 16-bit audio, 320 samples of 2 bytes, and not the 65 bytes
  // a block takes in the file.
  EXPECT_EQ(r.BytesPerBlock(), 640);
  EXPECT_EQ(r.SamplesPerBlock(), 320);
  EXPECT_EQ(r.BlockAlign(), 640);
  const std::vector<float> got = ReadAll(r, 1);
  ASSERT_EQ(got.size(), 13u * 320);
  ASSERT_GE(sox.size(), got.size());
  // Samples are floats on the 16-bit integer scale, not scaled to 1.0, so they can be compared
  // exactly.
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], sox[i]) << i;
}

TEST(WaveFileGsm, BlocksComeTimesTheGainInAnyRequestSize) {
  const std::string blocks = Blocks(300);
  // Three stray bytes after the last whole block must add no samples.
  const std::string wav = GsmWav(blocks + "xyz");
  const std::vector<float> want = BareDecode(blocks);
  // The sizes cover single blocks, an even split, an uneven one (252, then 48) and a request
  // larger than the 300 blocks there are.
  for (int32_t request : {1, 5, 252, 400}) {
    TMappedMemoryStream s(wav.data(), static_cast<int64_t>(wav.size()));
    TWaveFileGsm r;
    r.Open(s);
    const std::vector<float> got = ReadAll(r, request, 0.5f);
    ASSERT_EQ(got.size(), want.size()) << request;
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i], want[i] * 0.5f) << request << " " << i;
  }
}

TEST(WaveFileGsm, HeaderChecksInTheirOrder) {
  // Starts from the default fmt fields and changes only those named, so a case has no faults but
  // its own.
  auto with = [](auto change) {
    GsmFmt f;
    change(f);
    return f;
  };
  const std::string d = Blocks(1);
  // Cases with two faults pin the order of the checks: stereo at 11025 Hz must report the
  // channels, and 11025 Hz with block align 64 must report the rate.
  const struct {
    const char* what;
    std::string bytes;
    const char* text;
  } cases[] = {
      {"16-byte fmt", testsupport::WavFile(testsupport::FmtPcm(49, 1, 8000, 0, 65), d),
       "Header of wave gsm 610 file is corrupted"},
      {"PCM", GsmWav(d, with([](GsmFmt& f) { f.Tag = 1; })), "Not GSM format"},
      {"stereo at 11025 Hz", GsmWav(d, with([](GsmFmt& f) { f.Channels = 2, f.Rate = 11025; })),
       "Not mono sound"},
      {"11025 Hz with block align 64",
       GsmWav(d, with([](GsmFmt& f) { f.Rate = 11025, f.BlockAlign = 64; })),
       "Sample rate is not 8000 Hz: 11025"},
      {"block align 64", GsmWav(d, with([](GsmFmt& f) { f.BlockAlign = 64; })), "Not GSM format"},
      {"extra size 0", GsmWav(d, with([](GsmFmt& f) { f.ExtraSize = 0; })),
       "Unknown format of header of wave gsm 610 file"},
      {"160 samples per block", GsmWav(d, with([](GsmFmt& f) { f.SamplesPerBlock = 160; })),
       "Unknown format of header of wave gsm 610 file"},
      {"no fact", testsupport::WavFile(FmtGsm(), d), "No \"fact\" chunk in wave"},
      {"8-byte fact",
       WavBuilder()
           .Chunk("fmt ", FmtGsm())
           .Chunk("fact", Le32(1) + Le32(2))
           .Chunk("data", d)
           .Build(),
       "No \"fact\" chunk in wave"},
      {"header walk first", "RIFF" + Le32(4) + "WAVX", "File is not WAVE"},
  };
  for (const auto& c : cases) {
    TMappedMemoryStream s(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
    TWaveFileGsm r;
    try {
      r.Open(s);
      ADD_FAILURE() << c.what << ": opened";
    } catch (const EWaveFileError& e) {
      EXPECT_STREQ(e.what(), c.text) << c.what;
    }
    // A failed Open must leave the reader closed.
    EXPECT_FALSE(r.Opened());
  }
}

// A decoder that refuses chosen blocks (by their number in the read).
class RefusingCodec : public TGSM49Processor {
 public:
  explicit RefusingCodec(std::set<int> refused) : refused_(std::move(refused)) {}
  bool DecodePair(const uint8_t* pair, int16_t* samples) override {
    // The real decoder runs even for a block about to be refused, so its state moves on and later
    // blocks still match an undisturbed decode. Calling it first also means `n_` advances on every
    // call, whatever the decoder returns.
    const bool ok = TGSM49Processor::DecodePair(pair, samples);
    return refused_.count(n_++) == 0 && ok;
  }

 private:
  std::set<int> refused_;
  int n_ = 0;
};

TEST(WaveFileGsm, ARefusedBlockYieldsNothing) {
  const std::string blocks = Blocks(6);
  const std::string wav = GsmWav(blocks);
  TMappedMemoryStream s(wav.data(), static_cast<int64_t>(wav.size()));
  TWaveFileGsm r(std::make_unique<RefusingCodec>(std::set<int>{1, 4}));
  r.Open(s);
  std::vector<float> buf(6 * 320);
  // Six blocks are consumed but four are returned, packed without gaps: file block 2 lands at
  // buf[320], right after block 0. The next read therefore finds nothing left.
  EXPECT_EQ(r.rdrReadBlocks(buf.data(), 6, 1.0f), 4);
  const std::vector<float> all = BareDecode(blocks);
  const int kept[] = {0, 2, 3, 5};
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 320; ++i) ASSERT_EQ(buf[k * 320 + i], all[kept[k] * 320 + i]) << k;
  }
  EXPECT_EQ(r.rdrReadBlocks(buf.data(), 6, 1.0f), 0);
}

// Two files in a row through one reader decode as one stream of blocks
// through one context: opening the second does not reset the codec.
TEST(WaveFileGsm, TheCodecContextRunsOnAcrossFiles) {
  const std::string first = Blocks(4);
  // Encoded as the continuation of `first`, so the two files together equal one unbroken run of
  // nine blocks.
  const std::string second = Blocks(5, 4);
  const std::string a = GsmWav(first);
  const std::string b = GsmWav(second);
  TWaveFileGsm r;
  TMappedMemoryStream sa(a.data(), static_cast<int64_t>(a.size()));
  r.Open(sa);
  std::vector<float> got = ReadAll(r, 3);
  r.Close();
  TMappedMemoryStream sb(b.data(), static_cast<int64_t>(b.size()));
  r.Open(sb);
  const std::vector<float> more = ReadAll(r, 3);
  got.insert(got.end(), more.begin(), more.end());
  const std::vector<float> want = BareDecode(first + second);
  EXPECT_EQ(got, want);
  // A fresh context would decode the second file otherwise.
  EXPECT_NE(BareDecode(second), std::vector<float>(want.begin() + 4 * 320, want.end()));
}

TEST(WaveFileGsm, AbortEndsReadingUntilTheNextOpen) {
  const std::string wav = GsmWav(Blocks(10));
  TMappedMemoryStream s(wav.data(), static_cast<int64_t>(wav.size()));
  TWaveFileGsm r;
  r.Open(s);
  std::vector<float> buf(320 * 10);
  EXPECT_EQ(r.rdrReadBlocks(buf.data(), 2, 1.0f), 2);
  r.Abort();
  // Eight blocks are still unread here, so the 0 comes from the abort and not from the end of the
  // data.
  EXPECT_EQ(r.rdrReadBlocks(buf.data(), 2, 1.0f), 0);
  r.Close();
  // The stream has moved past the header, so it is rewound before being opened again.
  s.SetPosition(0);
  r.Open(s);
  EXPECT_EQ(r.rdrReadBlocks(buf.data(), 10, 1.0f), 10);
}

}  // namespace
