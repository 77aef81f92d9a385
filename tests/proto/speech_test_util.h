// Helpers of the speech tests of the protocol thread: a reference codec made
// straight on libgsm, packets of a tone, the play queue read back, pool
// accounting, and a test connection that serves bytes (a client list) and
// keeps what the protocol writes. Header only.
#pragma once

#include <gsm.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/containers/obx_pool_buffers.h"
#include "foundation/containers/obx_zuv_queue_cmd.h"
#include "foundation/pcm/obx_pcm.h"
#include "tests/proto/client_list_test_util.h"
#include "tests/support/fake_zuv/fake_zuv_gsm.h"

namespace speechtest {

// A libgsm context in the WAV49 packing, as a reference for the protocol's
// coding: frames at 0 and 33 when decoding, at 0 and 32 when encoding.
class RefCodec {
 public:
  RefCodec() : g_(gsm_create()) {
    int one = 1;
    gsm_option(g_, GSM_OPT_WAV49, &one);
    gsm_option(g_, GSM_OPT_FRAME_CHAIN, &one);
  }
  ~RefCodec() { gsm_destroy(g_); }
  RefCodec(const RefCodec&) = delete;
  RefCodec& operator=(const RefCodec&) = delete;

  std::array<int16_t, 320> Decode(const uint8_t* pair) {
    std::array<int16_t, 320> s{};
    gsm_decode(g_, const_cast<uint8_t*>(pair), s.data());
    gsm_decode(g_, const_cast<uint8_t*>(pair + 33), s.data() + 160);
    return s;
  }
  std::array<uint8_t, 65> Encode(const int16_t* samples) {
    std::array<uint8_t, 65> pair{};
    gsm_encode(g_, const_cast<int16_t*>(samples), pair.data());
    gsm_encode(g_, const_cast<int16_t*>(samples + 160), pair.data() + 32);
    return pair;
  }

 private:
  gsm g_;
};

// count pairs of a 1 kHz tone, coded by a fresh encoder.
inline std::vector<uint8_t> TonePairs(size_t count, double hz = 1000, double amplitude = 8000) {
  fakezuv::ToneGenerator tone(hz, amplitude);
  RefCodec enc;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < count; ++i) {
    const std::vector<int16_t> s = tone.Next(320);
    const auto pair = enc.Encode(s.data());
    out.insert(out.end(), pair.begin(), pair.end());
  }
  return out;
}

// What the play queue held, taken out (blocks returned to the pool after
// their samples were copied).
struct PlayRecord {
  TZUVQueueCommandType Kind = QCMD_NONE;
  TZUVClientRec Talker;
  std::vector<float> Samples;  // QCMD_PLAY_DATA: the block's first 320 floats
  uint32_t Duration = 0, AudioMs = 0, Passes = 0, Waits = 0;
  bool CutOff = false;  // QCMD_PLAY_STOP: the link cut the reception off
  size_t Clients = 0;
};

inline std::vector<PlayRecord> TakeAll(TZUVQueueFlat& q, TObxPoolBuffers& pool) {
  std::vector<PlayRecord> out;
  TZUVQueueFlatRecord r;
  while (q.Get(r)) {
    PlayRecord p;
    p.Kind = r.Kind;
    p.Talker = r.Talker;
    if (r.Kind == QCMD_PLAY_DATA) {
      const float* f = static_cast<const float*>(r.Block);
      p.Samples.assign(f, f + 320);
      pool.FreeList.Put(r.Block);
      r.Block = nullptr;
    }
    p.Duration = r.Duration;
    p.AudioMs = r.AudioMs;
    p.Passes = r.Passes;
    p.Waits = r.Waits;
    p.CutOff = r.CutOff;
    p.Clients = r.Clients ? r.Clients->size() : 0;
    out.push_back(std::move(p));
  }
  return out;
}

// The kinds as a text: S start, D data, E stop (end), L list.
inline std::string Kinds(const std::vector<PlayRecord>& recs) {
  std::string s;
  for (const PlayRecord& r : recs) {
    s += r.Kind == QCMD_PLAY_START    ? 'S'
         : r.Kind == QCMD_PLAY_DATA   ? 'D'
         : r.Kind == QCMD_PLAY_STOP   ? 'E'
         : r.Kind == QCMD_CLIENTSLIST ? 'L'
                                      : '?';
  }
  return s;
}

inline std::vector<float> ToFloats(const std::array<int16_t, 320>& s) {
  std::vector<float> f(320);
  Pcm16ToFloat(s.data(), f.data(), 320);
  return f;
}

// Puts 320 samples as floats into a block taken from the pool.
inline void* BlockOf(TObxPoolBuffers& pool, const int16_t* samples) {
  void* b = nullptr;
  if (pool.FreeList.GetArray(&b, 1) != 1) return nullptr;
  Pcm16ToFloat(samples, static_cast<float*>(b), 320);
  return b;
}

// Serves bytes like the in-memory connection and keeps every write.
class ServingConn : public clienttest::TZUVMemoryConn {
 public:
  TZUVIoResult Send(const void* buffer, int32_t size, int32_t& count) override {
    std::lock_guard<std::mutex> hold(m_);
    sent_.append(static_cast<const char*>(buffer), static_cast<size_t>(size));
    writes_.push_back(size);
    count = size;
    return zior_OK;
  }
  std::string Sent() const {
    std::lock_guard<std::mutex> hold(m_);
    return sent_;
  }
  std::vector<int32_t> Writes() const {
    std::lock_guard<std::mutex> hold(m_);
    return writes_;
  }
  void ClearSent() {
    std::lock_guard<std::mutex> hold(m_);
    sent_.clear();
    writes_.clear();
  }

 private:
  mutable std::mutex m_;
  std::string sent_;
  std::vector<int32_t> writes_;
};

}  // namespace speechtest
