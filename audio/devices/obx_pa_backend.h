// The seam below every PortAudio call of the program. The device layer, the
// stream wrappers of obx_portaudio and the audio thread call the library only
// through PaBackend(), whose default passes each call straight to PortAudio.
// Tests install a scripted backend (tests/support/pa_script/) to choose host
// APIs and devices, make calls fail, throw, block or run at a paced device
// clock, and to read back what was called.
//
// Only blocking streams exist here: OpenStream takes no callback and no user
// data. The structures are PortAudio's own (PaDeviceInfo, PaStreamInfo ...);
// a backend keeps what it returns valid until its next Initialize/Terminate
// (device and host API records) or until the stream is closed (stream info),
// as the library does.
#pragma once

#include <portaudio.h>

class TZUVPaBackend {
 public:
  virtual ~TZUVPaBackend() = default;

  virtual PaError Initialize() = 0;
  virtual PaError Terminate() = 0;

  virtual PaHostApiIndex GetHostApiCount() = 0;
  virtual const PaHostApiInfo* GetHostApiInfo(PaHostApiIndex hostApi) = 0;
  virtual PaHostApiIndex HostApiTypeIdToHostApiIndex(PaHostApiTypeId type) = 0;
  virtual PaDeviceIndex HostApiDeviceIndexToDeviceIndex(PaHostApiIndex hostApi,
                                                        int hostApiDeviceIndex) = 0;
  virtual const PaDeviceInfo* GetDeviceInfo(PaDeviceIndex device) = 0;

  virtual PaError OpenStream(PaStream** stream, const PaStreamParameters* inputParameters,
                             const PaStreamParameters* outputParameters, double sampleRate,
                             unsigned long framesPerBuffer, PaStreamFlags flags) = 0;
  virtual PaError StartStream(PaStream* stream) = 0;
  virtual PaError StopStream(PaStream* stream) = 0;
  virtual PaError AbortStream(PaStream* stream) = 0;
  virtual PaError CloseStream(PaStream* stream) = 0;
  virtual const PaStreamInfo* GetStreamInfo(PaStream* stream) = 0;
  virtual PaError ReadStream(PaStream* stream, void* buffer, unsigned long frames) = 0;
  // Frames a read would take without waiting; negative when the backend
  // cannot tell (a read then simply waits for its frames).
  virtual signed long GetStreamReadAvailable(PaStream* /*stream*/) { return -1; }
  virtual PaError WriteStream(PaStream* stream, const void* buffer, unsigned long frames) = 0;

  virtual const char* GetErrorText(PaError code) = 0;
  virtual const PaHostErrorInfo* GetLastHostErrorInfo() = 0;
};

// The backend all PortAudio calls go through: the library, unless a test
// installed another. Any thread.
TZUVPaBackend& PaBackend();

// The library itself (what PaBackend() is by default).
TZUVPaBackend& LibraryPaBackend();

// Installs backend for the object's lifetime and puts the previous one back
// when destroyed. Install before any thread touches PortAudio and destroy
// after the last one is done; scopes nest.
class TZUVPaBackendInstall {
 public:
  explicit TZUVPaBackendInstall(TZUVPaBackend& backend);
  ~TZUVPaBackendInstall();
  TZUVPaBackendInstall(const TZUVPaBackendInstall&) = delete;
  TZUVPaBackendInstall& operator=(const TZUVPaBackendInstall&) = delete;

 private:
  TZUVPaBackend* previous_;
};
