// ShellModule ("shell"): runs a command line with /bin/sh, or as another user through su.
//
// Arguments: "cmd" (required), "user" (empty or the agent's own login: run directly), "dir"
// (default: the home directory of the account the command runs as), "timeout" (seconds; 0,
// empty or absent: none). `rc` is the command's exit code, -1 when a signal ended it, 1 when
// it could not start or be waited for; `out` and `err` are its captured output, and `err`
// ends in "(task is canceled)" or "(task is timeout)" when the context ended a failed command.
//
// Thread-safe; `settings` and `log` must outlive the module.
#pragma once

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "agent/manager/task/module/module.h"
#include "lib/logger/logger.h"

namespace zintra::module {

struct ShellArgs {
  std::string cmd;
  std::string user;  // cleared when it names the agent's own account
  std::string dir;
  int64_t timeout = 0;  // seconds
};

class ShellModule : public TaskModule {
 public:
  ShellModule(const Settings& settings, const logger::Logger& log);

  remote::TaskResult Run(const zintrasync::ContextPtr& ctx,
                         const remote::TaskRequest& req) override;

  static absl::StatusOr<ShellArgs> ParseArgs(const remote::TaskRequest& req);

 private:
  const Settings& settings_;   // not owned
  const logger::Logger& log_;  // not owned
};

// The value of `key` in `req`'s arguments, empty when absent.
std::string Arg(const remote::TaskRequest& req, const std::string& key);
// A "timeout"-like argument: absent or empty is 0.
absl::StatusOr<int64_t> IntArg(const remote::TaskRequest& req, const std::string& key);
// A result with `rc` 1 and `err` the text.
remote::TaskResult Failure(std::string err);

}  // namespace zintra::module
