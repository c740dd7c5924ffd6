// OnDemandWorker: a worker thread that exists only while there is work for it, for workers
// that would otherwise park a thread waiting on a queue that an idle agent never fills.
//
// Contract:
//   - The owner gives a body and, optionally, the signal that is ready while work waits for
//     it (a queue's Readable()). The body takes what is there now, acts on it and returns;
//     it may wait on its own work in progress, but not for new work to arrive.
//   - Start(ctx) enables the worker until `ctx` ends; the body is called with `ctx`.
//   - Notify() starts the thread if none runs (a Notify before Start counts at Start). The
//     thread runs the body, then waits for the work signal, a Notify or the end; whenever one
//     of the first two comes it runs the body again. After `idle_exit` with neither, and no
//     KeepAlive held, it ends.
//   - No lost wake-up: a producer that makes its work visible (the work signal ready) and then
//     calls Notify() has the body run after both, on the running thread or on a new one.
//     A producer that cannot make its work visible before it waits for a taker (a hand-off's
//     Put) holds a KeepAlive around the Put instead: the thread runs, and does not end, while
//     any is held.
//   - When `ctx` ends, or on Stop(), the thread ends once the body returns; Stop() (and the
//     destructor) joins it. Notify after that does nothing. A thread that ended idle is joined
//     by the Notify that starts the next one, or by Stop().
//
// Thread-safe. Start() at most once; Stop() not from within the body. The work signal must
// outlive the worker.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "lib/zintrasync/context.h"
#include "lib/zintrasync/signal.h"

namespace zintra::zintrasync {

class OnDemandWorker {
 public:
  using Body = std::function<void(const ContextPtr& ctx)>;

  // How long a thread stays without work before it ends, unless the owner sets its own: long
  // enough that a steady trickle of work does not pay for a thread start each time.
  static constexpr absl::Duration kDefaultIdleExit = absl::Seconds(60);

  // The thread is named `name` (see thread_name.h). `work` may be null: then only Notify()
  // and KeepAlive() wake the thread.
  OnDemandWorker(std::string name, const Signal* work, Body body,
                 absl::Duration idle_exit = kDefaultIdleExit);
  OnDemandWorker(const OnDemandWorker&) = delete;
  OnDemandWorker& operator=(const OnDemandWorker&) = delete;
  ~OnDemandWorker() { Stop(); }

  void Start(const ContextPtr& ctx) ABSL_LOCKS_EXCLUDED(mu_);
  void Notify() ABSL_LOCKS_EXCLUDED(mu_);

  // Keeps the thread running (started if need be) while it lives.
  class [[nodiscard]] Keep {
   public:
    Keep(Keep&& other) noexcept : w_(other.w_) { other.w_ = nullptr; }
    Keep(const Keep&) = delete;
    Keep& operator=(const Keep&) = delete;
    Keep& operator=(Keep&&) = delete;
    ~Keep();

   private:
    friend class OnDemandWorker;
    explicit Keep(OnDemandWorker* w) : w_(w) {}
    OnDemandWorker* w_;
  };
  Keep KeepAlive() ABSL_LOCKS_EXCLUDED(mu_);

  // Ends the thread and joins it; idempotent.
  void Stop() ABSL_LOCKS_EXCLUDED(mu_);

  // Whether a thread runs now (for tests and gauges).
  bool Running() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  void NotifyLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Loop(ContextPtr ctx) ABSL_LOCKS_EXCLUDED(mu_);

  const std::string name_;
  const Signal* const work_;  // not owned; may be null
  const Body body_;
  const absl::Duration idle_exit_;

  mutable absl::Mutex mu_;
  ContextPtr ctx_ ABSL_GUARDED_BY(mu_);  // null until Start
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool running_ ABSL_GUARDED_BY(mu_) = false;
  int keepers_ ABSL_GUARDED_BY(mu_) = 0;
  std::thread thread_ ABSL_GUARDED_BY(mu_);  // the running one, or the last one to have ended
  // Set by Notify (under mu_), reset by the thread before it runs the body.
  Signal notified_;
  Signal stop_;
};

}  // namespace zintra::zintrasync
