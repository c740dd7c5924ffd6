#include "agent/manager/agent/update.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "lib/utils/status_macros.h"
#include "lib/utils/utils.h"

extern char** environ;

namespace zintra::agent {
namespace {

constexpr char kAddrPrefix[] = "zintra://";
constexpr size_t kMaxVersionLen = 64;
constexpr size_t kMaxCapture = 64 * 1024;
// How much of a refused program's output an error message quotes.
constexpr size_t kMaxQuoted = 256;

std::string ErrText(int err) { return strerror(err); }

std::string Quote(std::string_view s) {
  std::string t(absl::StripTrailingAsciiWhitespace(absl::string_view(s.data(), s.size())));
  if (t.size() > kMaxQuoted) t = t.substr(0, kMaxQuoted) + "...";
  return t;
}

// The version becomes part of file names ("<exe>.new.<version>", "<record>_<version>"), so it
// is held to a plain character set.
absl::Status CheckVersionConf(const version::VersionConf& vc) {
  if (vc.version.empty()) return absl::InvalidArgumentError("version conf: version missing");
  const bool plain = std::all_of(vc.version.begin(), vc.version.end(), [](char c) {
    return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
           c == '+';
  });
  if (!plain || vc.version.size() > kMaxVersionLen || absl::StrContains(vc.version, "..")) {
    return absl::InvalidArgumentError(absl::StrCat("version conf: invalid version \"",
                                                   absl::CHexEscape(Quote(vc.version)), "\""));
  }
  if (!absl::StartsWith(vc.path, kAddrPrefix) || vc.path.size() == strlen(kAddrPrefix)) {
    return absl::InvalidArgumentError(absl::StrCat("version conf: path \"",
                                                   absl::CHexEscape(Quote(vc.path)),
                                                   "\" is not a zintra:// file address"));
  }
  return absl::OkStatus();
}

// Closes the descriptors it holds on every way out.
struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
};

}  // namespace

absl::StatusOr<std::string> SelfExePath() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return absl::InternalError(absl::StrCat("get agent bin path fail: ", ec.message()));
  return p.string();
}

absl::Status SendRestartSignal() {
  const pid_t pid = getpid();
  if (pid < 2) return absl::FailedPreconditionError("current pid <= 1");
  if (kill(pid, SIGHUP) != 0) {
    return absl::InternalError(absl::StrCat("send SIGHUP fail: ", ErrText(errno)));
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> RunVersionCommand(const std::string& path, absl::Duration timeout) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return absl::InternalError(ErrText(errno));
  Fds fds{{out[0], out[1]}};
  if (pipe2(err, O_CLOEXEC) != 0) return absl::InternalError(ErrText(errno));
  fds.fds.push_back(err[0]);
  fds.fds.push_back(err[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::string arg0 = path;
  std::string arg1 = "-v";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  close(err[1]);
  fds.fds[1] = fds.fds[3] = -1;
  if (rc != 0) return absl::InternalError(ErrText(rc));

  // Without a process descriptor (kernels before 5.3) the exit is polled for.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) fds.fds.push_back(pidfd);

  const absl::Time deadline = absl::Now() + timeout;
  std::string captured[2];
  int streams[2] = {out[0], err[0]};
  bool exited = false;
  char buf[4096];
  while (streams[0] >= 0 || streams[1] >= 0 || !exited) {
    const absl::Duration left = deadline - absl::Now();
    if (left <= absl::ZeroDuration()) break;
    int ms = static_cast<int>(std::min<int64_t>(
        absl::ToInt64Milliseconds(absl::Ceil(left, absl::Milliseconds(1))), INT_MAX));
    if (pidfd < 0 && !exited) ms = std::min(ms, 10);
    pollfd pfd[3];
    int n = 0;
    int which[3];
    for (int i = 0; i < 2; ++i) {
      if (streams[i] >= 0) {
        pfd[n] = {streams[i], POLLIN, 0};
        which[n++] = i;
      }
    }
    if (pidfd >= 0 && !exited) {
      pfd[n] = {pidfd, POLLIN, 0};
      which[n++] = 2;
    }
    if (poll(pfd, n, ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (pfd[k].revents == 0) continue;
      if (which[k] == 2) {
        exited = true;
        continue;
      }
      const int i = which[k];
      const ssize_t got = read(streams[i], buf, sizeof(buf));
      if (got > 0) {
        const size_t room = kMaxCapture - std::min(kMaxCapture, captured[i].size());
        captured[i].append(buf, std::min(room, static_cast<size_t>(got)));
      } else if (got == 0 || errno != EINTR) {
        streams[i] = -1;  // closed with `fds`
      }
    }
    if (pidfd < 0 && !exited) {
      siginfo_t info{};
      if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        exited = true;
      }
    }
  }
  const bool timed_out = streams[0] >= 0 || streams[1] >= 0 || !exited;
  // The process is not reaped yet, so its id (the group's id) cannot have been reused.
  if (timed_out) kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string err_note =
      captured[1].empty() ? "" : absl::StrCat(", stderr: ", Quote(captured[1]));
  if (timed_out) {
    return absl::DeadlineExceededError(
        absl::StrCat("no exit within ", absl::FormatDuration(timeout), ", killed", err_note));
  }
  if (WIFSIGNALED(status)) {
    return absl::InternalError(absl::StrCat("signal: ", strsignal(WTERMSIG(status)), err_note));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return absl::InternalError(absl::StrCat("exit status ", WEXITSTATUS(status), err_note));
  }
  return std::move(captured[0]);
}

Updater::Updater(UpdateConfigSource& config, FileCopier& copier,
                 const state::ProcessStateManager& psm, absl::StatusOr<std::string> exe_path,
                 RestartFunc restart, UpdateSettings settings, const utils::Clock& clock,
                 const logger::Logger& log)
    : config_(config),
      copier_(copier),
      psm_(psm),
      exe_path_(std::move(exe_path)),
      restart_(std::move(restart)),
      settings_(std::move(settings)),
      clock_(clock),
      log_(log) {}

zintrasync::WorkerGroup::Worker Updater::Worker() {
  return [this](const zintrasync::ContextPtr& ctx) { return AutoUpdateAgent(ctx); };
}

absl::Status Updater::AutoUpdateAgent(const zintrasync::ContextPtr& ctx) {
  while (clock_.WaitFor(settings_.update_interval, {&ctx->Done()}) == zintrasync::kWaitTimeout) {
    log_.Debug("start to check agent update");
    if (absl::Status st = CheckAgentUpdate(ctx); !st.ok()) {
      log_.Error("check agent udpate fail", {{"error", st}});
    }
  }
  log_.Info("checkUpdate exit with parent cancel");
  return absl::OkStatus();
}

absl::Status Updater::CheckAgentUpdate(const zintrasync::ContextPtr& ctx) {
  ZINTRA_ASSIGN_OR_RETURN(const auto final_config, config_.GetFinalConfig());
  auto system = final_config.find("agent");
  if (system == final_config.end()) {
    log_.Debug("no agent config found, continue");
    return absl::OkStatus();
  }
  auto item = system->second.find("version");
  if (item == system->second.end()) {
    log_.Debug("no version config found, continue");
    return absl::OkStatus();
  }
  ZINTRA_ASSIGN_OR_RETURN(const version::VersionConf vc, version::ParseVersionConf(item->second));
  if (vc.version == settings_.own_version) {
    log_.Debug("version not change, continue");
    return absl::OkStatus();
  }
  return UpdateAgent(ctx, vc);
}

bool Updater::InUpdate() const { return in_update_.load(); }

absl::Status Updater::UpdateAgent(const zintrasync::ContextPtr& ctx,
                                  const version::VersionConf& vc) {
  absl::MutexLock lock(&update_lock_);
  if (in_update_) {
    log_.Debug("agent is in update already");
    return absl::OkStatus();
  }
  ZINTRA_RETURN_IF_ERROR(CheckVersionConf(vc));
  // Without a place to count failures a failing version would be retried, and the agent
  // restarted, at every interval for ever.
  if (!absl::StartsWith(settings_.fail_record_path, "/")) {
    return absl::FailedPreconditionError("update fail record path must be absolute");
  }
  auto counted = fail_count_.find(vc.version);
  const int64_t fails =
      std::max(ReadUpdateFailTime(vc.version), counted == fail_count_.end() ? 0 : counted->second);
  if (fails >= settings_.fail_max) {
    return absl::FailedPreconditionError(
        absl::StrFormat("update fail %d times, stop retry", settings_.fail_max));
  }
  if (!exe_path_.ok()) return exe_path_.status();
  const std::string& exe = *exe_path_;
  const std::string new_file = absl::StrCat(exe, ".new.", vc.version);

  // The copy checks size and MD5 against the address; on its failure nothing is run.
  ZINTRA_RETURN_IF_ERROR(copier_.Copy(ctx, CopyRequest{vc.path, new_file, "", "", "755"}));
  absl::StatusOr<std::string> out = RunVersionCommand(new_file, settings_.version_check_timeout);
  if (!out.ok()) {
    return absl::InternalError(
        absl::StrFormat("run cmd %s -v fail: %s", new_file, out.status().message()));
  }
  if (!version::CheckPrintVersion(vc.version, *out)) {
    return absl::FailedPreconditionError(
        absl::StrFormat("version config incorrect: %s(need) - %s(real)", vc.version, Quote(*out)));
  }
  return SwapAndRestart(ctx, vc.version, exe, new_file);
}

absl::Status Updater::SwapAndRestart(const zintrasync::ContextPtr& ctx, const std::string& version,
                                     const std::string& exe, const std::string& new_file) {
  // A stopping agent does not start a restart it could not watch.
  if (ctx->IsDone()) return absl::CancelledError("agent is stopping, update skipped");

  std::string backup;
  struct stat st;
  if (stat(exe.c_str(), &st) == 0) {
    backup = absl::StrCat(exe, ".", utils::TimeStr(clock_.Now()));
    if (link(exe.c_str(), backup.c_str()) != 0) {
      return absl::InternalError(
          absl::StrCat("backup current agent bin fail: link ", backup, ": ", ErrText(errno)));
    }
  } else if (errno != ENOENT) {
    return absl::InternalError(
        absl::StrCat("backup current agent bin fail: stat ", exe, ": ", ErrText(errno)));
  }
  auto restore = [&](const absl::Status& why) {
    if (backup.empty()) return why;
    if (rename(backup.c_str(), exe.c_str()) != 0) {
      log_.Error("restore agent bin fail",
                 {{"backup", backup}, {"path", exe}, {"error", ErrText(errno)}});
    } else {
      log_.Warn("restore agent bin from backup", {{"backup", backup}, {"path", exe}});
    }
    return why;
  };

  if (rename(new_file.c_str(), exe.c_str()) != 0) {
    return restore(absl::InternalError(
        absl::StrCat("rename ", new_file, " to ", exe, " fail: ", ErrText(errno))));
  }
  log_.Info("agent bin replaced, restart now",
            {{"path", exe}, {"backup", backup}, {"version", version}});
  if (absl::Status rs = restart_(); !rs.ok()) return restore(rs);

  const RestartResult result = WaitRestart(ctx);
  if (result == RestartResult::kDone) {
    in_update_ = true;
    fail_count_.erase(version);
    RemoveUpdateFailTimeFile(version);
    log_.Info("agent update success", {{"version", version}});
    return absl::OkStatus();
  }
  ++fail_count_[version];
  WriteUpdateFailTime(version);
  if (result == RestartResult::kTimeout) {
    return restore(absl::DeadlineExceededError("hot restart timeout"));
  }
  return restore(absl::InternalError("current agent is runing, restart fail"));
}

Updater::RestartResult Updater::WaitRestart(const zintrasync::ContextPtr& ctx) {
  const absl::Time deadline = clock_.Now() + settings_.restart_timeout;
  while (true) {
    const absl::Time next = std::min(clock_.Now() + settings_.restart_poll, deadline);
    if (clock_.WaitUntil(next, {&ctx->Done()}) == 0) return RestartResult::kDone;
    if (clock_.Now() >= deadline) return RestartResult::kTimeout;
    if (psm_.GetState() == state::State::kRunning) return RestartResult::kRunning;
  }
}

std::string Updater::FailRecordPath(const std::string& version) const {
  return absl::StrCat(settings_.fail_record_path, "_", version);
}

int64_t Updater::ReadUpdateFailTime(const std::string& version) const {
  const int fd = open(FailRecordPath(version).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  char buf[32];
  const ssize_t n = read(fd, buf, sizeof(buf));
  close(fd);
  int64_t count = 0;
  if (n <= 0 || !absl::SimpleAtoi(absl::string_view(buf, static_cast<size_t>(n)), &count)) {
    return 0;
  }
  return std::max<int64_t>(count, 0);
}

void Updater::WriteUpdateFailTime(const std::string& version) const {
  const std::string path = FailRecordPath(version);
  const std::string text = std::to_string(ReadUpdateFailTime(version) + 1);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  bool ok = fd >= 0;
  if (ok) {
    ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = close(fd) == 0 && ok;
  }
  if (!ok) {
    log_.Error("write update fail record fail", {{"path", path}, {"error", ErrText(errno)}});
  }
}

void Updater::RemoveUpdateFailTimeFile(const std::string& version) const {
  const std::string path = FailRecordPath(version);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  log_.Info("remove update fail record file", {{"path", path}});
  if (unlink(path.c_str()) != 0) {
    log_.Error("remove update fail record file fail", {{"path", path}, {"error", ErrText(errno)}});
  }
}

}  // namespace zintra::agent
