// The concrete server connection: drives one TTCPBlockSocket (directly or
// through the configured SOCKS or HTTP proxy) and lets the socket layer wait
// only on the connection's own eventfd waiter, so that every wait, the
// blocking connect included, can be woken from another thread. Made by
// TZUVConnectionMaker; used by the protocol thread, the dynamic-password
// client and the server checker through TZUVConnection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/waiters/obx_waiter2_linux.h"
#include "net/obx_snps_blcksock.h"
#include "net/obx_zuv_conn.h"

// One connection over one TCP socket. Owner-thread rules are those of
// TZUVConnection; any thread may call Wake, Abort and AbortShutdown. Socket
// and proxy failures raise the EZUVError classes: EZUVErrorConnectError
// (socket errors, HTTP 503/504), EZUVErrorProxyConnectError (proxy refusals,
// Code = the proxy type), EZUVErrorConnectAborted (a wake during Connect).
// Every raising path closes the socket first.
class TZUVConnSNPS : public TZUVConnection {
 public:
  // A closed connection with its waiter (capacity 1) and its socket, whose
  // hooks are bound to this object. owner names the connection in the
  // waiter's creation errors ("Protocol connection"; nullptr for none).
  explicit TZUVConnSNPS(bool raise_on_peer_close, const char* owner = nullptr);
  // Closes the socket (unregistering it) and the waiter; never throws.
  ~TZUVConnSNPS() override;

  bool IsOpen() override;
  // "Socket error (" code "): " + the system's text ("Socket error: Host
  // not found" for -7) of the last Send / Recv.
  std::u16string LastSendErrorText() override;
  std::u16string LastRecvErrorText() override;
  // Bytes the socket already buffered (what came with a proxy's answer)
  // first, then one non-blocking recv. EAGAIN is ok with 0 bytes; a closed
  // or reset peer is zior_PeerClosed; anything else zior_Error.
  TZUVIoResult Recv(void* buffer, int32_t size, int32_t& count) override;
  // One non-blocking send: ok with the bytes that fit (maybe 0), peer closed
  // on a reset, else error. Never waits for room itself.
  TZUVIoResult Send(const void* buffer, int32_t size, int32_t& count) override;
  void Close() override;
  void Shutdown() override;
  // The peer's address (IPv6 without brackets) on a direct connection;
  // empty through a proxy or when unknown.
  std::u16string PeerText() override;
  // Any thread. While the blocking Connect runs it also stops the socket
  // layer (its stop flag), so the connect ends with EZUVErrorConnectAborted.
  void Wake() override;
  void ResetWake() override;
  int32_t LastErrorCode() override;
  // Staged connect (owner thread). A SOCKS negotiation refusal (-2) and an
  // HTTP refusal raise (after ending the stage and closing) instead of
  // returning acr_Failed.
  uint8_t PollConnect(uint32_t tick) override;
  uint8_t ConnectTimeCheck(uint32_t tick) override;
  void FinishConnect() override;
  void AbortConnect(int32_t code) override;
  uint32_t PendingWaitTime() override;
  uint8_t PendingInterest() override;
  // The base copy, then the proxy and time-outs onto the socket.
  void CopySettings(const TZUVLinkSettings& settings) override;

  // The socket, for tests and diagnostics (owner thread only).
  TTCPBlockSocket& Socket() { return socket_; }

 protected:
  void DoConnect() override;
  uint8_t DoBeginConnect() override;
  TWaiterResult DoWaitWake(uint32_t ms) override;
  TWaiterResult DoWaitReadable(uint32_t ms) override;
  TWaiterResult DoWaitWritable(uint32_t ms) override;
  TWaiterResult DoWaitEvents(uint32_t ms, uint8_t interest) override;
  void InterruptIo() override;
  // Switches TCP_NODELAY on for the new connection; the socket's error code
  // (0 when it worked). A seam for tests that make it fail.
  virtual int32_t EnableNoDelay();

 private:
  // Unregisters the descriptor, then closes the socket. Never raises.
  void CloseSocket();
  // CloseSocket, Reset, the link settings onto the socket.
  void ResetSocket();
  void ApplySocketSettings();
  // One wait on the socket's descriptor with the given interest.
  TWaiterResult WaitSocket(uint32_t ms, uint8_t interest);
  // The socket layer's readiness hooks: one wait, mapped to true or an errno.
  bool HookWait(uint32_t timeout, uint8_t interest, int32_t& err);
  void HookSocketCreated(int32_t handle);
  void HookStatus(THookSocketReason reason);
  void HookProxyStatus(TSocketProxyType kind, THookSocketReason reason,
                       const std::u16string& value);
  void HookTunnelAnswer(int32_t code, const std::string& text);
  // Raises EZUVErrorProxyConnectError for a failed SOCKS negotiation.
  [[noreturn]] void RaiseSocksRefusal();
  // A failure of the staged connect that must not pass as acr_Failed.
  uint8_t CheckStagedResult(uint8_t result);

  std::unique_ptr<TWaiter2LinuxEventfd> waiter_;
  TTCPBlockSocket socket_;
  TWaitResource* socket_res_ = nullptr;  // owner thread
  int32_t last_recv_error_ = 0;
  int32_t last_send_error_ = 0;
  // io_lock_ guards fd_ and the connecting flag's meaning for Wake: Close
  // and InterruptIo meet here, so a shutdown from another thread never hits
  // a descriptor number that was closed and reused, and a Wake cannot set
  // the socket's stop flag after the connect has ended and cleared it.
  std::mutex io_lock_;
  int fd_ = -1;
  std::atomic<bool> connecting_{false};
};
