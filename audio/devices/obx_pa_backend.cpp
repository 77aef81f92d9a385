/*
 * Forwards backend calls unchanged to the PortAudio functions of the same name and decides which
 * backend callers get. One atomic pointer holds the installed replacement; while it is null,
 * PaBackend() falls back to a single shared library object. Install guards swap that pointer and
 * later restore it, so they must be destroyed in reverse order of creation.
 */
#include "audio/devices/obx_pa_backend.h"

#include <atomic>

namespace {

class TLibraryBackend final : public TZUVPaBackend {
 public:
  PaError Initialize() override { return Pa_Initialize(); }
  PaError Terminate() override { return Pa_Terminate(); }
  PaHostApiIndex GetHostApiCount() override { return Pa_GetHostApiCount(); }
  const PaHostApiInfo* GetHostApiInfo(PaHostApiIndex hostApi) override {
    return Pa_GetHostApiInfo(hostApi);
  }
  PaHostApiIndex HostApiTypeIdToHostApiIndex(PaHostApiTypeId type) override {
    return Pa_HostApiTypeIdToHostApiIndex(type);
  }
  PaDeviceIndex HostApiDeviceIndexToDeviceIndex(PaHostApiIndex hostApi,
                                                int hostApiDeviceIndex) override {
    return Pa_HostApiDeviceIndexToDeviceIndex(hostApi, hostApiDeviceIndex);
  }
  const PaDeviceInfo* GetDeviceInfo(PaDeviceIndex device) override {
    return Pa_GetDeviceInfo(device);
  }
  PaError OpenStream(PaStream** stream, const PaStreamParameters* inputParameters,
                     const PaStreamParameters* outputParameters, double sampleRate,
                     unsigned long framesPerBuffer, PaStreamFlags flags) override {
    // The two nulls are the callback and its user data; without a callback PortAudio opens a
    // blocking stream, which ReadStream and WriteStream need.
    return Pa_OpenStream(stream, inputParameters, outputParameters, sampleRate, framesPerBuffer,
                         flags, nullptr, nullptr);
  }
  PaError StartStream(PaStream* stream) override { return Pa_StartStream(stream); }
  PaError StopStream(PaStream* stream) override { return Pa_StopStream(stream); }
  PaError AbortStream(PaStream* stream) override { return Pa_AbortStream(stream); }
  PaError CloseStream(PaStream* stream) override { return Pa_CloseStream(stream); }
  const PaStreamInfo* GetStreamInfo(PaStream* stream) override {
    return Pa_GetStreamInfo(stream);
  }
  PaError ReadStream(PaStream* stream, void* buffer, unsigned long frames) override {
    return Pa_ReadStream(stream, buffer, frames);
  }
  signed long GetStreamReadAvailable(PaStream* stream) override {
    return Pa_GetStreamReadAvailable(stream);
  }
  PaError WriteStream(PaStream* stream, const void* buffer, unsigned long frames) override {
    return Pa_WriteStream(stream, buffer, frames);
  }
  const char* GetErrorText(PaError code) override { return Pa_GetErrorText(code); }
  const PaHostErrorInfo* GetLastHostErrorInfo() override { return Pa_GetLastHostErrorInfo(); }
};

TLibraryBackend& Library() {
  // Built on the first call; C++ guarantees one initialisation even when threads race here.
  static TLibraryBackend backend;
  return backend;
}

// Not owned: an installed backend must outlive its guard.
std::atomic<TZUVPaBackend*> g_installed{nullptr};

}  // namespace

TZUVPaBackend& LibraryPaBackend() { return Library(); }

TZUVPaBackend& PaBackend() {
  // Loaded once, so the null test and the dereference use the same pointer even if an install
  // happens in between.
  TZUVPaBackend* b = g_installed.load(std::memory_order_acquire);
  return b != nullptr ? *b : Library();
}

// With A installed and then B, B's guard keeps A; the outermost guard keeps null, which brings the
// library back.
TZUVPaBackendInstall::TZUVPaBackendInstall(TZUVPaBackend& backend)
    : previous_(g_installed.exchange(&backend, std::memory_order_acq_rel)) {}

TZUVPaBackendInstall::~TZUVPaBackendInstall() {
  g_installed.store(previous_, std::memory_order_release);
}
