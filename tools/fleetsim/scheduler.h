// Scheduler: one thread that runs short callbacks at given times. fleetsim's children use it
// for everything that waits (the start ramp, status uploads, retries), so that a fleet of any
// size costs one thread for its timers. Callbacks must not block: they only start gRPC calls.
//
// Thread-safe. Callbacks run on the scheduler's thread, with no lock held. Stop() joins the
// thread; callbacks still pending then, and those given to At() afterwards, are dropped.
#pragma once

#include <functional>
#include <map>
#include <thread>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace zintra::fleetsim {

class Scheduler {
 public:
  Scheduler();
  ~Scheduler();  // Stop()
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  void At(absl::Time when, std::function<void()> fn);
  void Stop();

 private:
  void Loop();

  absl::Mutex mu_;  // timerLock
  absl::CondVar cv_;
  std::multimap<absl::Time, std::function<void()>> timers_ ABSL_GUARDED_BY(mu_);
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: starts once the state above exists
};

}  // namespace zintra::fleetsim
