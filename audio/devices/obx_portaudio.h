// PortAudio failures as exceptions, and the few library calls whose failure
// the audio thread and the device layer must not overlook. Every call goes
// through the backend seam (obx_pa_backend). Any thread that owns the
// stream it passes.
#pragma once

#include <portaudio.h>

#include <cstdint>
#include <string>

#include "foundation/base/obx_exception.h"

// A PortAudio call failed; Code is the library's error code.
class EPortAudioException : public Exception {
 public:
  EPortAudioException(int32_t code, std::string text);
  // The library's error text of code as the message.
  static EPortAudioException CreateFromCode(int32_t code);

  int32_t Code;
};

// The library's error text of code ("Invalid sample rate" ...); empty when it
// has none.
std::string PaErrorText(int32_t code);

// The device's record; a device the library does not know raises code -9985.
const PaDeviceInfo& GetPaDeviceInfo(PaDeviceIndex index);

// Opens a blocking stream (no callback, no user data); either parameter may
// be nullptr. On failure stream becomes nullptr and EPortAudioException is
// raised with the library's text, for -9999 (unanticipated host error)
// followed by "; ", the host API's name, ": error ", the host's code and,
// when it has one, ": " and the host's text; for -9997 (invalid sample rate)
// followed by ": " and the rate ("7000", "44100.5").
void OpenPaStream(PaStream*& stream, const PaStreamParameters* inputParameters,
                  const PaStreamParameters* outputParameters, double sampleRate,
                  unsigned long framesPerBuffer, PaStreamFlags flags);

// Starts the stream; a non-zero result raises it.
void StartPaStream(PaStream* stream);

// The stream's record (latencies, rate); none raises code -9996.
const PaStreamInfo& GetPaStreamInfo(PaStream* stream);
