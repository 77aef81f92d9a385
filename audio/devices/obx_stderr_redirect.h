// Sends the process's standard error (descriptor 2) elsewhere for one scope:
// the library chatter of PortAudio's start-up and of a stream open must not
// reach the console. Descriptor 2 belongs to the whole process, so every
// redirect holds one process-wide lock from the redirect to the restore: two
// threads redirecting at once would otherwise save each other's redirected
// descriptor and leave standard error on /dev/null for good. Used by the
// device layer (obx_zuv_paudio_rt) and the audio thread's stream open; any
// thread. Lock order: taken after the device layer's library lock, never
// before it.
#pragma once

#include <mutex>
#include <string>

class TStderrRedirect {
 public:
  // fileName empty: /dev/null; otherwise that file, created (0600) or
  // truncated, in append mode. When it cannot be opened standard error
  // stays where it is (the lock is held all the same).
  explicit TStderrRedirect(const std::string& fileName = std::string());
  // Puts descriptor 2 back and releases the lock.
  ~TStderrRedirect();
  TStderrRedirect(const TStderrRedirect&) = delete;
  TStderrRedirect& operator=(const TStderrRedirect&) = delete;

  // True when descriptor 2 was redirected.
  bool Redirected() const { return saved_ >= 0; }

 private:
  std::unique_lock<std::mutex> lock_;
  int saved_;
};
