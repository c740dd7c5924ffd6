// The control socket of DevServer: listening, the accept loop and one thread per connection
// reading one request line and writing the answer lines.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "tools/devserver/server.h"

namespace zintra::devserver {
namespace {

constexpr size_t kMaxRequestLine = 1 << 20;
constexpr absl::Duration kRequestReadTimeout = absl::Seconds(10);

absl::Status Errno(const std::string& what) {
  return absl::InternalError(absl::StrCat(what, " fail: ", strerror(errno)));
}

// Writes all of `data`; false once the peer is gone.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool SendLine(int fd, const nlohmann::json& j) {
  return WriteAll(fd, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

// One line (without its newline) within the time-out and the size cap.
// Ends early once `wake` is readable (the server stops).
absl::StatusOr<std::string> ReadLine(int fd, int wake) {
  std::string line;
  const absl::Time deadline = absl::Now() + kRequestReadTimeout;
  for (;;) {
    const int left = static_cast<int>(absl::ToInt64Milliseconds(deadline - absl::Now()));
    if (left <= 0) return absl::DeadlineExceededError("request line not complete in time");
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int r = poll(p, 2, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    if (p[1].revents != 0) return absl::CancelledError("server stopping");
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return absl::AbortedError("client closed before a full request line");
    line.append(buf, static_cast<size_t>(n));
    const size_t nl = line.find('\n');
    if (nl != std::string::npos) return line.substr(0, nl);
    if (line.size() > kMaxRequestLine) return absl::InvalidArgumentError("request line too long");
  }
}

// True once the client has closed its side or the connection broke.
bool PeerGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

nlohmann::json Fail(const std::string& error) { return {{"ok", false}, {"error", error}}; }

}  // namespace

absl::Status DevServer::Listen() {
  control_path_ = options_.state_dir + "/control.sock";
  sockaddr_un sa{};
  if (control_path_.size() >= sizeof(sa.sun_path)) {
    return absl::InvalidArgumentError(absl::StrCat("control socket path ", control_path_,
                                                   " is longer than ", sizeof(sa.sun_path) - 1,
                                                   " bytes; use a shorter --state"));
  }
  struct stat st {};
  if (lstat(control_path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return absl::InvalidArgumentError(absl::StrCat(control_path_, " exists and is not a socket"));
    }
    unlink(control_path_.c_str());  // left by an earlier run
  }
  if (pipe2(wake_, O_CLOEXEC) != 0) return Errno("make wake pipe");
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return Errno("make control socket");
  sa.sun_family = AF_UNIX;
  memcpy(sa.sun_path, control_path_.c_str(), control_path_.size());
  const mode_t old = umask(077);
  const int b = bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  umask(old);
  if (b != 0) return Errno(absl::StrCat("bind ", control_path_));
  if (chmod(control_path_.c_str(), 0600) != 0) return Errno(absl::StrCat("chmod ", control_path_));
  if (listen(listen_fd_, 16) != 0) return Errno(absl::StrCat("listen ", control_path_));
  return absl::OkStatus();
}

void DevServer::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[1].revents != 0) return;
    if (p[0].revents == 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    absl::MutexLock l(&conns_mu_);
    // Join the threads of connections that have ended, so the list stays short.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    conns_.push_back({std::thread([this, fd, done] {
                        Serve(fd);
                        close(fd);
                        done->store(true);
                      }),
                      done});
  }
}

void DevServer::Serve(int fd) {
  absl::StatusOr<std::string> line = ReadLine(fd, wake_[0]);
  if (!line.ok()) {
    SendLine(fd, Fail(std::string(line.status().message())));
    return;
  }
  nlohmann::json req = nlohmann::json::parse(*line, nullptr, false);
  if (!req.is_object()) {
    SendLine(fd, Fail("request is not a JSON object"));
    return;
  }
  SendLine(fd, Handle(req, fd));
}

nlohmann::json DevServer::Handle(const nlohmann::json& req, int fd) {
  const std::string cmd = req.value("cmd", nlohmann::json("")).is_string()
                              ? req.value("cmd", std::string())
                              : std::string();
  if (cmd == "agents") return {{"ok", true}, {"agents", Agents()}};
  if (cmd == "reload") {
    absl::StatusOr<nlohmann::json> c = Reload();
    if (!c.ok()) return Fail(std::string(c.status().message()));
    return {{"ok", true}, {"catalog", *c}};
  }
  if (cmd != "task") return Fail(absl::StrCat("unknown cmd \"", cmd, "\""));

  const nlohmann::json module = req.value("module", nlohmann::json());
  const nlohmann::json id = req.value("id", nlohmann::json(""));
  const nlohmann::json args = req.value("args", nlohmann::json::object());
  const nlohmann::json timeout = req.value("timeout", nlohmann::json(0));
  if (!module.is_string() || module.get<std::string>().empty()) {
    return Fail("task needs a module name");
  }
  if (!id.is_string()) return Fail("id must be a string");
  if (!args.is_object()) return Fail("args must be an object of strings");
  if (!timeout.is_number() || timeout.get<double>() < 0) {
    return Fail("timeout must be a number of seconds");
  }
  std::map<std::string, std::string> a;
  for (const auto& [k, v] : args.items()) {
    if (!v.is_string()) return Fail(absl::StrCat("argument ", k, " is not a string"));
    a[k] = v.get<std::string>();
  }
  absl::StatusOr<nlohmann::json> task = SendTask(id.get<std::string>(), module, a);
  if (!task.ok()) return Fail(std::string(task.status().message()));
  const bool wait = req.value("wait", nlohmann::json(false)) == nlohmann::json(true);
  if (!wait) return {{"ok", true}, {"task", *task}};
  if (!SendLine(fd, {{"ok", true}, {"task", *task}})) return Fail("client gone");
  const double secs = timeout.get<double>();
  const absl::Time deadline = secs > 0 ? absl::Now() + absl::Seconds(secs) : absl::InfiniteFuture();
  std::optional<nlohmann::json> result =
      WaitResult((*task)["tid"].get<std::string>(), deadline, [fd] { return PeerGone(fd); });
  if (!result.has_value()) {
    return Fail(absl::StrCat("no result for ", (*task)["tid"].get<std::string>(),
                             absl::Now() >= deadline ? " in time" : " before the server stopped"));
  }
  return {{"ok", true}, {"result", *result}};
}

}  // namespace zintra::devserver
