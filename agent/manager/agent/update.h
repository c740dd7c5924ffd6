// Updater: replaces the agent's own executable when the service announces another version.
//
// The wanted version is the configuration item "version" of system "agent", a JSON object
// {"version": ..., "path": "zintra://...", "size": ..., "md5": ...}. The worker
// (AutoUpdateAgent) checks it every update_interval, the first check one interval after
// start. When the wanted version differs from this program's, an attempt (UpdateAgent):
//   1. gives up at once when the version's fail record already counts fail_max failures;
//   2. copies the stored file of `path` to "<exe>.new.<version>" with mode 755 (the copy checks
//      the file's size and MD5 against its address; a file that fails them is never run);
//   3. runs "<new file> -v" directly (no shell), in a process group of its own, for at most
//      version_check_timeout, and refuses the file unless its standard output begins with
//      "zintra-agent <version>,";
//   4. hard-links the running executable to "<exe>.<14-digit local time>" (the backup) and
//      renames the new file over the executable;
//   5. calls the restart action (SIGHUP to this process: the hot restart forks a successor
//      from the new executable) and polls the process state every restart_poll, for at most
//      restart_timeout in all. The worker's context ending means the successor has started
//      and stopped this process: success, the fail record is removed and no further attempt
//      is made in this process. The state RUNNING again (the successor failed) or the time
//      limit passing renames the backup back over the executable and counts one failure in
//      "<fail_record_path>_<version>".
// Every other failure after the backup exists also puts the backup back. Copy and version-check
// failures are not counted; they are retried at the next interval.
//
// Input from the service is checked before use: the record must decode, name a version made
// only of letters, digits and ".-_+" (no ".."; it becomes part of file names) and a "zintra://"
// file address.
//
// Thread-safe: one attempt runs at a time (updateLock). `copier`, `config`, `psm`, `clock` and
// `log` must outlive the updater.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "agent/manager/file/copier/copier.h"
#include "lib/logger/logger.h"
#include "lib/state/state.h"
#include "lib/utils/clock.h"
#include "lib/version/version.h"
#include "lib/zintrasync/context.h"
#include "lib/zintrasync/worker_group.h"

namespace zintra::agent {

// The merged configuration: system -> item name -> the item's raw JSON text.
class UpdateConfigSource {
 public:
  virtual ~UpdateConfigSource() = default;
  virtual absl::StatusOr<std::map<std::string, std::map<std::string, std::string>>>
  GetFinalConfig() = 0;
};

// Places the new executable (the file manager's copy); called from the update worker's thread.
using file::CopyRequest;
using file::FileCopier;

struct UpdateSettings {
  absl::Duration update_interval = absl::Seconds(600);  // agent.update_interval
  // GetAbsPath(root_dir, agent.update_fail_record_path); "_<version>" is appended per version.
  std::string fail_record_path;
  int64_t fail_max = 2;                                 // agent.update_fail_max
  absl::Duration restart_timeout = absl::Seconds(300);  // core.restart_timeout
  absl::Duration restart_poll = absl::Seconds(2);
  absl::Duration version_check_timeout = absl::Seconds(1);
  std::string own_version = version::GetVersion();
};

// Asks for the hot restart; production: SendRestartSignal.
using RestartFunc = std::function<absl::Status()>;

// The absolute path of the running executable, links followed (readlink of /proc/self/exe).
// Resolve it at program start, before anything may replace the file.
absl::StatusOr<std::string> SelfExePath();
// SIGHUP to this process; "current pid <= 1" when this process is init.
absl::Status SendRestartSignal();

// Runs `path` with the single argument "-v" (no shell, own process group, descriptors above 2
// closed, signals reset) and returns its standard output. Standard error is captured too and
// named in errors. Over `timeout` the process group is killed. Each stream keeps at most 64 KiB.
absl::StatusOr<std::string> RunVersionCommand(const std::string& path, absl::Duration timeout);

class Updater {
 public:
  // `exe_path`: SelfExePath() taken at start; its error is returned by every attempt.
  Updater(UpdateConfigSource& config, FileCopier& copier, const state::ProcessStateManager& psm,
          absl::StatusOr<std::string> exe_path, RestartFunc restart, UpdateSettings settings,
          const utils::Clock& clock, const logger::Logger& log);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // autoUpdateAgent: checks every update_interval until `ctx` ends; always OK.
  absl::Status AutoUpdateAgent(const zintrasync::ContextPtr& ctx);
  // The worker for AgentManager's `update_worker`. The updater must outlive the manager's Run.
  zintrasync::WorkerGroup::Worker Worker();

  // checkAgentUpdate: one check; OK when nothing is to be done or the update succeeded.
  absl::Status CheckAgentUpdate(const zintrasync::ContextPtr& ctx);
  // updateAgent: one attempt for `vc` (already checked by CheckAgentUpdate).
  absl::Status UpdateAgent(const zintrasync::ContextPtr& ctx, const version::VersionConf& vc);

  // The fail record of `version`: readUpdateFailTime, writeUpdateFailTime,
  // removeUpdateFailTimeFile. A missing, unreadable or non-numeric record counts 0.
  int64_t ReadUpdateFailTime(const std::string& version) const;
  void WriteUpdateFailTime(const std::string& version) const;
  void RemoveUpdateFailTimeFile(const std::string& version) const;

  // inUpdate: an update has succeeded; no further attempt is made in this process.
  bool InUpdate() const;

 private:
  enum class RestartResult { kDone, kTimeout, kRunning };
  // Waits for the restart to finish: `ctx` ending, the state RUNNING at a poll, or the limit.
  RestartResult WaitRestart(const zintrasync::ContextPtr& ctx);
  // Installs the new file (backup, rename), restarts and waits; the backup is put back on
  // every failure. Returns the restart outcome or the error before it.
  absl::Status SwapAndRestart(const zintrasync::ContextPtr& ctx, const std::string& version,
                              const std::string& exe, const std::string& new_file)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(update_lock_);
  std::string FailRecordPath(const std::string& version) const;

  UpdateConfigSource& config_;             // not owned
  FileCopier& copier_;                     // not owned
  const state::ProcessStateManager& psm_;  // not owned
  const absl::StatusOr<std::string> exe_path_;
  const RestartFunc restart_;
  const UpdateSettings settings_;
  const utils::Clock& clock_;  // not owned
  const logger::Logger& log_;  // not owned

  mutable absl::Mutex update_lock_;  // updateLock: one attempt at a time
  // inUpdate: written under update_lock_, read without it (InUpdate must not wait for an
  // attempt in progress).
  std::atomic<bool> in_update_{false};
  // Restart failures of this process by version, so that a fail record that cannot be written
  // still stops the retries.
  std::map<std::string, int64_t> fail_count_ ABSL_GUARDED_BY(update_lock_);
};

}  // namespace zintra::agent
