// Helpers of the socket-connection tests: connecting a TZUVConnection
// blocking or staged the way the protocol thread does, a line round trip
// through an echo peer, and catching the connection's exceptions with
// their class, message and code.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/types/obx_zuv_exception.h"
#include "foundation/time/obx_tick.h"
#include "net/obx_snps_blcksock.h"
#include "net/obx_zuv_conn.h"

namespace snpstest {

enum class Mode { Blocking, Staged };
constexpr Mode kModes[] = {Mode::Blocking, Mode::Staged};
inline const char* ModeName(Mode m) {
  return m == Mode::Blocking ? "blocking" : "staged";
}

inline std::u16string U(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

// The staged connect as the protocol thread drives it: wait for the events
// asked for, up to the time asked for plus 15 ms, then poll (mode 1 after
// a ready descriptor, the time check otherwise); FinishConnect after
// success, AbortConnect with the error after a failure. Returns the last
// result; exceptions pass.
inline uint8_t DriveStaged(TZUVConnection& c) {
  uint8_t r = c.BeginConnect();
  for (int round = 0; round < 100000 && r == acr_InProgress; ++round) {
    const TWaiterResult w = c.WaitEvents(c.PendingWaitTime() + 15, c.PendingInterest());
    c.SetConnectPollMode(w == wr_Descriptor ? 1 : 0);
    r = c.PollConnect(GetTickMs());
  }
  if (r == acr_Connected) {
    c.FinishConnect();
  } else {
    c.AbortConnect(c.LastErrorCode());
  }
  return r;
}

// Connects the way mode says; true when the connection is up.
inline bool ConnectWith(TZUVConnection& c, Mode mode) {
  if (mode == Mode::Blocking) {
    c.Connect();
    return c.IsOpen();
  }
  return DriveStaged(c) == acr_Connected && c.IsOpen();
}

// What a connect raised.
struct Raised {
  std::string cls;  // "ProxyConnectError", "ConnectAborted", "ConnectError", "other", "" (none)
  std::string message;
  int code = -1;  // Code of a proxy error
};

inline Raised Catch(const std::function<void()>& f) {
  Raised r;
  try {
    f();
  } catch (const EZUVErrorProxyConnectError& e) {
    r.cls = "ProxyConnectError";
    r.message = e.what();
    r.code = e.Code();
  } catch (const EZUVErrorConnectAborted& e) {
    r.cls = "ConnectAborted";
    r.message = e.what();
  } catch (const EZUVErrorConnectError& e) {
    r.cls = "ConnectError";
    r.message = e.what();
  } catch (const std::exception& e) {
    r.cls = "other";
    r.message = e.what();
  }
  return r;
}

// Writes a line and reads it back through the connection.
inline void ExpectEchoLine(TZUVConnection& c, const std::string& text) {
  const std::string line = text + "\r\n";
  c.WriteAll(line.data(), static_cast<int32_t>(line.size()));
  std::string back;
  c.ReadLine(back, 1000);
  EXPECT_EQ(back, text);
}

}  // namespace snpstest
