// The test access of the audio thread: reaches the thread's core, so a test
// (or a benchmark) built with TZUVAudioPASeams::StartThread false runs the
// thread's steps on its own thread: a start request's work, single passes,
// the passes' internals; and reads what the thread keeps to itself.
#pragma once

#include "audio/thread/obx_zuv_cli_paudio.h"
#include "audio/thread/obx_zuv_cli_paudio_core.h"

class TZUVAudioPATestAccess {
 public:
  explicit TZUVAudioPATestAccess(TZUVAudioPA& a) : c_(*a.core_) {}
  TZUVAudioPACore& Core() { return c_; }

  // One pass of the loop (requests, then one read or write, or the software
  // clock, which sleeps until a wake: only with a stream open).
  void Pass() { c_.Pass(); }
  // The pending requests' work only (opens and closes; no pass).
  void Serve() { c_.ServeRequests(); }
  // A start request's work for the current mode: resolve, open.
  void StartStream(bool isInput) { c_.StartStream(isInput); }
  void CapturePass() { c_.CapturePass(c_.CurrentMode()); }
  void PlaybackPass() { c_.PlaybackPass(); }
  void AbortClose() { c_.AbortClose(); }
  bool StreamOpen() const { return c_.StreamOpen(); }
  bool RequestPending() const { return c_.RequestPending(); }
  int32_t DeviceIndex() const { return c_.device_index_; }
  int32_t DetectorMs() const { return c_.detector_ms_; }
  int32_t PrebufferLeft() const { return c_.prebuffer_left_; }
  int32_t DropPending() const { return c_.drop_pending_.load(); }
  int32_t PrebufferBlocks() const { return c_.prebuffer_blocks_.load(); }
  bool ToneActive() const { return c_.tone_active_; }
  const TZUVStreamConverter& Converter() const { return c_.conv_; }

 private:
  TZUVAudioPACore& c_;
};
