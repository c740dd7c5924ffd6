// Scheduler: a few threads that run short callbacks at given times. fleetsim's children use it
// for everything that waits (the start ramp, status uploads, retries), so that a fleet of any
// size costs the same few threads for its timers. Callbacks must not block: they only start
// gRPC calls. There is more than one thread because the first call on a TLS channel builds the
// channel's TLS context in the calling thread (milliseconds of CPU each), and one thread would
// hold a large fleet's ramp to a few hundred children per second.
//
// Thread-safe. Callbacks run on one of the scheduler's threads, with no lock held, possibly
// concurrently with each other. Stop() joins the threads; callbacks still pending then, and
// those given to At() afterwards, are dropped.
#pragma once

#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace zintra::fleetsim {

class Scheduler {
 public:
  explicit Scheduler(int threads);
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
  std::vector<std::thread> threads_;  // last: started once the state above exists
};

}  // namespace zintra::fleetsim
