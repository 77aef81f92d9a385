#include "audio/codec/obx_gsmprocessor.h"

#include <malloc.h>

#include <cstring>

TGSMLibCalls GSMLibraryCalls() {
  TGSMLibCalls c;
  c.Create = [] { return gsm_create(); };
  c.Destroy = [](gsm g) { gsm_destroy(g); };
  c.Option = [](gsm g, int option, int* value) { return gsm_option(g, option, value); };
  return c;
}

TGSM49Processor::TGSM49Processor(TGSMLibCalls calls) : calls_(std::move(calls)) {
  context_ = calls_.Create();
  if (context_ == nullptr) throw EGSMProcessorCanNotCreateContext();
  try {
    SetOption(GSM_OPT_WAV49, 1);
    SetOption(GSM_OPT_FRAME_CHAIN, 1);
    // libgsm keeps its state layout private; gsm_create allocates it in one
    // block of its own size and fills it, so the block's bytes are the
    // fresh state. The usable size may be a little more than the state; the
    // copy back then also rewrites bytes nobody reads.
    const auto* bytes = reinterpret_cast<const unsigned char*>(context_);
    fresh_.assign(bytes, bytes + malloc_usable_size(context_));
  } catch (...) {
    calls_.Destroy(context_);
    context_ = nullptr;
    throw;
  }
}

TGSM49Processor::~TGSM49Processor() {
  if (context_ != nullptr) calls_.Destroy(context_);
}

// gsm_option answers with the option's previous value, so only a negative
// answer (an option the library was built without) is a refusal; the frame
// chain holds a half byte of coded data and is often above 0.
void TGSM49Processor::SetOption(int option, int value) {
  if (calls_.Option(context_, option, &value) < 0) throw EGSMProcessorInvalidOperation();
}

void TGSM49Processor::ResetFrameChain() {
  SetOption(GSM_OPT_FRAME_CHAIN, 1);
  // libgsm alternates between the two halves of a pair on every call; a pair
  // whose second frame was never decoded leaves it on the wrong half, and
  // every later pair would then decode as noise.
  SetOption(GSM_OPT_FRAME_INDEX, 0);
}

void TGSM49Processor::ResetState() {
  std::memcpy(reinterpret_cast<unsigned char*>(context_), fresh_.data(), fresh_.size());
}

bool TGSM49Processor::DecodePair(const uint8_t* pair, int16_t* samples) {
  // gsm_decode does not write the frame; its prototype only lacks the const.
  gsm_byte* in = const_cast<gsm_byte*>(pair);
  if (gsm_decode(context_, in, samples) != 0) return false;
  return gsm_decode(context_, in + kGsmPairDecodeFrame2, samples + kGsmFrameSamples) == 0;
}

void TGSM49Processor::EncodePair(int16_t* samples, uint8_t* pair) {
  if (byte_mask_) {
    for (int32_t i = 0; i < kGsmPairSamples; ++i)
      samples[i] = static_cast<int16_t>(static_cast<uint16_t>(samples[i]) & 0xFF00u);
  }
  gsm_encode(context_, samples, pair);
  gsm_encode(context_, samples + kGsmFrameSamples, pair + kGsmPairEncodeFrame2);
}
