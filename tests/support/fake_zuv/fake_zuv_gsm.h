// Speech for the fake Zuv server: its own libgsm encoder and decoder in the
// WAV49 packing of the Zuv link (a 65-byte pair codes 320 samples), the
// silence pair servers and clients use as filler, and a tone generator with a
// single-frequency meter, so tests can send speech and check what came back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct gsm_state;

namespace fakezuv {

constexpr size_t kGsmPairBytes = 65;
constexpr size_t kSamplesPerPair = 320;  // 40 ms at 8000 Hz
using GsmPair = std::array<uint8_t, kGsmPairBytes>;

// The 65-byte silence pair.
const GsmPair& SilencePair();
// The pair's bytes as a string, and back (size must be 65).
std::string PairBytes(const GsmPair& pair);
GsmPair PairFromBytes(const std::string& bytes);

// GSM 06.10 encoder with the WAV49 option; keeps libgsm's frame chain from
// pair to pair, so one encoder serves one stream. Not thread-safe.
class GsmEncoder {
 public:
  GsmEncoder();
  ~GsmEncoder();
  GsmEncoder(const GsmEncoder&) = delete;
  GsmEncoder& operator=(const GsmEncoder&) = delete;

  // Codes 320 samples: frame 1 written at byte 0, frame 2 at byte 32.
  GsmPair Encode(const int16_t* samples);
  // Forgets the history of what was coded: the next pair is coded as the
  // first of a talker's new over.
  void Restart();

 private:
  gsm_state* gsm_;
};

// GSM 06.10 decoder with the WAV49 option, for the pairs a client sends.
class GsmDecoder {
 public:
  GsmDecoder();
  ~GsmDecoder();
  GsmDecoder(const GsmDecoder&) = delete;
  GsmDecoder& operator=(const GsmDecoder&) = delete;

  // Decodes one pair (frame 1 read from byte 0, frame 2 from byte 33) into
  // 320 samples; false when libgsm refuses a frame.
  bool Decode(const uint8_t* pair, int16_t* samples);
  // Decodes a packet payload of whole pairs (325 or 65 bytes), appending the
  // samples; false when its size is no multiple of 65 or a frame is refused.
  bool DecodePayload(const std::string& payload, std::vector<int16_t>& samples);

 private:
  gsm_state* gsm_;
};

// A sine at 8000 samples per second whose phase runs on from call to call.
class ToneGenerator {
 public:
  ToneGenerator(double hz, double amplitude) : hz_(hz), amplitude_(amplitude) {}
  // The next count samples.
  std::vector<int16_t> Next(size_t count);

 private:
  double hz_;
  double amplitude_;
  double phase_ = 0;  // radians
};

// Amplitude of the hz component of samples at 8000 per second (Goertzel);
// a full-scale sine of that frequency and amplitude A gives about A.
double ToneAmplitude(const int16_t* samples, size_t count, double hz);
// Root mean square of the samples.
double Rms(const int16_t* samples, size_t count);

}  // namespace fakezuv
