// StopGate: when the managers that queue what child agents send (statuses, events, results)
// may stop. On a proxy the run context ends for every worker at once, but the proxy server
// still answers the calls in flight while it stops; a manager that made its last upload at
// that moment would leave what it accepted afterwards behind. The gate's context ends once the
// run context has ended and the proxy server is not serving: it never started, or its Run
// has returned. Without a proxy server it ends with the run context.
//
// Thread-safe. Watch() is called once, before any other method; ProxyServing() comes before
// the proxy server's Run and ProxyStopped() after it has returned.
#pragma once

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "lib/zintrasync/context.h"

namespace zintra::server {

class StopGate {
 public:
  StopGate() : ctx_(zintrasync::Context::WithCancel(zintrasync::Context::Background())) {}
  StopGate(const StopGate&) = delete;
  StopGate& operator=(const StopGate&) = delete;
  ~StopGate() { run_end_ = {}; }

  // The managers' context.
  const zintrasync::ContextPtr& ctx() const { return ctx_; }

  // Follows `run`, the run context.
  void Watch(const zintrasync::ContextPtr& run) ABSL_LOCKS_EXCLUDED(mu_);
  // The proxy server is about to serve; the gate then waits for ProxyStopped().
  void ProxyServing() ABSL_LOCKS_EXCLUDED(mu_);
  void ProxyStopped() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  const zintrasync::ContextPtr ctx_;
  absl::Mutex mu_;
  bool run_ended_ ABSL_GUARDED_BY(mu_) = false;
  bool serving_ ABSL_GUARDED_BY(mu_) = false;
  zintrasync::Context::CallbackRegistration run_end_;
};

}  // namespace zintra::server
