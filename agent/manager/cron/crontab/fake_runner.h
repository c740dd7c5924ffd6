// Test double of the task modules' entry point: module "ok" succeeds, "fail" returns rc 3
// with err "exit status 3", "block" waits until Release() and then succeeds; any other name
// is unknown ("module %s not found"). Records every request and whether its context could
// ever be cancelled.
//
// Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "agent/manager/task/module/runner.h"
#include "pb/remote/task.pb.h"

namespace zintra::crontab {

class FakeRunner final : public module::ModuleRunner {
 public:
  absl::StatusOr<remote::TaskResult> RunModule(const zintrasync::ContextPtr& ctx,
                                               const remote::TaskRequest& req) override {
    {
      absl::MutexLock lock(&mu_);
      calls_.push_back(req);
      if (ctx->Deadline().has_value() || ctx->IsDone()) cancellable_ctx_ = true;
      if (req.module() == "block") mu_.Await(absl::Condition(&released_));
    }
    remote::TaskResult res;
    if (req.module() == "ok" || req.module() == "block") {
      res.set_out("hello");
      return res;
    }
    if (req.module() == "fail") {
      res.set_rc(3);
      res.set_err("exit status 3");
      return res;
    }
    return absl::NotFoundError(absl::StrFormat("module %s not found", req.module()));
  }

  void Release() {
    absl::MutexLock lock(&mu_);
    released_ = true;
  }
  std::vector<remote::TaskRequest> Calls() const {
    absl::MutexLock lock(&mu_);
    return calls_;
  }
  int CallCount() const {
    absl::MutexLock lock(&mu_);
    return static_cast<int>(calls_.size());
  }
  bool SawCancellableContext() const {
    absl::MutexLock lock(&mu_);
    return cancellable_ctx_;
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<remote::TaskRequest> calls_ ABSL_GUARDED_BY(mu_);
  bool released_ ABSL_GUARDED_BY(mu_) = false;
  bool cancellable_ctx_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace zintra::crontab
