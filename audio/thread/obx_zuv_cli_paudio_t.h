// The audio thread's vocabulary: mode names, the flag bits of its level
// words, the geometry of its buffers, its requests and their time-outs, the
// record of the test tone it asks for, and the events it raises. Shared by
// the thread (obx_zuv_cli_paudio), its owner (the engine's adapter, the
// local test commands) and the tests. Pure values and functions, any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "config/types/obx_zuv_cli_types.h"

// ---- Modes: TZUVAudioMode and AudioModeName live beside the other shared
// enumerations (config/types/obx_zuv_cli_types.h).

// ---- Level words: the peak absolute sample of a device buffer (0..32767) in
// the low bits, and these flags.

constexpr uint32_t kAudioLevelMask = 0xFFFF;
// Capture in CAPT: the blocks go to the engine. Playback without a device or
// after a failed reopen: the queue ran dry or was emptied.
constexpr uint32_t kAudioLevelQueued = 0x1000000;
// Playback: silence was written (prebuffer), the stream stopped or failed.
constexpr uint32_t kAudioLevelSilence = 0x4000000;
// Playback: the queue is empty but the device still sounds.
constexpr uint32_t kAudioLevelSounding = 0x20000000;
// Playback: the queue is empty and all audio is out (DetectorTimeMs passed).
constexpr uint32_t kAudioLevelAllOut = 0x21000000;
// Playback: the configured device failed (a write, or the reopen after it);
// told once per failure. Nothing sounds until kAudioLevelDeviceBack.
constexpr uint32_t kAudioLevelDeviceLost = 0x8000000;
// A playback write that returns this much (plus twice the buffer and the
// stream's latency) after it began counts as a failed write: the card hung.
constexpr int32_t kAudioWriteStallMs = 1000;
// Playback: the first write after a failure went out (a buffer of the
// prebuffer's silence; speech follows).
constexpr uint32_t kAudioLevelDeviceBack = 0x10000000;

// ---- Geometry. A device buffer holds Factor 40-ms blocks; every buffer of
// the thread is sized for the largest case, factor 5 at 48000 Hz.

constexpr int32_t kAudioBlockSamples = 320;  // engine samples per 40-ms block (8000 Hz)
constexpr int32_t kAudioBlockMs = 40;
constexpr int32_t kAudioMaxFactor = 5;
constexpr int32_t kAudioMaxRate = 48000;
constexpr int32_t kAudioMaxEngineSamples = kAudioMaxFactor * kAudioBlockSamples;   // 1600
constexpr int32_t kAudioMaxDeviceFrames = kAudioMaxFactor * (kAudioMaxRate / 25);  // 9600
// Items per storage block of the thread's block queue.
constexpr int32_t kAudioQueueBlockItems = 250;
// Blocks a capture queue keeps (the oldest beyond go back to the pool).
constexpr int32_t kAudioCaptureKeep = 25;
// The thread's stack.
constexpr size_t kAudioStackSize = 4194304;
// Period of the idle tick while stopped without a stream.
constexpr int32_t kAudioIdlePeriodMs = 150;
// Longest pause between reopen attempts after failures.
constexpr int32_t kAudioBackoffMaxMs = 2000;
// How long destruction waits for the thread before it parks it.
constexpr int32_t kAudioHungWaitMs = 2000;
// A drop at the play buffer limit is rounded up to a multiple of this.
constexpr int32_t kAudioDropRound = 5;
// An empty playback queue is followed by a buffer of silence only once the
// card holds no more than this to play (ms); until then the pass waits for
// the next blocks, which would otherwise sound behind that silence. Less
// than this, and the sound server runs dry before the silence reaches it.
constexpr int32_t kAudioPlayCommitMs = 20;
// All audio counts as out this long after the card's buffer and latency
// have run down from the last block's write: the sound server hands what it
// holds on a little behind its own reckoning, and the transmitter must not
// drop under the last syllable.
constexpr int32_t kAudioAllOutMarginMs = 40;

// A device that takes or delivers audio faster than real time (the ALSA
// null and file plugins, a driver that does not pace) is paced by the
// thread's clock once it runs ahead of it by more than the stream's
// latency, two buffers and this much. A card or a sound server never gets
// there: what it hands over or takes at once (a fresh stream's buffer, the
// catch-up after the thread was held up) is about its latency.
constexpr int32_t kAudioPaceSlackMs = 1000;
// The device's clock may run this fraction fast (1/64, 1.6 %, far beyond a
// crystal's drift) before its lead counts towards the margin: a card whose
// stream runs for months never gathers one.
constexpr int32_t kAudioPaceDriftDivisor = 64;

// ---- Requests. The engine's requests never wait: each is recorded with its
// time-out, and a request the thread has not carried out in that time is
// reported once ("HW_START_PLAY: timeout: 1500").

enum TZUVAudioRequest : uint8_t {
  ar_StopPlay,
  ar_StopCapt,
  ar_StartCapt,
  ar_StartCaptBack,
  ar_StartPlay,
};
constexpr int32_t kAudioRequestCount = 5;

// "HW_STOP_PLAY", "HW_STOP_CAPT", "HW_START_CAPT", "HW_START_CAPT_BACK",
// "HW_START_PLAY".
const char16_t* AudioRequestTag(TZUVAudioRequest request);
// Time-out of a start request.
constexpr int32_t kAudioStartTimeoutMs = 1500;
// Time-out of a stop request: three buffers, the stream's latency and 1500.
int32_t AudioStopTimeoutMs(int32_t factor, int32_t streamLatencyMs);

// ---- Helpers.

// The largest absolute value of count samples: 32767 when it reaches 32767,
// else its integer part; 0 for count < 1.
int32_t BlockPeakLevel(const float* samples, int32_t count);
// Whole buffers of factor x 40 ms nearest to ms: (ms + B/2) div B, never
// below 0.
int32_t RoundToBuffers(int32_t ms, int32_t factor);
// n buffers of factor blocks in ms.
int32_t BuffersToMs(int32_t n, int32_t factor);
// Blocks of a limit or pre-capture time: (ms + 20) div 40, never below 0.
int32_t MsToBlocks(int32_t ms);

// ---- Construction flags.

constexpr uint32_t kAudioFlagNoDtmf = 0x01;  // no DTMF detection

// ---- The test tone the PTT line asks for (the radio's tone query fills the
// first nine bytes).
struct TZUVAudioToneParams {
  int32_t Frequency = 0;     // Hz
  float Amplitude = 0;       // 1.0 is full scale
  uint8_t ChannelOrder = 0;  // 0: speech left, tone right; else swapped
  uint8_t Reserved[3] = {};
};
static_assert(sizeof(TZUVAudioToneParams) == 12, "the tone query's record is 12 bytes");

// ---- Events. Each runs only when set. Unless noted they run on the audio
// thread; the texts of a request (wrong mode, time-out) and OnPlaySkipped run
// on the requester's thread. A handler must not block and must not call the
// thread's operations back, except SetTestTone.
struct TZUVAudioPAEvents {
  std::function<void(const std::u16string& text)> OnError;
  std::function<void(const std::u16string& text)> OnWarning;
  std::function<void(const std::u16string& text)> OnDebug;
  std::function<void()> OnIdleTick;  // every 150 ms while stopped without a stream
  std::function<void(uint32_t level, TZUVAudioMode mode)> OnCaptureLevel;
  std::function<void(uint32_t level, TZUVAudioMode mode)> OnPlayLevel;
  std::function<void(bool isInput, TZUVAudioMode mode)> OnStreamOpened;
  std::function<void(TZUVAudioMode mode)> OnStreamClosed;
  std::function<void(int32_t blocks)> OnPlayStopped;  // blocks played since the start
  std::function<void()> OnPoolShort;    // a capture pass got fewer pool blocks than its factor
  std::function<void()> OnPlaySkipped;  // PlayPCMArray dropped blocks
  std::function<void(char16_t digit)> OnDtmfDigit;
  std::function<void()> OnThreadHung;  // destruction parked a thread that did not end
  std::function<void()> OnAudioReinitialized;
  // Asked when a playback stream opens while the test tone is wanted: true
  // and the record filled = mix the tone.
  std::function<bool(TZUVAudioToneParams& tone)> OnToneQuery;
};
