/*
 * Ends the gate's context once the run has ended with no proxy serving; flags change under mu_,
 * and Cancel runs after the lock is released.
 */
#include "agent/server/stop_gate.h"

namespace zintra::server {

void StopGate::Watch(const zintrasync::ContextPtr& run) {
  run_end_ = run->OnCancel([this] {
    {
      absl::MutexLock lock(&mu_);
      run_ended_ = true;
      if (serving_) return;
    }
    ctx_->Cancel();
  });
}

void StopGate::ProxyServing() {
  absl::MutexLock lock(&mu_);
  serving_ = true;
}

void StopGate::ProxyStopped() {
  {
    absl::MutexLock lock(&mu_);
    serving_ = false;
    if (!run_ended_) return;
  }
  ctx_->Cancel();
}

}  // namespace zintra::server
