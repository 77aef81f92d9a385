// What the audio thread's tests share (header only): the [Audio] record of a test, a pool,
// and a thread-safe log of every event the thread raises, with its time, so
// a test waits for an event with a bound and checks its order and pace.
//
//   AudioRig rig;                          // pool of 400 blocks, 8000 Hz
//   rig.Audio.InDevice = u"ALSA:zuvcap";
//   auto pa = rig.Make();                  // the thread runs
//   pa->CaptStartBack();
//   ASSERT_TRUE(rig.Log.WaitCount("capture", 10));
//   auto levels = rig.Log.Levels("capture");
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/thread/obx_zuv_cli_paudio.h"
#include "audio/thread/obx_zuv_cli_paudio_t.h"
#include "config/types/obx_zuv_setup_types.h"
#include "foundation/containers/obx_pool_buffers.h"
#include "foundation/text/obx_types.h"

namespace audiotest {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

inline std::string U8(const std::u16string& s);

struct Event {
  std::string Name;  // "error", "warning", "debug", "idle", "capture", "play",
                     // "opened", "closed", "stopped", "poolshort", "skipped",
                     // "digit", "hung", "reinit", "tonequery"
  std::string Text;  // texts; the digit
  uint32_t Level = 0;
  int32_t Mode = -1;
  int32_t Value = 0;  // OnPlayStopped's blocks, OnStreamOpened's input flag
  Clock::time_point At;
};

class EventLog {
 public:
  void Add(Event e);
  std::vector<Event> All() const;
  std::vector<Event> Of(const std::string& name) const;
  int Count(const std::string& name) const;
  std::vector<std::string> Texts(const std::string& name) const;
  // Until count events of the name were seen (bounded).
  bool WaitCount(const std::string& name, int count, Millis bound = Millis(10000));
  // Until an event of the name whose text (or level, as a decimal) contains
  // part was seen.
  bool WaitText(const std::string& name, const std::string& part, Millis bound = Millis(10000));
  bool WaitLevel(const std::string& name, uint32_t level, Millis bound = Millis(10000));
  void Clear();

 private:
  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Every event into the log. tone: what the tone query answers (false: it
// answers false).
inline TZUVAudioPAEvents LogEvents(EventLog& log, bool toneAnswers = false,
                                   TZUVAudioToneParams tone = TZUVAudioToneParams());

class AudioRig {
 public:
  explicit AudioRig(int32_t poolBlocks = 400);
  ~AudioRig();

  // Starts from the defaults with both rates 8000, factor 2, no latency
  // lines, no buffer limit time (the default).
  TZUVCfgAudioParams Audio;
  TZUVSystemParameters System;
  uint32_t Flags = 0;
  EventLog Log;
  bool ToneAnswers = false;
  TZUVAudioToneParams Tone;
  TZUVAudioPASeams Seams;
  std::unique_ptr<TObxPoolBuffers> Pool;

  std::unique_ptr<TZUVAudioPA> Make();
  int32_t FreeBlocks() const { return Pool->FreeList.Count(); }
  // count pool blocks, each filled with value.
  std::vector<void*> Blocks(int32_t count, float value);
};

// ---- Definitions.

inline std::string U8(const std::u16string& s) {
  return NarrowLatin1(s);
}

inline void EventLog::Add(Event e) {
  e.At = Clock::now();
  {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(std::move(e));
  }
  cv_.notify_all();
}

inline std::vector<Event> EventLog::All() const {
  std::lock_guard<std::mutex> hold(lock_);
  return events_;
}

inline std::vector<Event> EventLog::Of(const std::string& name) const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<Event> out;
  for (const Event& e : events_) {
    if (e.Name == name) out.push_back(e);
  }
  return out;
}

inline int EventLog::Count(const std::string& name) const {
  return static_cast<int>(Of(name).size());
}

inline std::vector<std::string> EventLog::Texts(const std::string& name) const {
  std::vector<std::string> out;
  for (const Event& e : Of(name)) out.push_back(e.Text);
  return out;
}

inline bool EventLog::WaitCount(const std::string& name, int count, Millis bound) {
  std::unique_lock<std::mutex> hold(lock_);
  return cv_.wait_for(hold, bound, [&] {
    return std::count_if(events_.begin(), events_.end(),
                         [&](const Event& e) { return e.Name == name; }) >= count;
  });
}

inline bool EventLog::WaitText(const std::string& name, const std::string& part, Millis bound) {
  std::unique_lock<std::mutex> hold(lock_);
  return cv_.wait_for(hold, bound, [&] {
    return std::any_of(events_.begin(), events_.end(), [&](const Event& e) {
      return e.Name == name && e.Text.find(part) != std::string::npos;
    });
  });
}

inline bool EventLog::WaitLevel(const std::string& name, uint32_t level, Millis bound) {
  std::unique_lock<std::mutex> hold(lock_);
  return cv_.wait_for(hold, bound, [&] {
    return std::any_of(events_.begin(), events_.end(),
                       [&](const Event& e) { return e.Name == name && e.Level == level; });
  });
}

inline void EventLog::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  events_.clear();
}

inline TZUVAudioPAEvents LogEvents(EventLog& log, bool toneAnswers, TZUVAudioToneParams tone) {
  TZUVAudioPAEvents e;
  auto text = [&log](const char* name) {
    return [&log, name](const std::u16string& t) {
      Event ev;
      ev.Name = name;
      ev.Text = U8(t);
      log.Add(ev);
    };
  };
  auto plain = [&log](const char* name) {
    return [&log, name] {
      Event ev;
      ev.Name = name;
      log.Add(ev);
    };
  };
  auto level = [&log](const char* name) {
    return [&log, name](uint32_t l, TZUVAudioMode m) {
      Event ev;
      ev.Name = name;
      ev.Level = l;
      ev.Mode = m;
      log.Add(ev);
    };
  };
  e.OnError = text("error");
  e.OnWarning = text("warning");
  e.OnDebug = text("debug");
  e.OnIdleTick = plain("idle");
  e.OnCaptureLevel = level("capture");
  e.OnPlayLevel = level("play");
  e.OnStreamOpened = [&log](bool isInput, TZUVAudioMode m) {
    Event ev;
    ev.Name = "opened";
    ev.Mode = m;
    ev.Value = isInput;
    log.Add(ev);
  };
  e.OnStreamClosed = [&log](TZUVAudioMode m) {
    Event ev;
    ev.Name = "closed";
    ev.Mode = m;
    log.Add(ev);
  };
  e.OnPlayStopped = [&log](int32_t blocks) {
    Event ev;
    ev.Name = "stopped";
    ev.Value = blocks;
    log.Add(ev);
  };
  e.OnPoolShort = plain("poolshort");
  e.OnPlaySkipped = plain("skipped");
  e.OnDtmfDigit = [&log](char16_t d) {
    Event ev;
    ev.Name = "digit";
    ev.Text = std::string(1, static_cast<char>(d));
    log.Add(ev);
  };
  e.OnThreadHung = plain("hung");
  e.OnAudioReinitialized = plain("reinit");
  e.OnToneQuery = [&log, toneAnswers, tone](TZUVAudioToneParams& t) {
    Event ev;
    ev.Name = "tonequery";
    log.Add(ev);
    if (toneAnswers) t = tone;
    return toneAnswers;
  };
  return e;
}

inline AudioRig::AudioRig(int32_t poolBlocks)
    : Pool(std::make_unique<TObxPoolBuffers>(BlockSizeForRate(8000), poolBlocks)) {
  SetAudioCfgDefaults(Audio);
  Audio.InSampleRate = 8000;
  Audio.OutSampleRate = 8000;
  Audio.InFactor = 2;
  Audio.OutFactor = 2;
}

inline AudioRig::~AudioRig() = default;

inline std::unique_ptr<TZUVAudioPA> AudioRig::Make() {
  return std::make_unique<TZUVAudioPA>(Flags, std::string(), *Pool, Audio, System,
                                       LogEvents(Log, ToneAnswers, Tone), Seams);
}

inline std::vector<void*> AudioRig::Blocks(int32_t count, float value) {
  std::vector<void*> b(static_cast<size_t>(count));
  const int32_t got = Pool->FreeList.GetArray(b.data(), count);
  EXPECT_EQ(got, count);
  b.resize(static_cast<size_t>(got));
  for (void* p : b) std::fill_n(static_cast<float*>(p), kAudioBlockSamples, value);
  return b;
}

}  // namespace audiotest
