#include "lib/forker/forker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "lib/daemonize/daemonize.h"
#include "lib/utils/signal_exit.h"
#include "lib/utils/status_macros.h"
#include "lib/zintrasync/thread_name.h"

namespace zintra::forker {
namespace {

// The parent at program start: the predecessor, for a successor. Taken during static
// initialisation, before main() runs any of the agent.
const pid_t g_start_ppid = getppid();

void WakeFd(int fd) {
  uint64_t one = 1;
  ssize_t ignored = write(fd, &one, sizeof(one));
  (void)ignored;
}

std::string SignalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? absl::StrCat("SIG", abbrev) : absl::StrCat("signal ", sig);
}

// How a finished successor ended, in the words of the log line.
std::string ExitText(int status) {
  if (WIFEXITED(status)) return absl::StrCat("exit status ", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return absl::StrCat("signal: ", strsignal(WTERMSIG(status)));
  return absl::StrCat("wait status ", status);
}

int64_t MillisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return std::max<int64_t>(left.count(), 0);
}

}  // namespace

void BlockSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool IsChildOf(pid_t recorded_ppid, pid_t ppid, const char* fork_addrs) {
  return fork_addrs != nullptr && fork_addrs[0] != '\0' && ppid == recorded_ppid;
}

bool IsChild() { return IsChildOf(g_start_ppid, getppid(), getenv(kForkAddrsEnv)); }

std::vector<std::string> ParseForkAddrs(const std::string& value) {
  if (value.empty()) return {};
  return absl::StrSplit(value, ',');
}

std::string PredecessorAddress(const std::string& address) {
  const char* value = getenv(kForkAddrsEnv);
  if (value == nullptr) return address;
  const std::vector<std::string> addrs = ParseForkAddrs(value);
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (addrs[i] != address) continue;
    std::string bound = SockName(3 + static_cast<int>(i));
    return bound.empty() ? address : bound;
  }
  return address;
}

std::unique_ptr<Forker> Forker::NewForker(zintrasync::ContextPtr ctx, int64_t timeout_s,
                                          ListenerSource* server, std::string root_dir,
                                          const logger::Logger* logger,
                                          state::ProcessStateManager* psm, Options options) {
  std::unique_ptr<Forker> f(new Forker(std::move(ctx), timeout_s, server, std::move(root_dir),
                                       logger, psm, std::move(options)));
  f->TakeOverListeners();
  return f;
}

Forker::Forker(zintrasync::ContextPtr ctx, int64_t timeout_s, ListenerSource* server,
               std::string root_dir, const logger::Logger* logger, state::ProcessStateManager* psm,
               Options options)
    : ctx_(std::move(ctx)),
      timeout_s_(timeout_s),
      server_(server),
      root_dir_(std::move(root_dir)),
      logger_(logger),
      psm_(psm),
      options_(std::move(options)),
      pid_(getpid()),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      sig_wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Forker::~Forker() {
  stop_.Fire();
  if (wake_fd_ >= 0) WakeFd(wake_fd_);
  {
    absl::MutexLock lock(&thread_lock_);
    if (wait_child_.joinable()) wait_child_.join();
    if (exit_timer_.joinable()) exit_timer_.join();
  }
  if (wake_fd_ >= 0) close(wake_fd_);
  if (sig_wake_fd_ >= 0) close(sig_wake_fd_);
}

void Forker::TakeOverListeners() {
  const char* value = getenv(kForkAddrsEnv);
  if (value == nullptr) return;
  std::vector<std::string> addrs = ParseForkAddrs(value);
  absl::MutexLock lock(&lock_);
  for (size_t i = 0; i < addrs.size(); ++i) {
    const std::string& addr = addrs[i];
    if (addr.empty()) continue;
    const int fd = 3 + static_cast<int>(i);
    if (fcntl(fd, F_GETFD) < 0) {
      logger_->Error("get file from parent fail, ignore", {{"addr", addr}});
      continue;
    }
    absl::StatusOr<std::unique_ptr<Listener>> l = Listener::FromFd(fd);
    if (!l.ok()) {
      logger_->Error("get listener from parent fail, ignore",
                     {{"addr", addr}, {"error", l.status()}});
      continue;
    }
    logger_->Debug("get parent listener", {{"addr", (*l)->address()}});
    // The predecessor still serves this socket; its file is only ours to remove once a
    // server here has taken the listener and the predecessor is gone.
    (*l)->SetUnlinkOnClose(false);
    listeners_[addr] = *std::move(l);
  }
}

std::unique_ptr<Listener> Forker::GetListener(const std::string& address) {
  absl::MutexLock lock(&lock_);
  auto it = listeners_.find(address);
  if (it == listeners_.end()) return nullptr;
  std::unique_ptr<Listener> l = std::move(it->second);
  listeners_.erase(it);
  return l;
}

bool Forker::forked() const {
  absl::MutexLock lock(&lock_);
  return forked_;
}

absl::StatusOr<pid_t> Forker::Fork() {
  absl::MutexLock lock(&lock_);
  if (forked_) {
    return absl::FailedPreconditionError("process is already forked, don't send SIGHUP any more");
  }
  forked_ = true;
  absl::StatusOr<pid_t> child = ForkLocked();
  if (!child.ok()) {
    forked_ = false;
    SetUnixUnlink(true);  // no successor took the socket files over
  }
  return child;
}

absl::StatusOr<pid_t> Forker::ForkLocked() {
  std::vector<std::string> addrs;
  std::vector<int> fds;
  struct CloseAll {
    std::vector<int>* fds;
    ~CloseAll() {
      for (int fd : *fds) close(fd);
    }
  } close_all{&fds};

  for (const auto& [addr, l] : server_->GetListeners()) {
    if (l == nullptr) continue;
    if (l->kind() != ListenerKind::kTcp && l->kind() != ListenerKind::kUnix) {
      return absl::InternalError(absl::StrCat("unknown listener: ", addr));
    }
    absl::StatusOr<int> fd = l->Dup();
    if (!fd.ok()) {
      return absl::InternalError(
          absl::StrCat("get ", addr, " listen fd fail: ", fd.status().message()));
    }
    // The successor serves the same socket file; this process must not remove it on exit.
    if (l->kind() == ListenerKind::kUnix) l->SetUnlinkOnClose(false);
    addrs.push_back(addr);
    fds.push_back(*fd);
  }

  ZINTRA_ASSIGN_OR_RETURN(int out, daemonize::OpenStderrLog(root_dir_));
  const std::vector<std::string>& args = options_.args.empty() ? state::ProcArgs() : options_.args;
  absl::StatusOr<pid_t> child = daemonize::StartCopy(
      args, daemonize::EnvWith(kForkAddrsEnv, absl::StrJoin(addrs, ",")), out, fds);
  close(out);
  if (!child.ok()) return child.status();

  psm_->UpdateState(state::State::kRestarting);
  absl::MutexLock tl(&thread_lock_);
  // A previous watch has ended: forked_ was clear, which it only is once that watch is done.
  if (wait_child_.joinable()) wait_child_.join();
  pid_t pid = *child;
  wait_child_ = std::thread([this, pid] {
    zintrasync::NameThisThread("successor-wait");
    WaitChild(pid);
  });
  return pid;
}

void Forker::SetUnixUnlink(bool unlink) {
  for (const auto& [addr, l] : server_->GetListeners()) {
    if (l != nullptr && l->kind() == ListenerKind::kUnix) l->SetUnlinkOnClose(unlink);
  }
}

void Forker::WaitChild(pid_t child) {
  // Watchdog: kill a successor whose start-up outlasts the restart timeout. It ends when this
  // process starts stopping (the successor's SIGTERM) or when the successor has exited.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s_);
  // Called through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  const int cancel_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  zintrasync::Context::CallbackRegistration on_cancel =
      ctx_->OnCancel([cancel_fd] { WakeFd(cancel_fd); });
  bool watchdog = true;
  bool exited = false;
  int status = 0;
  for (;;) {
    // The cancel eventfd stays readable once written, so it is only watched while the
    // watchdog is on.
    pollfd pfds[3] = {
        {wake_fd_, POLLIN, 0}, {watchdog ? cancel_fd : -1, POLLIN, 0}, {pidfd, POLLIN, 0}};
    int64_t wait_ms = watchdog ? MillisLeft(deadline) : -1;
    // Without pidfd support, look at the successor a few times a second.
    if (pidfd < 0) wait_ms = wait_ms < 0 ? 100 : std::min<int64_t>(wait_ms, 100);
    int n = poll(pfds, 3, static_cast<int>(wait_ms));
    if (n < 0 && errno != EINTR) break;
    if (pfds[0].revents != 0) break;  // the Forker is going away; the successor lives on
    if (pfds[1].revents != 0) watchdog = false;
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child) {
      exited = true;
      break;
    }
    if (r < 0 && errno == ECHILD) break;  // reaped elsewhere: nothing to report
    if (watchdog && MillisLeft(deadline) == 0 && !ctx_->IsDone()) {
      kill(child, SIGKILL);
      logger_->Warn("child process start time too long, kill it");
      watchdog = false;
    }
    if (watchdog && ctx_->IsDone()) watchdog = false;
  }
  on_cancel = {};
  if (pidfd >= 0) close(pidfd);
  close(cancel_fd);
  if (!exited) return;

  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    logger_->Info("child process exit normally");
    return;
  }
  psm_->UpdateState(state::State::kRunning);
  // This process owns its socket files again (unless it is already shutting down, when the
  // servers may be tearing their listeners down).
  if (!ctx_->IsDone()) SetUnixUnlink(true);
  logger_->Error("child process exit with error", {{"error", ExitText(status)}});
  absl::MutexLock lock(&lock_);
  forked_ = false;
}

absl::Status Forker::StopParent() {
  pid_t ppid = getppid();
  // Only the predecessor that started us is stopped, never a process that adopted us.
  if (ppid < 2 || !IsChild()) return absl::OkStatus();
  logger_->Info("send SIGTERM to parent process", {{"ppid", ppid}, {"pid", pid_}});
  if (kill(ppid, SIGTERM) != 0) {
    return absl::ErrnoToStatus(errno, absl::StrCat("kill ", ppid));
  }
  return absl::OkStatus();
}

void Forker::ExitWithTimeout() {
  absl::MutexLock lock(&thread_lock_);
  if (exit_timer_.joinable()) return;
  exit_timer_ = std::thread([this] {
    zintrasync::NameThisThread("exit-timer");
    if (stop_.Done().WaitFor(absl::Seconds(timeout_s_) + options_.exit_grace)) return;
    // Exits at once (status 1) without running exit handlers: the workers are stuck, so
    // nothing may wait for them now.
    logger_->Fatal("stop timeout, force exit", {{"timeout", timeout_s_}, {"pid", pid_}});
  });
}

bool Forker::InjectSignal(int sig, absl::Duration timeout) {
  if (!sig_chan_.Put(sig, timeout)) return false;
  if (sig_wake_fd_ >= 0) WakeFd(sig_wake_fd_);
  return true;
}

std::optional<int> Forker::NextSignal(int sfd) {
  for (;;) {
    // The run context first, as a stop that is due goes ahead of any signal.
    if (ctx_->IsDone()) return std::nullopt;
    if (std::optional<int> injected = sig_chan_.TryTake(); injected.has_value()) return injected;
    if (sig_wake_fd_ < 0) {  // no eventfd: no signalfd either (see Run)
      zintrasync::WaitAny(absl::InfiniteDuration(), {&ctx_->Done(), &sig_chan_.Readable()});
      continue;
    }
    pollfd pfds[2] = {{sig_wake_fd_, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (poll(pfds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Without poll only the run context can end the worker.
      ctx_->Done().Wait();
      return std::nullopt;
    }
    if (pfds[0].revents != 0) {
      uint64_t drain = 0;
      (void)!read(sig_wake_fd_, &drain, sizeof(drain));
      continue;
    }
    signalfd_siginfo info;
    // Signals that come while one is being handled stay pending in the kernel until then.
    if (read(sfd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
      return static_cast<int>(info.ssi_signo);
    }
  }
}

absl::Status Forker::Run() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // One thread: the worker waits for the run context, an injected signal and the signalfd at
  // once (the context's cancellation and InjectSignal write sig_wake_fd_).
  const int sfd = sig_wake_fd_ >= 0 ? signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK) : -1;
  if (sfd < 0) logger_->Error("signal handling unavailable", {{"error", strerror(errno)}});
  struct CloseFd {
    int fd;
    ~CloseFd() {
      if (fd >= 0) close(fd);
    }
  } close_sfd{sfd};
  const zintrasync::Context::CallbackRegistration wake_on_stop = ctx_->OnCancel([this] {
    if (sig_wake_fd_ >= 0) WakeFd(sig_wake_fd_);
  });

  for (;;) {
    std::optional<int> sig = NextSignal(sfd);
    if (!sig.has_value()) return absl::OkStatus();
    switch (*sig) {
      case SIGHUP:
        if (IsChild()) {
          logger_->Info("receive SIGHUP, but parent is still running, please wait",
                        {{"pid", pid_}});
          break;
        }
        logger_->Info("receive SIGHUP, forking...", {{"pid", pid_}});
        if (absl::StatusOr<pid_t> child = Fork(); !child.ok()) {
          logger_->Error("fork fail", {{"error", child.status()}, {"pid", pid_}});
        }
        break;
      case SIGINT:
      case SIGTERM:
        logger_->Info(
            *sig == SIGINT ? "receive SIGINT, stopping..." : "receive SIGTERM, stopping...",
            {{"pid", pid_}});
        psm_->UpdateState(state::State::kStopping);
        ExitWithTimeout();
        return utils::SignalExitError();
      default:
        logger_->Info("receive uncare signal", {{"sig", SignalName(*sig)}});
        break;
    }
  }
}

}  // namespace zintra::forker
