// ModuleRunner: the single entry to the task modules, as their callers see it (the task
// manager for pulled tasks, the cron jobs, the controller server). Callers depend on this
// interface only; the module registry implements it.
//
// Implementations are thread-safe: RunModule is called concurrently from task workers, cron
// runs and controller requests.
#pragma once

#include "absl/status/statusor.h"
#include "lib/zintrasync/context.h"
#include "pb/remote/task.pb.h"

namespace zintra::module {

class ModuleRunner {
 public:
  virtual ~ModuleRunner() = default;

  // Runs the module named req.module() on `req` under `ctx` (cancellation and deadline end
  // the module's work). An unknown name gives the error "module %s not found"; otherwise the
  // module's result, whose rc/out/err say how the work went.
  virtual absl::StatusOr<remote::TaskResult> RunModule(const zintrasync::ContextPtr& ctx,
                                                       const remote::TaskRequest& req) = 0;
};

}  // namespace zintra::module
