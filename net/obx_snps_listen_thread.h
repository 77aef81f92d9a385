// The listener thread: listens on a list of TCP addresses (bindings) and
// hands every accepted connection, as a bare descriptor with its addresses,
// to the accept handler of the binding it arrived on. The daemon's command
// channel owns one (backlog 5); other threads only ask it to start, stop or
// end through atomic request flags and its waiter.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/waiters/obx_waiter2_linux.h"
#include "net/obx_snps_types.h"

class TSynapseListenerThread;

// Option bit 0: report each binding's start and stop to OnBindingStarted and
// OnBindingStopped.
constexpr uint32_t kListenerReportBindings = 0x01;
constexpr int32_t kListenerDefaultBacklog = 1024;
// User descriptors the listener's waiter can hold, so at most this many
// bindings listen at once.
constexpr int32_t kListenerWaiterCapacity = 60;
// After an accept or wait failure the listener stops, waits this long and
// listens again; while bindings that were listening cannot be set up again
// the pause doubles up to the maximum.
constexpr uint32_t kListenerRestartPauseMs = 1000;
constexpr uint32_t kListenerMaxRestartPauseMs = 30000;

// One address to listen on. The fields are set by the owner before the
// binding is added and never change; the listening socket and the wait
// record belong to the listener thread.
class TSynapseBinding {
 public:
  TSynapseBinding(std::string name, std::string address, std::string port, bool ipv6,
                  bool ipv6_only, TSynapseAcceptHandler on_accept);
  // Closes the listening socket if one is still open.
  ~TSynapseBinding();
  TSynapseBinding(const TSynapseBinding&) = delete;
  TSynapseBinding& operator=(const TSynapseBinding&) = delete;

  std::string Name;                // handed to the accept handler as TAcceptInfo::BindingName
  std::string Address;             // numeric address or host name; "::0" / "0.0.0.0" for any
  std::string Port;                // decimal port or service name
  uint8_t IPv6 = 0;                // listen on an IPv6 socket
  uint8_t IPv6Only = 0;            // with IPv6: refuse IPv4 peers (IPV6_V6ONLY)
  TSynapseAcceptHandler OnAccept;  // nullptr: accepted connections are closed

  // The listening descriptor, -1 while not listening. Listener thread only.
  int Socket() const { return socket_; }

 private:
  friend class TSynapseListenerThread;
  int socket_ = -1;
  TWaitResource* wait_record_ = nullptr;
  uint8_t ready_ = 0;  // set by the wait handler when the socket became readable
  uint8_t retry_ = 0;  // to be set up again after the restart pause
};

// The thread. Part of its contract: every handler runs on the listener
// thread; handlers are set by the owner before Start and not changed after.
class TSynapseListenerThread {
 public:
  using TEvent = std::function<void(TSynapseListenerThread&)>;
  using TBindingEvent = std::function<void(TSynapseListenerThread&, const TSynapseBinding&)>;

  // A listener that has not started yet (Start runs it). options bit 0 is
  // kListenerReportBindings. Raises the waiter's exceptions when its waiter
  // cannot be made.
  explicit TSynapseListenerThread(uint32_t options);
  // Terminates and joins the thread if it runs, then frees the bindings.
  // Never throws.
  ~TSynapseListenerThread();
  TSynapseListenerThread(const TSynapseListenerThread&) = delete;
  TSynapseListenerThread& operator=(const TSynapseListenerThread&) = delete;

  // Owner thread. Takes the binding over; raises Exception "Already
  // listening" while the listener listens.
  void AddBinding(std::unique_ptr<TSynapseBinding> binding);
  void AddBinding(const std::string& name, const std::string& address, const std::string& port,
                  bool ipv6, bool ipv6_only, TSynapseAcceptHandler on_accept);
  // "::1" (IPv6, IPv6 only) for ipver_46 and ipver_6, then "127.0.0.1" for
  // ipver_46 and ipver_4, all with this name, port and handler.
  void AddLoopbackBindings(const std::string& name, const std::string& port,
                           TSynapseListenerIPVersions versions, TSynapseAcceptHandler on_accept);

  // Starts the thread once; it then sleeps until a request arrives.
  void Start();
  // Any thread: ask the thread to listen on every binding / to stop
  // listening, and wake it. A start asked for before an earlier stop was
  // carried out is dropped by that stop; wait for the stopped callback
  // before asking again.
  void StartListening();
  void StopListening();
  // Any thread: ask the thread to end, and wake it. It closes its listening
  // sockets on the way out.
  void Terminate();
  // Owner thread: waits until the thread has ended (nothing when it never
  // started or was already joined).
  void WaitFor();

  // Any thread: a one-shot callback, called once on the listener thread when
  // a stop request has been carried out (or the thread ends), then dropped.
  void SetStoppedCallback(TEvent callback);

  bool Terminated() const { return terminated_.load(); }
  bool Running() const { return running_.load(); }
  bool Finished() const { return finished_.load(); }
  bool Listening() const { return listening_.load(); }
  // A restart after a failure is scheduled.
  bool RestartPending() const { return restart_pending_.load(); }

  // Owner thread: the bindings in the order they were added.
  size_t BindingCount() const;
  const TSynapseBinding& BindingAt(size_t index) const;

  uint32_t Options = 0;
  // listen() backlog; set before StartListening.
  int32_t Backlog = kListenerDefaultBacklog;

  // Handlers, all optional, all called on the listener thread.
  // A connection without a usable remote address or port; it is closed.
  std::function<void(TSynapseListenerThread&, const TAcceptInfo&)> OnRejectedConnection;
  // A binding could not listen: error is "<step>: <socket error text>".
  std::function<void(TSynapseListenerThread&, const TSynapseBinding&, const std::string& error)>
      OnSetupFailed;
  TBindingEvent OnBindingStarted;  // with option bit 0
  TBindingEvent OnBindingStopped;  // with option bit 0
  std::function<void(TSynapseListenerThread&, const std::string& text)> OnError;
  TEvent OnThreadEnded;       // last call of the thread
  TEvent OnListeningStarted;  // a start left at least one binding listening

 private:
  void Execute();
  void Pass();
  void StartPass(bool only_retry);
  bool SetupBinding(TSynapseBinding& b, std::string& error);
  void ListenPass();
  bool AcceptOn(TSynapseBinding& b);
  void StopBindings();
  void StopPass();
  void RestartAfterError(const std::string& text);
  void ScheduleRetries();
  void CancelRestart();
  void ReportError(const std::string& text);
  void ReportBinding(const TBindingEvent& handler, const TSynapseBinding& b);
  void FireStopped();
  std::vector<TSynapseBinding*> BindingsSnapshot();

  std::unique_ptr<TWaiter2LinuxEventfd> waiter_;
  std::thread thread_;

  std::atomic<bool> terminated_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> listening_{false};
  std::atomic<bool> start_requested_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> restart_pending_{false};

  mutable std::mutex bindings_mutex_;  // guards the list, not the bindings
  std::vector<std::unique_ptr<TSynapseBinding>> bindings_;

  std::mutex stopped_mutex_;
  TEvent on_stopped_;

  // Listener thread only.
  std::vector<TSynapseBinding*> active_;
  bool in_start_ = false;
  uint32_t pause_ms_ = kListenerRestartPauseMs;
  // The bindings marked retry are set up again pause_ms_ after this tick.
  uint32_t restart_from_ = 0;
};
