// Helpers of the tests that connect a TCP socket through proxies:
// connecting blocking or staged the way the protocol thread drives a
// socket, an echo round trip, and logs of the status hooks. The peers
// themselves are in tests/support/proxy_fixtures.h.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "foundation/time/obx_tick.h"
#include "net/obx_snps_blcksock.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/test_support.h"

namespace proxytest {

inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

inline std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

inline std::u16string U(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

enum class Mode { Blocking, Staged };

inline const char* ModeName(Mode mode) {
  return mode == Mode::Blocking ? "blocking" : "staged";
}

constexpr Mode kModes[] = {Mode::Blocking, Mode::Staged};

// Runs a started staged connect to its end like the protocol thread: wait
// for the events asked for, up to the time asked for plus 15 ms, then the
// check, or the time check when the wait ran out.
inline uint8_t DriveStaged(TTCPBlockSocket& s, uint8_t result) {
  for (int round = 0; round < 100000 && result == acr_InProgress; ++round) {
    short events = 0;
    if (s.AsyncWaitEvents & kAsyncWaitReadable) events |= POLLIN;
    if (s.AsyncWaitEvents & kAsyncWaitWritable) events |= POLLOUT;
    pollfd p{s.Handle(), events, 0};
    const int rc = poll(&p, 1, static_cast<int>(s.AsyncWaitRemaining) + 15);
    result = rc > 0 ? s.AsyncConnectCheck() : s.AsyncConnectTimeCheckAt(GetTickMs());
  }
  return result;
}

// Connects the way mode says and ends a staged connect as its owner would
// (AsyncConnectEnd after success, AsyncConnectFail after a failure).
// Returns LastError.
inline int32_t ConnectWith(TTCPBlockSocket& s, Mode mode, const std::u16string& host,
                           const std::u16string& port) {
  if (mode == Mode::Blocking) {
    s.Connect(host, port);
    return s.LastError();
  }
  s.SetNonBlockMode(true);
  const uint8_t result = DriveStaged(s, s.AsyncConnectStart(host, port));
  const int32_t error = s.LastError();
  EXPECT_TRUE(result == acr_Connected || result == acr_Failed) << int(result);
  EXPECT_EQ(result == acr_Connected, error == 0) << error;
  if (result == acr_Connected) {
    s.AsyncConnectEnd();
  } else {
    s.AsyncConnectFail(error);
  }
  return error;
}

// Sends text through the connection and expects it back.
inline void ExpectEcho(TTCPBlockSocket& s, const std::string& text) {
  s.SendString(text);
  ASSERT_EQ(s.LastError(), 0);
  EXPECT_EQ(s.RecvExactText(static_cast<int32_t>(text.size()), 10000), text);
  EXPECT_EQ(s.LastError(), 0);
}

// What the status hooks were told.
struct HookLog {
  std::vector<std::pair<THookSocketReason, std::u16string>> status;
  std::vector<std::pair<TSocketProxyType, std::pair<THookSocketReason, std::u16string>>> proxy;
  std::vector<std::pair<int32_t, std::string>> answers;

  void Attach(TTCPBlockSocket& s) {
    s.OnStatus = [this](TBlockSocket*, THookSocketReason r, const std::u16string& v) {
      status.emplace_back(r, v);
    };
    s.OnProxyStatus = [this](TBlockSocket*, TSocketProxyType t, THookSocketReason r,
                             const std::u16string& v) {
      proxy.push_back({t, {r, v}});
    };
    s.OnHTTPTunnelConnectAnswer = [this](TBlockSocket*, int32_t code, const std::string& text) {
      answers.emplace_back(code, text);
    };
  }
  std::vector<std::u16string> Status(THookSocketReason reason) const {
    std::vector<std::u16string> out;
    for (const auto& e : status) {
      if (e.first == reason) out.push_back(e.second);
    }
    return out;
  }
  std::vector<std::u16string> Proxy(THookSocketReason reason) const {
    std::vector<std::u16string> out;
    for (const auto& e : proxy) {
      if (e.second.first == reason) out.push_back(e.second.second);
    }
    return out;
  }
};

}  // namespace proxytest
