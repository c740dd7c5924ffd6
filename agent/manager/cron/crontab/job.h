// CronJob: one scheduled job as a "cron" configuration item describes it, and its run.
//
// JSON form: {"name": text, "time": text, "module": text, "args": object of texts or null}.
// Every member is written; when reading, absent members are empty and members other than
// these four are ignored.
//
// A value type; Run() is safe to call concurrently.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "agent/manager/task/module/runner.h"
#include "lib/logger/logger.h"
#include "nlohmann/json.hpp"

namespace zintra::crontab {

struct CronJob {
  std::string name;    // the name of its configuration item
  std::string time;    // the cron expression (see Schedule)
  std::string module;  // the task module to run, e.g. "shell"
  // The module's arguments; absent is written as JSON null.
  std::optional<std::map<std::string, std::string>> args;

  // Equal names, expressions and modules, and equal args (an absent map differs from an
  // empty one).
  bool Equal(const CronJob& other) const;

  // Runs the module once on `args`, under a context that is never cancelled (the module's own
  // "timeout" argument bounds it), and logs the outcome: "run cron error" (no such module),
  // "run cron fail" (rc not 0) or "run cron success". The output is not kept.
  void Run(module::ModuleRunner& runner, const logger::Logger& log) const;

  nlohmann::json ToJson() const;
};

// Reads the JSON form; not an object, or a member of the wrong type, is an error.
absl::StatusOr<CronJob> ParseCronJob(std::string_view json);

}  // namespace zintra::crontab
