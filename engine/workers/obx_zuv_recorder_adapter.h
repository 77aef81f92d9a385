// The engine's recorder port over the real recorder thread TZUVSoundWriter:
// the thin adapter the program's worker factory (and the engine tests) plug
// into the manager.
//
// It owns the recorder, built from the context's [Recorder] and [System]
// settings and configuration file name, hands it the context's callbacks
// (OnFileWritten, OnError, and OnExecLog for its OnExec; they run on the
// recorder's thread) and starts its thread. The finishing script starts
// through the engine's process runner (RunProcess, so the child is reaped
// with every other fire-and-forget program) and its log texts are the
// runner's (QuoteArgument, FormatExecError). Every operation forwards to
// the recorder's operation of the same name; any thread may call them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/recorder/obx_zuv_sound_writer.h"
#include "engine/obx_zuv_cli_mngr_ports.h"

// The recorder's view of the process runner.
class TZUVRecorderProcesses : public TZUVSoundWriterProcesses {
 public:
  int32_t RunProcess(const std::u16string& program, const std::vector<std::u16string>& arguments,
                     std::u16string& error_text) override;
  std::u16string QuoteArgument(const std::u16string& text) const override;
  std::u16string FormatExecError(const std::u16string& program,
                                 const std::u16string& message) const override;
};

class TZUVRecorderAdapter : public TZUVRecorderPort {
 public:
  // seams: the recorder's clock and write routine (tests); empty: the real
  // ones. Raises what the recorder's construction raises.
  explicit TZUVRecorderAdapter(const TZUVRecorderContext& context,
                               TZUVSoundWriterSeams seams = TZUVSoundWriterSeams());
  // The recorder completes an open file (script included) and is joined.
  ~TZUVRecorderAdapter() override = default;

  bool RecordsReceived() const override { return writer_.RecordsReceived(); }
  bool RecordsOwn() const override { return writer_.RecordsOwn(); }
  void SetTalkerText(const std::u16string& text) override { writer_.SetTalkerText(text); }
  void SetOwnIdText(const std::u16string& text) override { writer_.SetOwnIdText(text); }
  void Prepare(uint8_t direction, const std::u16string& band_channel,
               const std::u16string& description, const std::u16string& callsign,
               const std::u16string& city, const std::u16string& country) override {
    writer_.Prepare(direction, band_channel, description, callsign, city, country);
  }
  void Approve() override { writer_.Approve(); }
  void WriteData(const void* buffer, int32_t bytes) override { writer_.WriteData(buffer, bytes); }
  void Finish() override { writer_.Finish(); }
  void Discard() override { writer_.Discard(); }
  void TerminateAndWake() override { writer_.TerminateAndWake(); }
  bool Running() const override { return writer_.Running(); }
  bool Finished() const override { return writer_.Finished(); }

  // The recorder itself (tests).
  TZUVSoundWriter& Writer() { return writer_; }

 private:
  TZUVRecorderProcesses processes_;  // outlives the recorder's thread
  TZUVSoundWriter writer_;
};

// The factory's maker.
std::unique_ptr<TZUVRecorderPort> MakeRecorderAdapter(const TZUVRecorderContext& context);
