// Modules: the fixed registry of task modules ("shell", "script", "copy", "shutdown",
// "ping") behind RunModule, and the modules other than shell.
//
//   script    copies a distributed script into a private temporary directory (removed when the
//             call returns) and runs it through the shell module;
//   copy      places a distributed file with owner, group and mode through the FileCopier;
//   shutdown  starts `shutdown_command` (reboot or power-off in "time" minutes) and answers
//             before the machine goes down; a cancelled task runs `shutdown_command -c`;
//   ping      answers "ping ok".
//
// Thread-safe. `copier`, `log` and `clock` must outlive the registry. The shutdown command may
// outlive its task: its worker belongs to the registry, whose destructor joins it (the command
// is bounded by its own timeout).
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "agent/manager/task/module/module.h"
#include "agent/manager/task/module/runner.h"
#include "agent/manager/task/module/shell.h"
#include "lib/logger/logger.h"
#include "lib/utils/clock.h"
#include "lib/zintrasync/event.h"

namespace zintra::module {

class ScriptModule : public TaskModule {
 public:
  ScriptModule(const Settings& settings, ShellModule& shell, FileCopier& copier);
  remote::TaskResult Run(const zintrasync::ContextPtr& ctx,
                         const remote::TaskRequest& req) override;

 private:
  const Settings& settings_;  // not owned
  ShellModule& shell_;        // not owned
  FileCopier& copier_;        // not owned
};

class CopyModule : public TaskModule {
 public:
  explicit CopyModule(FileCopier& copier) : copier_(copier) {}
  remote::TaskResult Run(const zintrasync::ContextPtr& ctx,
                         const remote::TaskRequest& req) override;

 private:
  FileCopier& copier_;  // not owned
};

class ShutdownModule : public TaskModule {
 public:
  ShutdownModule(const Settings& settings, ShellModule& shell, const utils::Clock& clock);
  // Joins the command workers still running.
  ~ShutdownModule() override;
  remote::TaskResult Run(const zintrasync::ContextPtr& ctx,
                         const remote::TaskRequest& req) override;

 private:
  struct Worker {
    std::thread thread;
    zintrasync::Event done;
  };
  // Joins the workers whose command has returned.
  void ReapLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(worker_lock_);

  const Settings& settings_;   // not owned
  ShellModule& shell_;         // not owned
  const utils::Clock& clock_;  // not owned
  absl::Mutex worker_lock_;    // workerLock: guards workers_
  std::list<Worker> workers_ ABSL_GUARDED_BY(worker_lock_);
};

class PingModule : public TaskModule {
 public:
  remote::TaskResult Run(const zintrasync::ContextPtr& ctx,
                         const remote::TaskRequest& req) override;
};

class Modules : public ModuleRunner {
 public:
  Modules(Settings settings, FileCopier& copier, const logger::Logger& log,
          const utils::Clock& clock);
  Modules(const Modules&) = delete;
  Modules& operator=(const Modules&) = delete;

  absl::StatusOr<remote::TaskResult> RunModule(const zintrasync::ContextPtr& ctx,
                                               const remote::TaskRequest& req) override;

 private:
  // Declared in dependency order: the modules keep references to the settings and the shell
  // module, and the shutdown module's destructor joins workers that use them.
  const Settings settings_;
  ShellModule shell_;
  ScriptModule script_;
  CopyModule copy_;
  ShutdownModule shutdown_;
  PingModule ping_;
  // Built once in the constructor, read-only afterwards.
  const std::map<std::string, TaskModule*, std::less<>> registry_;
};

}  // namespace zintra::module
