// Subsystem and RunFrame: the agent's run frame as one ordered list.
//
// A Subsystem is one part of the agent (the query registry, the upstream link, a manager, a
// server, the signal worker, a start-up step) described by up to three callables:
//   - init: prepares it on the main thread; an error ends start-up;
//   - run: its worker, started as soon as its init has succeeded, until the run context ends,
//     on a thread named after the subsystem ("task manager": "task-mgr"). The last worker of
//     the list is the exception: it runs on the run frame's own thread once the inits after
//     it are done (they must not wait for it), as that thread would otherwise only wait;
//   - stop: releases what init took, after every worker has returned.
// Any of them may be unset (a step that only acts once has just an init).
//
// RunFrame::Run() initialises the list strictly in order, starting each worker right after
// its subsystem's init (the last one after every init, see above), then waits for every
// worker. There is one clean-up path whatever ends
// the run (a failed init, a failed worker, a stop request during start-up, the run context
// ending): the run context is cancelled, every worker is joined, and the stop of every
// subsystem whose init succeeded runs in reverse list order.
//
// Thread-safety: Run() is called once, on the main thread. RequestStop() and ctx() may be
// called from any thread; init, stop and the workers run as described above.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "lib/zintrasync/context.h"
#include "lib/zintrasync/worker_group.h"

namespace zintra::server {

struct Subsystem {
  std::string name = "";
  std::function<absl::Status()> init = nullptr;
  std::function<absl::Status(const zintrasync::ContextPtr& ctx)> run = nullptr;
  std::function<void()> stop = nullptr;
};

class RunFrame {
 public:
  // The run context is a child of `parent`.
  explicit RunFrame(const zintrasync::ContextPtr& parent) : group_(parent) {}
  RunFrame(const RunFrame&) = delete;
  RunFrame& operator=(const RunFrame&) = delete;

  // The run context: cancelled by the first failing worker, by RequestStop() and when Run()
  // ends. Inits that block (name resolution, connection attempts) should end when it does.
  const zintrasync::ContextPtr& ctx() const { return group_.ctx(); }

  // Ends the start-up: the run context is cancelled, no further init runs, and Run() returns
  // `why` (ahead of any error the cancellation itself caused). The first request counts.
  void RequestStop(absl::Status why) ABSL_LOCKS_EXCLUDED(mu_);

  // Runs `subsystems` as described above. Returns the stop request's status if there was
  // one; otherwise the failed init's error, or the first worker error (OK when every worker
  // ended without one).
  absl::Status Run(std::vector<Subsystem> subsystems) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  absl::Mutex mu_;
  bool stop_requested_ ABSL_GUARDED_BY(mu_) = false;
  absl::Status stop_reason_ ABSL_GUARDED_BY(mu_);
  zintrasync::WorkerGroup group_;
};

}  // namespace zintra::server
