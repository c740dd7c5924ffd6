#include "agent/manager/task/module/modules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <utility>

#include "absl/strings/str_cat.h"

namespace zintra::module {
namespace {

// Attempts at a fresh temporary directory name before giving up.
constexpr int kTmpDirAttempts = 100;

absl::StatusOr<std::string> MakeTmpDir(const Settings& settings) {
  std::string root = settings.tmp_dir;
  if (root.empty()) {
    const char* env = std::getenv("TMPDIR");
    root = env && *env ? env : "/tmp";
  }
  std::random_device rd;
  int err = EEXIST;
  for (int i = 0; i < kTmpDirAttempts && err == EEXIST; ++i) {
    const uint64_t r = (uint64_t{rd()} << 32) | rd();
    std::string dir = absl::StrCat(root, root.back() == '/' ? "" : "/", "zintra", r);
    if (mkdir(dir.c_str(), 0700) == 0) return dir;
    err = errno;
  }
  return absl::InternalError(
      absl::StrCat("create tmp dir fail: mkdir ", root, "/zintra...: ", ErrnoText(err)));
}

// The last element of a file address, when it can name a file inside a directory.
std::optional<std::string> PlainBaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return std::nullopt;
  return base;
}

absl::StatusOr<int64_t> TimeoutArg(const remote::TaskRequest& req) {
  absl::StatusOr<int64_t> v = IntArg(req, "timeout");
  if (!v.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat("parse timeout argument fail: ", v.status().message()));
  }
  return v;
}

zintrasync::ContextPtr WithTimeoutSeconds(const zintrasync::ContextPtr& ctx, int64_t seconds) {
  return seconds > 0 ? zintrasync::Context::WithTimeout(ctx, absl::Seconds(seconds)) : ctx;
}

remote::TaskRequest ShellRequest(std::string cmd, std::string user, int64_t timeout,
                                 std::string dir) {
  remote::TaskRequest req;
  req.set_module("shell");
  auto& args = *req.mutable_args();
  args["cmd"] = std::move(cmd);
  args["user"] = std::move(user);
  args["timeout"] = absl::StrCat(timeout);
  if (!dir.empty()) args["dir"] = std::move(dir);
  return req;
}

}  // namespace

ScriptModule::ScriptModule(const Settings& settings, ShellModule& shell, FileCopier& copier)
    : settings_(settings), shell_(shell), copier_(copier) {}

remote::TaskResult ScriptModule::Run(const zintrasync::ContextPtr& ctx,
                                     const remote::TaskRequest& req) {
  const std::string path = Arg(req, "path");
  const std::string script_args = Arg(req, "args");
  const std::string user = Arg(req, "user");
  const std::string dir = Arg(req, "dir");
  absl::StatusOr<int64_t> timeout = TimeoutArg(req);
  if (!timeout.ok()) return Failure(std::string(timeout.status().message()));
  if (path.empty()) return Failure("path argument required");
  if (!dir.empty() && dir[0] != '/') return Failure("dir must be absolute");
  // The script is copied to tmp/<last element>; an element such as ".." would aim the copy,
  // with its owner and mode, at the temporary directory's parent.
  std::optional<std::string> base = PlainBaseName(path);
  if (!base) return Failure(absl::StrCat("invalid script path ", path));

  absl::StatusOr<std::string> tmp = MakeTmpDir(settings_);
  if (!tmp.ok()) return Failure(std::string(tmp.status().message()));
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{*tmp};

  if (!user.empty()) {
    absl::StatusOr<Account> account = LookupAccount(user);
    if (!account.ok()) return Failure(std::string(account.status().message()));
    if (chown(tmp->c_str(), account->uid, static_cast<gid_t>(-1)) != 0) {
      return Failure(
          absl::StrCat("change script file owner fail: chown ", *tmp, ": ", ErrnoText(errno)));
    }
  }

  const std::string dst = absl::StrCat(*tmp, "/", *base);
  absl::Status copied =
      copier_.Copy(WithTimeoutSeconds(ctx, *timeout), CopyRequest{path, dst, user, user, "550"});
  if (!copied.ok()) return Failure(std::string(copied.message()));

  return shell_.Run(ctx, ShellRequest(absl::StrCat(ShellQuote(dst), " ", script_args), user,
                                      *timeout, dir.empty() ? *tmp : dir));
}

remote::TaskResult CopyModule::Run(const zintrasync::ContextPtr& ctx,
                                   const remote::TaskRequest& req) {
  CopyRequest copy{Arg(req, "src"), Arg(req, "dst"), Arg(req, "user"), Arg(req, "group"),
                   Arg(req, "mode")};
  absl::StatusOr<int64_t> timeout = TimeoutArg(req);
  if (!timeout.ok()) return Failure(std::string(timeout.status().message()));
  if (copy.src.empty() || copy.dst.empty()) return Failure("src and dst required");
  absl::Status copied = copier_.Copy(WithTimeoutSeconds(ctx, *timeout), copy);
  if (!copied.ok()) return Failure(std::string(copied.message()));
  remote::TaskResult res;
  res.set_out("copy file success");
  return res;
}

ShutdownModule::ShutdownModule(const Settings& settings, ShellModule& shell,
                               const utils::Clock& clock)
    : settings_(settings), shell_(shell), clock_(clock) {}

ShutdownModule::~ShutdownModule() {
  absl::MutexLock lock(&worker_lock_);
  for (Worker& w : workers_) w.thread.join();
}

void ShutdownModule::ReapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done.HasFired()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

remote::TaskResult ShutdownModule::Run(const zintrasync::ContextPtr& ctx,
                                       const remote::TaskRequest& req) {
  int64_t minutes = settings_.shutdown_wait_minutes;
  const std::string action = Arg(req, "action");
  const std::string message = Arg(req, "message");
  if (const std::string text = Arg(req, "time"); !text.empty()) {
    absl::StatusOr<int64_t> v = ParseInt64(text);
    if (!v.ok()) return Failure(std::string(v.status().message()));
    minutes = *v;
  }
  if (minutes <= 0) return Failure(absl::StrCat("wait time must greater than 0, cur is ", minutes));
  // The command's limit is minutes * 60 + 2 seconds, which must stay a 64-bit number.
  if (minutes > (std::numeric_limits<int64_t>::max() - 2) / 60) {
    return Failure(absl::StrCat("wait time too large, cur is ", minutes));
  }
  if (action.empty()) return Failure("action argument required");

  std::string cmd = ShellQuote(settings_.shutdown_command);
  if (action == "reboot") {
    absl::StrAppend(&cmd, " -r ", minutes);
  } else if (action == "poweroff") {
    absl::StrAppend(&cmd, " ", minutes);
  } else {
    return Failure(absl::StrCat("invalid shutdown action: ", action));
  }
  if (!message.empty()) absl::StrAppend(&cmd, " ", ShellQuote(message));

  // The one-slot hand-off: the worker stores its result once and never waits for a taker.
  struct Slot {
    absl::Mutex mu;
    std::optional<remote::TaskResult> res ABSL_GUARDED_BY(mu);
    zintrasync::Event ready;
  };
  auto slot = std::make_shared<Slot>();
  {
    absl::MutexLock lock(&worker_lock_);
    ReapLocked();
    Worker& w = workers_.emplace_back();
    // Cancelling the task must not stop the command, so it runs under a context of its own.
    w.thread =
        std::thread([this, slot, &w, shell_req = ShellRequest(cmd, "root", minutes * 60 + 2, "")] {
          remote::TaskResult res = shell_.Run(zintrasync::Context::Background(), shell_req);
          {
            absl::MutexLock l(&slot->mu);
            slot->res = std::move(res);
          }
          slot->ready.Fire();
          w.done.Fire();
        });
  }

  absl::Duration wait = absl::Minutes(minutes) - settings_.shutdown_return_time;
  if (wait <= absl::ZeroDuration()) wait = settings_.return_delay;
  const absl::Time deadline = clock_.Now() + wait;

  switch (clock_.WaitUntil(deadline, {&slot->ready.Done(), &ctx->Done()})) {
    case zintrasync::kWaitTimeout: {
      remote::TaskResult res;
      res.set_out("success");
      return res;
    }
    case 0: {
      remote::TaskResult res;
      {
        absl::MutexLock l(&slot->mu);
        res = *slot->res;
      }
      if (res.rc() == 0) clock_.WaitUntil(deadline, {});
      return res;
    }
    default: {
      remote::TaskResult cancel =
          shell_.Run(zintrasync::Context::Background(),
                     ShellRequest(ShellQuote(settings_.shutdown_command) + " -c", "root", 2, ""));
      if (cancel.rc() == 0) return Failure("shutdown is canceled");
      return Failure("shutdown recv cancel command but cancel fail " + cancel.err());
    }
  }
}

remote::TaskResult PingModule::Run(const zintrasync::ContextPtr&, const remote::TaskRequest&) {
  remote::TaskResult res;
  res.set_out("ping ok");
  return res;
}

Modules::Modules(Settings settings, FileCopier& copier, const logger::Logger& log,
                 const utils::Clock& clock)
    : settings_(std::move(settings)),
      shell_(settings_, log),
      script_(settings_, shell_, copier),
      copy_(copier),
      shutdown_(settings_, shell_, clock),
      registry_{{"shell", &shell_},
                {"script", &script_},
                {"copy", &copy_},
                {"shutdown", &shutdown_},
                {"ping", &ping_}} {}

absl::StatusOr<remote::TaskResult> Modules::RunModule(const zintrasync::ContextPtr& ctx,
                                                      const remote::TaskRequest& req) {
  auto it = registry_.find(req.module());
  if (it == registry_.end()) {
    return absl::NotFoundError(absl::StrCat("module ", req.module(), " not found"));
  }
  return it->second->Run(ctx, req);
}

}  // namespace zintra::module
