// StartupSignalWatch: reads SIGINT and SIGTERM while the agent starts up, so that a stop
// request ends a start-up that is stuck (an unanswering resolver, an unreachable upstream)
// instead of waiting in the blocked signal mask until the signal worker runs.
//
// The signals are blocked in every thread from main() on (forker::BlockSignals); the watch
// reads them from a signalfd of its own. On the first one it logs the signal worker's line
// ("receive SIGTERM, stopping..." / "receive SIGINT, stopping..."), marks the process
// STOPPING and calls `on_stop`. Stop() ends the watch before the signal worker starts: a
// signal that arrives later stays pending for the signal worker. SIGHUP is never read here.
//
// Not thread-safe: construct, Stop() and destroy on one thread (the run frame's). `on_stop`
// runs on the watch's own thread, with no lock held; Stop() and the destructor join that
// thread. `log` and `psm` must outlive the watch.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "lib/logger/logger.h"
#include "lib/state/state.h"

namespace zintra::server {

class StartupSignalWatch {
 public:
  StartupSignalWatch(const logger::Logger& log, state::ProcessStateManager& psm,
                     std::function<void()> on_stop);
  StartupSignalWatch(const StartupSignalWatch&) = delete;
  StartupSignalWatch& operator=(const StartupSignalWatch&) = delete;
  ~StartupSignalWatch();

  // Ends the watch and joins its thread (idempotent). True when a stop signal was read.
  bool Stop();

 private:
  void Watch();

  const logger::Logger& log_;
  state::ProcessStateManager& psm_;
  const std::function<void()> on_stop_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> caught_{false};
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace zintra::server
