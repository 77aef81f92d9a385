// A stage for the engine's link, receive and transmit tests: the rig with
// the radio active, passes on the manual clock run on the test's thread,
// flat-queue records put as the protocol puts them (blocks from the real
// pool), the player's reports raised on demand, and the invariants every
// step must keep.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/engine_rig/engine_rig.h"

namespace linktest {

using enginetest::EngineRig;

constexpr int32_t kAllAudioOut = 0x1000000;

class LinkStage {
 public:
  // more: INI sections appended to the rig's default settings. before:
  // runs on the rig before the manager is made (plug real adapters in).
  explicit LinkStage(const std::string& more = std::string(),
                     const std::function<void(EngineRig&)>& before = nullptr, uint32_t options = 0)
      : rig_(std::make_unique<EngineRig>(enginetest::DefaultIni(more))) {
    if (before) before(*rig_);
    rig_->Make(options);
    a_ = std::make_unique<TZUVManagerTestAccess>(rig_->M());
    a_->BeforeFirstPass(rig_->Now());
    rig_->M().SetRadioActiveNow(true);
    free_at_start_ = rig_->M().Pool().FreeList.Count();
  }

  EngineRig& rig() { return *rig_; }
  TZUVManagerTestAccess& a() { return *a_; }
  TZUVManager& m() { return rig_->M(); }

  // ---- Steps.
  // One pass 10 ms later (the flat queue drained, the records dispatched),
  // then the posted events run.
  void Pass(uint32_t ms = 10) {
    a_->Pass(rig_->Advance(ms));
    rig_->Pump();
  }
  void Post(uint8_t code, uint8_t flag = 0, int32_t param = 0) {
    auto r = EngineRig::Record(code);
    r->Flag = flag;
    r->Param = param;
    m().PostRecord(std::move(r));
    Pass();
  }
  void PutStart(const std::u16string& id) {
    TZUVQueueFlatRecord r;
    r.Kind = QCMD_PLAY_START;
    r.Talker.ID = id;
    r.Talker.ON = u"Callsign " + id;
    ASSERT_TRUE(m().FlatQueue().Put(r));
  }
  void PutData(int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
      TZUVQueueFlatRecord r;
      r.Kind = QCMD_PLAY_DATA;
      ASSERT_EQ(m().Pool().FreeList.GetArray(&r.Block, 1), 1);
      ASSERT_TRUE(m().FlatQueue().Put(r));
    }
  }
  void PutStop(uint32_t duration = 1000, uint32_t audio_ms = 960) {
    TZUVQueueFlatRecord r;
    r.Kind = QCMD_PLAY_STOP;
    r.Duration = duration;
    r.AudioMs = audio_ms;
    r.Passes = 5;
    r.Waits = 4;
    ASSERT_TRUE(m().FlatQueue().Put(r));
  }
  // Playback reports of the audio thread: all audio out, or still playing.
  void AllAudioOut() { Post(49, 0, kAllAudioOut); }
  void Playing() { Post(49, 0, 100); }
  // The audio stand-in's playback queue.
  void AudioHasBlocks(bool on) { rig_->Audio().has_blocks_.store(on); }
  // The card still has blocks to sound that left the queue (the audio
  // thread has not told all is out yet).
  void AudioSounding(bool on) { rig_->Audio().queue_reset_.store(!on); }
  // The player's reports.
  void SoundStarts(TZUVServiceSound sound) {
    rig_->Player().Cb().OnServiceSoundStarted(sound);
    Pass();
  }
  void SoundBlocks(int32_t n) {
    ASSERT_TRUE(rig_->Player().AddBlocks(n));
    rig_->Player().Cb().OnBlocksReady();
    Pass();
  }
  void SoundSourceEnds() {
    rig_->Player().Cb().OnPlayFinished();
    Pass();
  }
  // A service sound into the radio from its start to its end: started,
  // blocks, end of source, all audio out.
  void PlaySoundThrough(TZUVServiceSound sound) {
    SoundStarts(sound);
    SoundBlocks(3);
    SoundSourceEnds();
    AllAudioOut();
  }

  // ---- What is there now.
  uint8_t State() { return m().LinkState(); }
  bool Ptt() { return rig_->Radio().Value(ist_PTT); }
  bool Light() { return rig_->Radio().Value(ist_LIGHT); }
  bool Connect() { return rig_->Radio().Value(ist_CONNECT); }
  // "sound|quiet" of each sound the player was asked for, in order.
  std::vector<std::string> Sounds() {
    std::vector<std::string> out;
    for (const auto& c : rig_->Calls.Of("player", "PlayServiceSound")) out.push_back(c.Args);
    return out;
  }
  // The protocol's calls, "Name" or "Name(args)".
  std::vector<std::string> ProtocolCalls() {
    std::vector<std::string> out;
    for (const auto& c : rig_->Calls.Calls()) {
      if (c.Worker != "protocol") continue;
      out.push_back(c.Name + (c.Args.empty() ? "" : "(" + c.Args + ")"));
    }
    return out;
  }
  // The runner events but the log and the lines'.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const std::string& e : rig_->EventNames()) {
      if (e == "OnLog" || e.rfind("OnPtt:", 0) == 0 || e.rfind("OnLight:", 0) == 0 ||
          e.rfind("OnConnect:", 0) == 0) {
        continue;
      }
      out.push_back(e);
    }
    return out;
  }
  bool HasEvent(const std::string& name) {
    for (const std::string& e : Events()) {
      if (e == name) return true;
    }
    return false;
  }
  std::vector<std::string> Hooks() { return a_->EventScriptCalls(); }
  std::vector<std::string> LoopErrors() { return rig_->LogLinesWith("ERROR: ZUV main loop: "); }
  // Forgets the calls and events seen so far (the hook calls stay).
  void ClearSeen() {
    rig_->Calls.Clear();
    rig_->ClearRecorded();
  }

  // ---- Invariants.
  // PTT keyed only in states 9 and 10 or while a sound is asked for or
  // plays, never while disabled or with policy 2; in state 1 only for a
  // sound; the hook scripts alternate start and stop per direction.
  void CheckInvariants(const std::string& where, uint8_t policy = 0) {
    SCOPED_TRACE(where);
    const uint8_t state = State();
    const bool sound = m().SoundMode() != msm_Normal || a_->SoundPending();
    if (Ptt()) {
      EXPECT_TRUE(state == LINK_RX || state == LINK_RX_DRAINING || sound)
          << "PTT keyed in state " << int(state);
      EXPECT_TRUE(a_->PttEnabled()) << "PTT keyed while disabled";
      EXPECT_NE(policy, 2) << "PTT keyed with policy 2";
    }
    const std::vector<std::string> hooks = Hooks();
    for (const char* dir : {"RX", "TX"}) {
      bool open = false;
      for (const std::string& h : hooks) {
        if (h.rfind(dir, 0) != 0) continue;
        const bool start = h.compare(2, 5, "START") == 0;
        EXPECT_NE(start, open) << "hook " << h << " out of turn";
        open = start;
      }
    }
  }
  // Every block of the pool is free again once the queues that may hold
  // them are emptied.
  void CheckPoolBack() {
    m().FlatQueue().Drop(m().FlatQueue().Capacity());
    a_->Core().Fifo3.Clear();
    if (rig_->Factory.Audio != nullptr) rig_->Audio().CaptureFifo().Clear();
    if (rig_->Factory.Player != nullptr) rig_->Player().StopSound();
    EXPECT_EQ(m().Pool().FreeList.Count(), free_at_start_);
  }

 private:
  std::unique_ptr<EngineRig> rig_;
  std::unique_ptr<TZUVManagerTestAccess> a_;
  int32_t free_at_start_ = 0;
};

}  // namespace linktest
