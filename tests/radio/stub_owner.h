// The owner of radio interfaces as the tests play it: the command channel's
// carrier flag and the test tone, both atomic (the engine thread and a test
// thread may touch them), with every tone switch kept in order.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "radio/ifc/obx_zuv_cli_ifc.h"

class StubOwner : public TZUVRadioIfcOwner {
 public:
  bool GetCtrlCarrier() override { return Carrier.load(); }
  void ClearCtrlCarrier() override { Carrier.store(false); }
  void SetTestTone(bool on) override {
    std::lock_guard<std::mutex> lock(mu_);
    tones_.push_back(on);
    Tone.store(on);
  }

  // Every SetTestTone value, oldest first.
  std::vector<bool> Tones() const {
    std::lock_guard<std::mutex> lock(mu_);
    return tones_;
  }

  std::atomic<bool> Carrier{false};
  std::atomic<bool> Tone{false};

 private:
  mutable std::mutex mu_;
  std::vector<bool> tones_;
};
