#include "proto/obx_zuv_payload_read.h"

#include "config/types/obx_zuv_exception.h"
#include "foundation/base/obx_exception.h"
#include "foundation/text/obx_types.h"
#include "net/obx_zuv_conn.h"

namespace {

// Turns the connection's raise-on-peer-close switch on for one read. With
// the switch off a peer close ends a read with what it has, and a line read
// cannot tell that apart from a whole line afterwards; with it on the
// connection closes itself and raises.
class TRaiseOnPeerCloseScope {
 public:
  explicit TRaiseOnPeerCloseScope(TZUVConnection& conn)
      : conn_(conn), saved_(conn.RaiseOnPeerClose()) {
    conn_.SetRaiseOnPeerClose(true);
  }
  ~TRaiseOnPeerCloseScope() { conn_.SetRaiseOnPeerClose(saved_); }
  TRaiseOnPeerCloseScope(const TRaiseOnPeerCloseScope&) = delete;
  TRaiseOnPeerCloseScope& operator=(const TRaiseOnPeerCloseScope&) = delete;

 private:
  TZUVConnection& conn_;
  const bool saved_;
};

// After a read: an abort (from another thread, or one still pending) and a
// time-out that a read-timeout handler turned into a quiet return both
// leave a read that is not whole.
void CheckReadEnd(const TZUVConnection& conn) {
  if (conn.Aborted()) RaiseZuvReadAborted();
  conn.CheckReadTimeout();
}

}  // namespace

void ReadPayloadLine(TZUVConnection& conn, std::string& line, int32_t max) {
  TRaiseOnPeerCloseScope scope(conn);
  conn.ReadLine(line, max);
  CheckReadEnd(conn);
}

int32_t ReadPayloadExact(TZUVConnection& conn, void* buffer, int32_t n) {
  if (n < 1) return 0;
  TRaiseOnPeerCloseScope scope(conn);
  const int32_t got = conn.ReadExact(buffer, n);
  CheckReadEnd(conn);
  if (got != n) RaiseZuvPeerDisconnected();
  return got;
}

int32_t ReadPayloadCount(TZUVConnection& conn, std::string& line, int32_t max_count,
                         const std::string& error_text) {
  ReadPayloadLine(conn, line);
  int32_t count = 0;
  if (!TryParseIntBuf(line.data(), static_cast<int32_t>(line.size()), count) || count < 0 ||
      count > max_count) {
    throw Exception(error_text);
  }
  return count;
}
