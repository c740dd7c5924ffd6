#include "agent/manager/task/module/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "agent/manager/task/module/env.h"

namespace zintra::module {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Reads per stream and poll round, so that a stream that never pauses cannot hide the other
// stream, the exit or the cancellation.
constexpr int kReadsPerRound = 16;
// Beyond this size a capped stream's buffer grows to its cap at once.
constexpr size_t kDirectReserve = size_t{1} << 20;
// Room kept after the cap for the marker line, so adding it never reallocates the buffer.
constexpr size_t kMarkerRoom = 128;
// Bytes moved by one splice past the cap.
constexpr size_t kSpliceChunk = size_t{1} << 20;
// Poll period when the kernel offers no pidfd or eventfd and state must be polled.
constexpr int kFallbackPollMs = 10;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// One stream's kept text, bounded by `limit` (0: no bound), and the count of bytes dropped.
class Capture {
 public:
  explicit Capture(size_t limit) : limit_(limit) {}

  void Add(const char* p, size_t n) {
    size_t take = n;
    if (limit_ != 0) take = std::min(n, limit_ - std::min(limit_, kept_.size()));
    if (take > 0) {
      Reserve(kept_.size() + take);
      kept_.append(p, take);
    }
    dropped_ += n - take;
  }

  // The cap is reached: whatever comes now is dropped.
  bool Full() const { return limit_ != 0 && kept_.size() >= limit_; }
  void AddDropped(size_t n) { dropped_ += n; }

  std::string Finish() && {
    if (dropped_ > 0) {
      if (!kept_.empty() && kept_.back() != '\n') kept_ += '\n';
      kept_ += DroppedMarker(dropped_, limit_);
    }
    return std::move(kept_);
  }

 private:
  // Grows geometrically up to kDirectReserve, then takes the whole cap (plus the marker's
  // room) in one step: a chain of doublings would leave the smaller buffers behind in the
  // allocator's heap, resident, next to the final one.
  void Reserve(size_t need) {
    if (need <= kept_.capacity()) return;
    size_t want = std::max(need, kept_.capacity() * 2);
    if (limit_ != 0 && (want >= limit_ || want > kDirectReserve)) want = limit_ + kMarkerRoom;
    kept_.reserve(want);
  }

  const size_t limit_;
  std::string kept_;
  size_t dropped_ = 0;
};

// A stream's read end, what it kept, and the state of its fast paths.
struct Stream {
  explicit Stream(int fd, size_t limit) : fd(fd), cap(limit) {}
  Fd fd;
  Capture cap;
  bool splice_ok = true;  // splice to the null device works here
};

// Reads what the stream's pipe holds now; closes it at end of file or on a read error. Past
// the cap, bytes go to the null device with splice, which moves pipe pages without copying
// them through this process.
void Drain(Stream& s, char* buf, Fd& devnull) {
  for (int i = 0; i < kReadsPerRound; ++i) {
    ssize_t n;
    if (s.cap.Full() && s.splice_ok) {
      if (!devnull.valid()) devnull.Reset(open("/dev/null", O_WRONLY | O_CLOEXEC));
      n = devnull.valid() ? splice(s.fd.get(), nullptr, devnull.get(), nullptr, kSpliceChunk,
                                   SPLICE_F_NONBLOCK | SPLICE_F_MOVE)
                          : -1;
      if (n > 0) {
        s.cap.AddDropped(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (!devnull.valid() || errno == EINVAL || errno == ENOSYS)) {
        s.splice_ok = false;  // read and discard instead
        continue;
      }
    } else {
      n = read(s.fd.get(), buf, kReadChunk);
      if (n > 0) {
        s.cap.Add(buf, static_cast<size_t>(n));
        continue;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    s.fd.Reset();  // end of file, or a broken stream that will give nothing more
    return;
  }
}

// argv/envp views of `v`, null-terminated; valid while `v` lives.
std::vector<char*> CStrings(const std::string* first, const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 2);
  if (first) out.push_back(const_cast<char*>(first->c_str()));
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

absl::Status SpawnError(const std::string& what, int err) {
  return absl::InternalError(absl::StrCat(what, ": ", ErrnoText(err)));
}

// Spawns the child with its standard streams on `out_w` and `err_w`.
absl::StatusOr<pid_t> Spawn(const ProcessSpec& spec, int out_w, int err_w) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> fa_guard(
      &fa, posix_spawn_file_actions_destroy);
  std::unique_ptr<posix_spawnattr_t, int (*)(posix_spawnattr_t*)> attr_guard(
      &attr, posix_spawnattr_destroy);

  int rc = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, out_w, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, err_w, 2);
  if (rc == 0 && !spec.dir.empty())
    rc = posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t mask;
  sigemptyset(&mask);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc != 0) return SpawnError("prepare command fail", rc);

  std::vector<char*> argv = CStrings(&spec.program, spec.args);
  std::vector<char*> envp = CStrings(nullptr, spec.env);
  pid_t pid = 0;
  rc = posix_spawn(&pid, spec.program.c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) {
    // posix_spawn does not say which step failed; name the directory when it is the cause.
    if (!spec.dir.empty()) {
      struct stat st;
      if (stat(spec.dir.c_str(), &st) != 0) return SpawnError("chdir " + spec.dir, errno);
      if (!S_ISDIR(st.st_mode)) return SpawnError("chdir " + spec.dir, ENOTDIR);
    }
    return SpawnError(absl::StrCat("start ", spec.program, " fail"), rc);
  }
  return pid;
}

bool ExitedNoReap(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid != 0;
}

}  // namespace

std::string DroppedMarker(size_t dropped, size_t limit) {
  return absl::StrCat("(", dropped, " bytes dropped, output is capped at ", limit, " bytes)\n");
}

absl::StatusOr<ProcessOutcome> RunProcess(const zintrasync::ContextPtr& ctx,
                                          const ProcessSpec& spec) {
  if (ctx->IsDone()) return ctx->Err();
  int out_p[2];
  int err_p[2];
  if (pipe2(out_p, O_CLOEXEC) != 0) return SpawnError("create pipe fail", errno);
  Stream out(out_p[0], spec.max_output);
  Fd out_w(out_p[1]);
  if (pipe2(err_p, O_CLOEXEC) != 0) return SpawnError("create pipe fail", errno);
  Stream err(err_p[0], spec.max_output);
  Fd err_w(err_p[1]);
  fcntl(out.fd.get(), F_SETFL, O_NONBLOCK);
  fcntl(err.fd.get(), F_SETFL, O_NONBLOCK);

  absl::StatusOr<pid_t> spawned = Spawn(spec, out_w.get(), err_w.get());
  out_w.Reset();
  err_w.Reset();
  if (!spawned.ok()) return spawned.status();
  const pid_t pid = *spawned;

  // Without a pidfd or an eventfd (old kernels, filtered system calls) the loop polls instead.
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  zintrasync::Context::CallbackRegistration on_cancel;
  if (wake.valid()) {
    on_cancel = ctx->OnCancel([fd = wake.get()] {
      const uint64_t one = 1;
      (void)!write(fd, &one, sizeof one);
    });
  }

  Fd devnull;  // opened when a stream first passes its cap
  auto buf = std::make_unique<char[]>(kReadChunk);
  ProcessOutcome outcome;
  bool exited = false;
  bool poll_failed = false;
  absl::Time grace_end = absl::InfiniteFuture();

  auto kill_group = [&] {
    if (spec.on_kill) spec.on_kill(pid, ctx->Err());
    kill(pid, SIGKILL);
    if (pid > 1) kill(-pid, SIGKILL);
    outcome.killed = true;
  };

  while (true) {
    if (!exited) exited = !pidfd.valid() && ExitedNoReap(pid);
    if (exited && !out.fd.valid() && !err.fd.valid()) break;
    if (!outcome.killed && !wake.valid() && ctx->IsDone()) kill_group();
    if (outcome.killed && exited) {
      if (grace_end == absl::InfiniteFuture()) grace_end = absl::Now() + spec.kill_grace;
      if (absl::Now() >= grace_end) break;
    }

    pollfd fds[4];
    int n = 0;
    int i_out = -1, i_err = -1, i_pid = -1, i_wake = -1;
    if (out.fd.valid()) fds[i_out = n++] = {out.fd.get(), POLLIN, 0};
    if (err.fd.valid()) fds[i_err = n++] = {err.fd.get(), POLLIN, 0};
    if (pidfd.valid() && !exited) fds[i_pid = n++] = {pidfd.get(), POLLIN, 0};
    if (wake.valid() && !outcome.killed) fds[i_wake = n++] = {wake.get(), POLLIN, 0};
    int timeout = -1;
    if ((!pidfd.valid() && !exited) || (!wake.valid() && !outcome.killed)) {
      timeout = kFallbackPollMs;
    }
    if (grace_end != absl::InfiniteFuture()) {
      const int64_t left = absl::ToInt64Milliseconds(grace_end - absl::Now()) + 1;
      timeout = timeout < 0 ? static_cast<int>(left) : std::min<int64_t>(timeout, left);
    }
    if (poll(fds, n, timeout) < 0) {
      if (errno == EINTR) continue;
      poll_failed = true;
      if (!outcome.killed) kill_group();
      break;
    }
    const short ready = POLLIN | POLLHUP | POLLERR | POLLNVAL;
    if (i_out >= 0 && (fds[i_out].revents & ready)) Drain(out, buf.get(), devnull);
    if (i_err >= 0 && (fds[i_err].revents & ready)) Drain(err, buf.get(), devnull);
    if (i_pid >= 0 && (fds[i_pid].revents & ready)) exited = true;
    if (i_wake >= 0 && (fds[i_wake].revents & ready)) kill_group();
  }
  on_cancel = {};  // the callback writes to `wake`: unregister before closing it
  out.fd.Reset();
  err.fd.Reset();

  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited == pid && !poll_failed) {
    if (WIFEXITED(status)) {
      outcome.end = ProcessOutcome::End::kExited;
      outcome.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      outcome.end = ProcessOutcome::End::kSignaled;
      outcome.code = WTERMSIG(status);
    }
  }
  outcome.out = std::move(out.cap).Finish();
  outcome.err = std::move(err.cap).Finish();
  return outcome;
}

}  // namespace zintra::module
