// The engine's events for the runner: one std::function member per handler
// of the runner, named after it. The runner fills them in the manager's
// created hook; they never change afterwards. The engine posts each event
// as one call on the event queue (obx_zuv_event_queue), carrying its
// arguments by value, so a handler runs on the main thread and the engine
// never waits for it. An event not installed is not posted. A handler reads
// only its arguments and the manager's thread-safe queries.
#pragma once

#include <functional>
#include <string>

#include "foundation/containers/obx_zuv_client_rec.h"

struct TZUVManagerEvents {
  // Log lines wait in the manager's log-line FIFO; the handler drains it
  // (TZUVManager::PopLogLine).
  std::function<void()> OnLog;
  // The newest client list (the older ones are dropped on the way).
  std::function<void(const TZUVClientsArray& list)> OnClientList;
  // No level report came for the audio dead time-out; the audio stream is
  // restarted.
  std::function<void()> OnAudioDead;
  // The server was silent for the activity time-out; the link is dropped.
  std::function<void()> OnServerTimeoutHard;
  // The output lines changed (keyed / on).
  std::function<void(bool keyed)> OnPtt;
  std::function<void(bool on)> OnLight;
  std::function<void(bool on)> OnConnect;
  // The engine thread has ended (the last call it posts).
  std::function<void()> OnThreadEnded;
};
