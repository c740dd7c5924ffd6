#include "agent/rpc/controller/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "lib/rpcserver/serve.h"
#include "lib/utils/status_macros.h"

namespace zintra::controller {
namespace {

std::string ErrnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // GNU variant: returns the text
}

// What a JSON body may weigh for a message of `mb` MB: base64 makes bytes a third larger, and
// field names and quoting add a little.
size_t MaxBodyBytes(int64_t mb) {
  constexpr size_t kDefault = 4 << 20;  // gRPC's default message limit
  if (mb <= 0) return kDefault;
  const int64_t bytes = std::min<int64_t>(mb, 1 << 20) * rpcserver::kMB;
  return static_cast<size_t>(bytes / 3 * 4 + (64 << 10));
}

// Whether a process accepts on the unix socket at `path` now.
bool SocketAlive(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path)) return false;
  memcpy(sa.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool alive = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  close(fd);
  return alive;
}

// Makes `dir` and its missing parents with mode 0755.
absl::Status MakeDirs(const std::string& dir) {
  for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    const std::string part = dir.substr(0, pos);
    if (!part.empty() && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return absl::InternalError(absl::StrCat("mkdir ", part, ": ", ErrnoText(errno)));
    }
    if (pos == std::string::npos) return absl::OkStatus();
  }
}

}  // namespace

ControllerRPCServer::ControllerRPCServer(Settings settings, module::ModuleRunner& runner,
                                         const logger::Logger& log,
                                         const logger::Logger& access_log)
    : settings_(std::move(settings)), runner_(runner), log_(log), access_log_(access_log) {}

ControllerRPCServer::~ControllerRPCServer() { Shutdown(absl::Now()); }

absl::StatusOr<std::unique_ptr<forker::Listener>> ControllerRPCServer::ListenSocket() {
  std::string path = settings_.address;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode) || !absl::EndsWith(path, ".sock")) {
      return absl::InvalidArgumentError(absl::StrCat("unix sock path is invalid: ", path));
    }
    // A socket somebody still accepts on is theirs: the listen below then fails.
    if (!S_ISSOCK(st.st_mode) || !SocketAlive(path)) {
      log_.Info("remove old socket file", {{"path", path}});
      unlink(path.c_str());
    }
  }
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    if (stat(dir.c_str(), &st) != 0) {
      if (absl::Status s = MakeDirs(dir); !s.ok()) {
        return absl::InternalError(absl::StrCat("make controller sock dir fail: ", s.message()));
      }
    }
  }
  if (path.size() > kMaxSocketPath) {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
      return absl::InternalError(absl::StrCat("get working dir fail: ", ErrnoText(errno)));
    }
    std::string prefix = cwd;
    if (prefix.back() != '/') prefix += '/';
    if (absl::StartsWith(path, prefix)) path = path.substr(prefix.size());
    if (path.size() > kMaxSocketPath || path.empty() || path[0] == '/') {
      return absl::InvalidArgumentError(
          absl::StrCat("unix socket path length must less than ", kMaxSocketPath));
    }
  }

  log_.Info("listen address", {{"addr", path}});
  // Created owner-only, whatever the process's file-creation mask (the mask only ever takes
  // bits away, so no moment exists in which others could connect).
  const mode_t old_mask = umask(0177);
  absl::StatusOr<std::unique_ptr<forker::Listener>> l = forker::Listener::ListenUnix(path);
  umask(old_mask);
  if (!l.ok()) {
    return absl::Status(l.status().code(), absl::StrCat("listen controller address ", path,
                                                        " fail: ", l.status().message()));
  }
  chmod(path.c_str(), 0600);
  return l;
}

absl::Status ControllerRPCServer::Init(std::unique_ptr<forker::Listener> inherited) {
  log_.Info("init ControllerRPCServer");
  if (inherited) {
    if (inherited->kind() != forker::ListenerKind::kUnix) {
      return absl::InvalidArgumentError("parent controller is not an unix socket");
    }
    // The predecessor gave the removal up when it handed the socket over.
    inherited->SetUnlinkOnClose(true);
    log_.Info("reuse parent controller listener", {{"addr", inherited->address()}});
    listener_ = std::move(inherited);
  } else {
    ZINTRA_ASSIGN_OR_RETURN(listener_, ListenSocket());
  }

  task_ = std::make_unique<TaskServer>(runner_);
  rpcserver::ServerOptions opts;
  opts.keepalive_mintime = settings_.keepalive_mintime;
  opts.keepalive_interval = settings_.keepalive_interval;
  opts.keepalive_timeout = settings_.keepalive_timeout;
  opts.max_recv_size = settings_.max_recv_size;
  opts.max_send_size = settings_.max_send_size;
  // Recycled often enough that a drain fits in the shutdown time (see rpcserver::Server).
  if (settings_.shutdown_timeout > absl::ZeroDuration()) {
    opts.max_connection_age =
        std::clamp(settings_.shutdown_timeout / 3, absl::Seconds(1), absl::Seconds(10));
  }
  const logger::Logger* access = &access_log_;
  const logger::Logger* log = &log_;
  opts.access_log = [access]() -> const logger::Logger& { return *access; };
  opts.event_log = [log]() -> const logger::Logger& { return *log; };
  ZINTRA_ASSIGN_OR_RETURN(grpc_, rpcserver::Server::Create(opts, {task_.get()}));

  gateway::Options gw;
  gw.server = grpc_->grpc_server();  // in-process: no connection to our own socket per request
  gw.max_recv_size = settings_.max_recv_size;
  gw.max_send_size = settings_.max_send_size;
  gateway_ = std::make_unique<gateway::Gateway>(gw);
  static const std::vector<gateway::Route> kRoutes = {
      {"POST", "/task/run", "/controller.LocalTask/Run", gateway::kBodyWhole},
  };
  if (absl::Status s = gateway_->Register(kRoutes); !s.ok()) {
    return absl::Status(s.code(),
                        absl::StrCat("bind status mux to grpc server fail: ", s.message()));
  }
  router_.Handle("/", gateway_->AsHandler());

  http::ServerOptions ho;
  ho.max_body_bytes = MaxBodyBytes(settings_.max_recv_size);
  ho.log = &log_;
  ho.io_threads = std::max(settings_.io_threads, 0);
  ho.wait_runs_io = true;  // the run thread serves, rather than only waiting
  rpcserver::Server* grpc = grpc_.get();
  http_ = std::make_unique<http::MuxServer>(
      router_.AsHandler(), [grpc](int fd, std::string read) { grpc->HandleConnection(fd, read); },
      ho);
  return absl::OkStatus();
}

bool ControllerRPCServer::Shutdown(absl::Time deadline) {
  // Each part may be missing after a failed Init(); the HTTP server only runs after Run().
  bool ok = true;
  if (http_ && http_started_) {
    http_->StopAccepting();
    ok = http_->Shutdown(deadline).ok();
  }
  if (grpc_) ok = grpc_->Shutdown(deadline) && ok;
  return ok;
}

absl::Status ControllerRPCServer::Run(const zintrasync::ContextPtr& ctx) {
  ZINTRA_RETURN_IF_ERROR(http_->Start(listener_.get()));
  http_started_ = true;
  return rpcserver::ServeWithGracefulStop(
      ctx, "ControllerRPCServer", log_, [this] { return http_->Wait(); },
      settings_.shutdown_timeout, [this](absl::Time deadline) { return Shutdown(deadline); });
}

}  // namespace zintra::controller
