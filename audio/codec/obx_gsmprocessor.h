// The GSM 06.10 codec holder: one libgsm context in the WAV49 packing, where a
// 65-byte pair of two frames codes 320 samples (40 ms at 8000 Hz). Used by the
// protocol thread (one holder to encode, one to decode) and the GSM file
// reader. One thread at a time per holder.
#pragma once

#include <gsm.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "foundation/base/obx_exception.h"

// Root of the codec holder's errors.
class EGSMProcessorError : public Exception {
 public:
  using Exception::Exception;
};

// libgsm could not allocate a context.
class EGSMProcessorCanNotCreateContext : public EGSMProcessorError {
 public:
  EGSMProcessorCanNotCreateContext() : EGSMProcessorError("Could not create GSM context") {}
};

// libgsm refused an option (it was built without the WAV49 packing).
class EGSMProcessorInvalidOperation : public EGSMProcessorError {
 public:
  EGSMProcessorInvalidOperation() : EGSMProcessorError("Invalid GSM operation") {}
};

// Sizes of the WAV49 packing.
constexpr int32_t kGsmFrameSamples = 160;
constexpr int32_t kGsmPairSamples = 320;
constexpr int32_t kGsmPairBytes = 65;
// The first frame takes 32.5 bytes: the decoder reads the second frame from
// byte 33 (the shared half byte is carried in the context), the encoder
// writes it from byte 32 (completing that byte).
constexpr int32_t kGsmPairDecodeFrame2 = 33;
constexpr int32_t kGsmPairEncodeFrame2 = 32;

// The libgsm calls the holder makes outside the coding itself. The default is
// the real library; tests pass their own to make creation or an option fail.
// Option follows gsm_option: the option's previous value (0 or more) on
// success, negative when the library does not know it. Create hands out a
// context made by gsm_create (the holder snapshots its heap block).
struct TGSMLibCalls {
  std::function<gsm()> Create;
  std::function<void(gsm)> Destroy;
  std::function<int(gsm, int, int*)> Option;
};

// gsm_create, gsm_destroy and gsm_option.
TGSMLibCalls GSMLibraryCalls();

// Owns one context, created in WAV49 mode with frame chaining on. Coding
// allocates nothing. DecodePair is virtual so a test can hand the protocol a
// decoder that fails chosen pairs, which libgsm in WAV49 mode never does.
class TGSM49Processor {
 public:
  // Raises EGSMProcessorCanNotCreateContext when no context is made and
  // EGSMProcessorInvalidOperation when an option is refused; the context is
  // destroyed before the exception leaves.
  explicit TGSM49Processor(TGSMLibCalls calls = GSMLibraryCalls());
  virtual ~TGSM49Processor();
  TGSM49Processor(const TGSM49Processor&) = delete;
  TGSM49Processor& operator=(const TGSM49Processor&) = delete;

  // Puts the context back at the start of a pair: frame chaining := 1 and the
  // frame parity to "first frame", so the pair after one that failed half way
  // decodes from its first frame again. The coding history is kept. Raises
  // EGSMProcessorInvalidOperation when the library refuses.
  void ResetFrameChain();

  // Puts the whole context back to the state it had right after
  // construction: the coding history of the last stream (filter memories,
  // long-term predictor, frame chain) is forgotten, the options stay. A new
  // stream, from another talker's encoder or a new transmission of our own,
  // must start from here; decoded against the previous stream's history its
  // first frames come out near full scale. Copies a snapshot taken at
  // construction: nothing is allocated.
  void ResetState();

  // Decodes one 65-byte pair into 320 samples: frame 1 from byte 0, frame 2
  // from byte 33, the second only when the first succeeded. False when a
  // frame failed (samples then undefined); libgsm in WAV49 mode never fails.
  virtual bool DecodePair(const uint8_t* pair, int16_t* samples);

  // Encodes 320 samples into a 65-byte pair: frame 1 at byte 0, frame 2 at
  // byte 32. With ByteMask on, the low 8 bits of every sample are cleared in
  // samples first, so what the caller keeps of them is what was sent.
  void EncodePair(int16_t* samples, uint8_t* pair);

  // The raw context, for callers that call libgsm themselves. Owned here.
  gsm Context() const { return context_; }

  // When on, EncodePair clears the low 8 bits of the samples. Off by default.
  bool ByteMask() const { return byte_mask_; }
  void SetByteMask(bool on) { byte_mask_ = on; }

 private:
  void SetOption(int option, int value);

  TGSMLibCalls calls_;
  gsm context_ = nullptr;
  // The context's bytes as they were after creation and the options.
  std::vector<unsigned char> fresh_;
  bool byte_mask_ = false;
};
