/*
 * Turns the result codes and null records of PortAudio calls into exceptions, so a caller gets
 * either a usable result or an EPortAudioException. A null record carries no code of its own, so a
 * fixed one is supplied; opening and starting a stream pass on the code they received. Messages
 * start from PaErrorText, and only the open path adds host or rate details.
 */
#include "audio/devices/obx_portaudio.h"

#include <utility>

#include "audio/devices/obx_pa_backend.h"
#include "foundation/base/obx_format.h"

namespace {

constexpr int32_t kNoDeviceInfo = -9985;
constexpr int32_t kNoStreamInfo = -9996;

// The name of the host API that reported the last host error; its type
// number when the library lists no such host API.
std::string HostApiName(PaHostApiTypeId type) {
  TZUVPaBackend& pa = PaBackend();
  // An unlisted type comes back as a negative error code, so the index is tested before it is used
  // for a lookup.
  const PaHostApiIndex index = pa.HostApiTypeIdToHostApiIndex(type);
  const PaHostApiInfo* info = index >= 0 ? pa.GetHostApiInfo(index) : nullptr;
  if (info != nullptr && info->name != nullptr) return info->name;
  return Format("host API %d", static_cast<int32_t>(type));
}

}  // namespace

EPortAudioException::EPortAudioException(int32_t code, std::string text)
    : Exception(std::move(text)), Code(code) {}

EPortAudioException EPortAudioException::CreateFromCode(int32_t code) {
  return EPortAudioException(code, PaErrorText(code));
}

std::string PaErrorText(int32_t code) {
  const char* text = PaBackend().GetErrorText(code);
  return text != nullptr ? std::string(text) : std::string();
}

const PaDeviceInfo& GetPaDeviceInfo(PaDeviceIndex index) {
  const PaDeviceInfo* info = PaBackend().GetDeviceInfo(index);
  if (info == nullptr) throw EPortAudioException::CreateFromCode(kNoDeviceInfo);
  // The record is memory the library owns, so the reference must not be used after PortAudio
  // terminates.
  return *info;
}

void OpenPaStream(PaStream*& stream, const PaStreamParameters* inputParameters,
                  const PaStreamParameters* outputParameters, double sampleRate,
                  unsigned long framesPerBuffer, PaStreamFlags flags) {
  stream = nullptr;
  // The library writes to a local handle, so the caller's stream receives one only after success
  // and stays null on failure.
  PaStream* opened = nullptr;
  const PaError code = PaBackend().OpenStream(&opened, inputParameters, outputParameters,
                                              sampleRate, framesPerBuffer, flags);
  if (code == paNoError) {
    stream = opened;
    return;
  }
  std::string text = PaErrorText(code);
  if (code == paUnanticipatedHostError) {
    // PortAudio's host error record is meaningful only after this particular code.
    const PaHostErrorInfo* host = PaBackend().GetLastHostErrorInfo();
    if (host != nullptr) {
      // With host API ALSA and host code -16 this adds "; ALSA: error -16".
      text += "; " + HostApiName(host->hostApiType) +
              Format(": error %d", static_cast<int64_t>(host->errorCode));
      if (host->errorText != nullptr && host->errorText[0] != '\0') {
        text += ": ";
        text += host->errorText;
      }
    }
  } else if (code == paInvalidSampleRate) {
    text += Format(": %.15g", sampleRate);
  }
  throw EPortAudioException(code, std::move(text));
}

void StartPaStream(PaStream* stream) {
  const PaError code = PaBackend().StartStream(stream);
  if (code != paNoError) throw EPortAudioException::CreateFromCode(code);
}

const PaStreamInfo& GetPaStreamInfo(PaStream* stream) {
  const PaStreamInfo* info = PaBackend().GetStreamInfo(stream);
  if (info == nullptr) throw EPortAudioException::CreateFromCode(kNoStreamInfo);
  return *info;
}
