// The server checker: a thread of its own that, while the daemon is logged
// into one server, tells the engine whether the main (or the backup) server
// is reachable and answers like a Zuv server. Each check is a short
// connection: connect, send an anonymous handshake line, read the two answer
// lines, close. The engine starts and stops checking through the command
// queue and hears the results through the three events.
//
// The handshake line is built with the charset of the account (the login
// info's CharsetName), not the "ASCII" of the anonymous account: the
// anonymous line holds ASCII only, so both give the same bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "proto/obx_zuv_checkmain_t.h"

class TZUVConnection;
class TZUVConnectionMaker;
class TZUVLinkAttr;
struct TZUVSetupData;

// Successes 3000 ms apart that a server needs before it counts as online.
constexpr int32_t kCheckSuccessesNeeded = 3;
// Pause between the counting checks and after a failed pass, milliseconds.
constexpr uint32_t kCheckPauseMs = 3000;
// Longest answer line kept, in bytes.
constexpr int32_t kCheckAnswerLineMax = 2500;
// Capacity of the tag table of the second answer line.
constexpr int32_t kCheckTagTableSize = 64;

// Which server a check probes.
enum TZUVCheckSide : uint8_t { chks_Main = 0, chks_Backup = 1 };
// What the checker does: nothing, the main server, or main and backup in turn.
enum TZUVCheckMode : uint8_t { chkm_Idle = 0, chkm_Main = 1, chkm_Alternate = 2 };

// The anonymous handshake line of a check, CR LF included: e-mail "@",
// client type PC, every other field empty, no network, no extenders, no
// client version, in the converter's charset.
std::string BuildCheckRequest(int32_t version, TAnsiUnicodeConverter& converter);
// Checks the two answer lines of a Zuv server: the first must be a decimal
// number, else EZUVErrorInvalidServerResponse 'Invalid server response:
// Invalid last client version: "<line>"'; the second must hold tagged
// fields with both "SV" and "AL", else the same class with the detail
// "Could be not ZUV server".
void ValidateCheckAnswer(const std::string& line1, const std::string& line2);

// The checker thread. The engine's thread calls the public operations; the
// events run on the checker's thread and must be set before the first
// StartCheck (the thread reads them only after it was first woken).
class TZUVCheckMain {
 public:
  // side, host, port, online, "OK" or the failure's message.
  using TCheckResultEvent =
      std::function<void(uint8_t side, const std::u16string& host, int32_t port, bool online,
                         const std::u16string& text)>;
  using TServerOnlineEvent = std::function<void(uint8_t side)>;
  using TErrorEvent = std::function<void(const std::u16string& text)>;

  // Starts the thread (idle, main side, counter 3), which sleeps until it is
  // first woken. The connection is made by the maker (not owned, must
  // outlive the checker) with raise-on-peer-close on; the interval comes
  // from [Server] CheckServerInterval through SetInterval. pause_ms and
  // interval_unit_ms (the length of one interval second) are test seams.
  TZUVCheckMain(const TZUVConnectionMaker& maker, const TZUVSetupData& settings,
                uint32_t pause_ms = kCheckPauseMs, uint32_t interval_unit_ms = 1000);
  // Ends the thread if it still runs (as Terminate) and joins it.
  ~TZUVCheckMain();
  TZUVCheckMain(const TZUVCheckMain&) = delete;
  TZUVCheckMain& operator=(const TZUVCheckMain&) = delete;

  // Any thread: the interval between probes, ClampCheckServerInterval of
  // seconds (below 1: 10 s; else 3..300 s). Takes effect at the next wait.
  void SetInterval(int32_t seconds);
  int32_t IntervalSec() const { return interval_sec_.load(std::memory_order_relaxed); }
  uint32_t IntervalMs() const { return interval_ms_.load(std::memory_order_relaxed); }

  // The link attributes whose server entry, login info and version the
  // checks read (not owned; nullptr: none, a check then fails the pass).
  void SetServerContext(TZUVLinkAttr* attr);

  // Queue a command and wake the checker. StartCheck: check the main server
  // (mode 1; in mode 1 already, counter and side are kept); its argument is
  // not used. StartAlternateCheck: main and backup in turn (mode 2).
  // StopCheck: idle after the current check (counter and side are kept).
  void StartCheck(uint8_t unused = 0);
  void StartAlternateCheck();
  void StopCheck();
  // Ends the thread: a running connect or read ends at once without a
  // result; the thread leaves at the end of its pass.
  void Terminate();

  // The thread has begun to run / has ended.
  bool Started() const { return running_.load(std::memory_order_acquire); }
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  // The checker's state as its thread left it (for logs and tests).
  TZUVCheckMode Mode() const { return mode_.load(std::memory_order_acquire); }
  TZUVCheckSide Side() const { return side_.load(std::memory_order_acquire); }
  int32_t Counter() const { return counter_.load(std::memory_order_acquire); }

  TServerOnlineEvent OnServerOnline;
  TCheckResultEvent OnCheckResult;
  TErrorEvent OnError;

 private:
  // How a check ended: wait the interval, wait the pause, or no wait at all
  // (the check was dropped without a result).
  enum TCheckOutcome : uint8_t { cho_Interval, cho_Pause, cho_Dropped };

  void Execute();
  void ApplyCommands();
  // WaitWake(ms), but not while commands wait in the queue.
  void WaitUnlessQueued(uint32_t ms);
  void SetMode(TZUVCheckMode mode);
  TCheckOutcome RunCheck();
  void FlipSideInAlternateMode();
  void Queue(TZUVCheckerCommandKind kind);

  const TZUVConnectionMaker& maker_;
  const uint32_t pause_ms_;
  const uint32_t interval_unit_ms_;
  std::unique_ptr<TZUVConnection> connection_;
  TAnsiUnicodeConverter converter_;  // checker thread only
  TZUVCLICheckerQueue queue_;
  std::atomic<TZUVLinkAttr*> link_attr_{nullptr};
  // Written by the checker thread only; atomics so others may read them.
  std::atomic<TZUVCheckMode> mode_{chkm_Idle};
  std::atomic<TZUVCheckSide> side_{chks_Main};
  std::atomic<int32_t> counter_{kCheckSuccessesNeeded};
  std::atomic<int32_t> interval_sec_{10};
  std::atomic<uint32_t> interval_ms_{10000};
  std::atomic<bool> running_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> terminated_{false};
  std::thread thread_;  // last: started when everything above is ready
};
