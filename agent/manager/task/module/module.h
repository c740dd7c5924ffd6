// The pieces every task module shares: the module interface, the settings and the file copy
// operation the modules need from the file manager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "agent/manager/file/copier/copier.h"
#include "agent/manager/task/module/env.h"
#include "lib/zintrasync/context.h"
#include "pb/remote/task.pb.h"

namespace zintra::module {

// One task module: turns a request (its `module` and `args`) into a result (`rc`, `out`,
// `err`). Run never fails: refusals and failures are `rc` 1 with the reason in `err`.
// Implementations are thread-safe.
class TaskModule {
 public:
  virtual ~TaskModule() = default;
  virtual remote::TaskResult Run(const zintrasync::ContextPtr& ctx,
                                 const remote::TaskRequest& req) = 0;
};

// Placing a distributed file: the file manager's copy (its error text becomes the result's
// err).
using file::CopyRequest;
using file::FileCopier;

struct Settings {
  TaskEnv env;                                // GetTaskEnv() at start
  size_t max_output_size = size_t{16} << 20;  // task.max_output_size, per stream; 0: none
  int64_t shutdown_wait_minutes = 1;          // task.shutdown_wait_minutes
  absl::Duration shutdown_return_time = absl::Seconds(5);  // task.shutdown_return_time
  absl::Duration return_delay = absl::Seconds(2);          // task.return_delay
  std::string shutdown_command = "/sbin/shutdown";
  std::string tmp_dir;  // where script directories are made; empty: $TMPDIR, else "/tmp"
  // How long a killed command's output is still read when a child outside its process group
  // keeps the pipes open.
  absl::Duration kill_grace = absl::Seconds(2);
};

}  // namespace zintra::module
