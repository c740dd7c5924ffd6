// Fleet: plays `children` simulated child agents against one target for a bounded time and
// reports what it measured (see stats.h). Children are started at the configured rate; the run
// ends when the duration has passed, on Stop(), or once its goals are met: the expected number
// of results returned (one task to all children) and, with a file to fetch, every child's
// File.Get ended. With a proxy pid it samples the proxy's memory and
// threads before the first child starts and again once every child is ready (after the settle
// pause, or as the run ends if it ends first with every child ready), and reports the cost per
// child; fleetsim samples itself the same way.
//
// Thread-safe: Run() is called once, from one thread; Stop() may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/synchronization/notification.h"
#include "tools/fleetsim/child.h"
#include "tools/fleetsim/options.h"
#include "tools/fleetsim/scheduler.h"
#include "tools/fleetsim/stats.h"
#include "tools/fleetsim/system.h"

namespace zintra::fleetsim {

class Fleet {
 public:
  // Loads the client credentials, raises the descriptor limit and checks the proxy pid.
  static absl::StatusOr<std::unique_ptr<Fleet>> Create(const Options& options,
                                                       const CertSet& certs);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  Report Run();
  void Stop();

 private:
  explicit Fleet(const Options& options);
  // Creates every child's channel, on a few threads that end before the run starts.
  void PrepareChildren();
  // The second process samples, into `r`.
  void SampleConnected(Report* r) const;
  // Cancels everything and waits until every call has finished.
  void Shutdown();

  const Options options_;
  Recorder recorder_;
  InFlight inflight_;
  ChildEnv env_;
  std::atomic<bool> stop_requested_{false};
  absl::Notification stop_;
  // Declared before the children: the scheduler's callbacks point into them, and Shutdown()
  // stops it before they go.
  Scheduler scheduler_;
  std::vector<std::unique_ptr<Child>> children_;
  bool shut_down_ = false;  // touched only by the thread that calls Run() / the destructor
};

}  // namespace zintra::fleetsim
