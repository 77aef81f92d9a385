// The three sounds built into the program, played when no sound file is
// configured for a service sound or the configured one cannot be played.
// Each is a GSM 06.10 WAV file (tag 49, mono, 8000 Hz, a 60-byte header with
// a 20-byte fmt and a 4-byte fact chunk, whole 65-byte blocks), embedded at
// build time from audio/wave/sounds/ and read through TMappedMemoryStream.
#pragma once

#include <cstdint>

enum TZUVBuiltinSound : uint8_t {
  BuiltinCourtesy,  // 6 blocks, 240 ms, 450 bytes
  BuiltinBegin,     // 10 blocks, 400 ms, 710 bytes
  BuiltinAlert,     // 30 blocks, 1200 ms, 2010 bytes
};

// The bytes of one built-in sound file; static, never freed.
struct TZUVBuiltinSoundData {
  const uint8_t* Data;
  int32_t Size;
};

// Any value but the three above gives {nullptr, 0}.
TZUVBuiltinSoundData BuiltinSoundData(TZUVBuiltinSound sound);
