#include "tools/devserver/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "lib/utils/status_macros.h"
#include "lib/utils/utils.h"
#include "tools/devserver/report.h"

namespace zintra::devserver {
namespace {

namespace fs = std::filesystem;
namespace fu = fakeupstream;

constexpr size_t kMaxRequestLine = 1 << 20;
constexpr size_t kKeptResults = 1000;
constexpr absl::Duration kRequestReadTimeout = absl::Seconds(10);

bool IsLoopback(const std::string& listen) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = listen.substr(0, colon);
  return absl::StartsWith(host, "127.") || host == "localhost" || host == "[::1]";
}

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

DevServer::DevServer(Options options, Sink sink)
    : options_(std::move(options)), sink_(std::move(sink)) {}

absl::StatusOr<std::unique_ptr<DevServer>> DevServer::Start(Options options, Sink sink) {
  if (!IsLoopback(options.listen)) {
    return absl::InvalidArgumentError(
        absl::StrCat("listen address ", options.listen, " is not a loopback address"));
  }
  std::error_code ec;
  fs::create_directories(options.state_dir, ec);
  if (ec || chmod(options.state_dir.c_str(), 0700) != 0) {
    return absl::InternalError(absl::StrCat("make state dir ", options.state_dir, " fail"));
  }
  std::unique_ptr<DevServer> s(new DevServer(std::move(options), std::move(sink)));
  ZINTRA_ASSIGN_OR_RETURN(s->pki_, EnsurePki(s->options_.state_dir));
  if (!s->options_.agent_keys.empty()) {
    ZINTRA_RETURN_IF_ERROR(CopyAgentKeys(s->pki_, s->options_.agent_keys));
  }
  fu::Options fo;
  fo.ca_path = s->pki_.ca_pem;
  fo.cert_path = s->pki_.server_pem;
  fo.key_path = s->pki_.server_key;
  fo.address = s->options_.listen;
  ZINTRA_ASSIGN_OR_RETURN(s->fake_, fu::FakeUpstream::Start(fo));
  DevServer* self = s.get();
  s->fake_->SetCallObserver([self](const fu::Call& c) { self->Observe(c); });
  s->fake_->SetIDAssigner([self](const remote::AgentIP& req) { return self->AssignID(req); });
  s->report_thread_ = std::thread([self] { self->ReportLoop(); });
  ZINTRA_RETURN_IF_ERROR(s->Reload().status());
  ZINTRA_RETURN_IF_ERROR(s->Listen());
  s->accept_thread_ = std::thread([self] { self->AcceptLoop(); });
  return s;
}

DevServer::~DevServer() { Stop(); }

void DevServer::Stop() {
  {
    absl::MutexLock l(&stop_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  {
    absl::MutexLock l(&mu_);
    stopping_ = true;
  }
  if (wake_[1] >= 0) {
    const char c = 1;
    while (write(wake_[1], &c, 1) < 0 && errno == EINTR) {
    }
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    // The accept loop has ended, so no new connection thread can appear.
    std::vector<ConnThread> conns;
    {
      absl::MutexLock l(&conns_mu_);
      conns.swap(conns_);
    }
    for (ConnThread& c : conns) c.thread.join();
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(control_path_.c_str());
  }
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
  if (fake_) fake_->Shutdown();
  {
    absl::MutexLock l(&mu_);
    report_done_ = true;
  }
  if (report_thread_.joinable()) report_thread_.join();
}

std::string DevServer::address() const { return fake_->address(); }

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

absl::StatusOr<nlohmann::json> DevServer::Reload() {
  const std::string dir =
      options_.items_dir.empty() ? options_.state_dir + "/items" : options_.items_dir;
  ZINTRA_ASSIGN_OR_RETURN(Catalog c, LoadCatalog(dir));
  remote::ConfigVersion version;
  version.set_md5(c.version_md5);
  {
    // Agents refuse a version older than the one they hold, so the time only moves on.
    absl::MutexLock l(&mu_);
    std::string now = utils::GetCurTimeStr();
    if (now <= version_time_) now = utils::TimeStr(absl::Now() + absl::Seconds(1));
    if (now <= version_time_) now = version_time_;
    version_time_ = now;
    version.set_time(now);
  }
  for (const auto& [address, content] : c.files) {
    fu::FileSpec spec;
    spec.content = content;
    fake_->AddFile(address, std::move(spec));
  }
  fake_->SetConfig(version, c.items);
  nlohmann::json summary{{"items", c.items.size()},
                         {"files", c.files.size()},
                         {"version", c.version_md5},
                         {"dir", dir}};
  nlohmann::json record = summary;
  record["kind"] = "reload";
  record["time"] = RecordTime();
  absl::MutexLock l(&mu_);
  PushLocked(std::move(record));
  return summary;
}

absl::StatusOr<nlohmann::json> DevServer::SendTask(std::string id, const std::string& module,
                                                   const std::map<std::string, std::string>& args) {
  remote::TaskRequest task;
  nlohmann::json record;
  {
    absl::MutexLock l(&mu_);
    if (id.empty()) id = options_.fixed_id.empty() ? last_pull_id_ : options_.fixed_id;
    if (id.empty()) {
      return absl::FailedPreconditionError("no agent has asked for tasks yet; give an id");
    }
    task.set_tid(absl::StrCat("dev-", utils::GetCurTimeStr(), "-", next_tid_++));
    task.add_ids(id);
    task.set_module(module);
    for (const auto& [k, v] : args) (*task.mutable_args())[k] = v;
    record = {{"kind", "task"}, {"time", RecordTime()}, {"tid", task.tid()},
              {"id", id},       {"module", module},     {"args", args}};
    PushLocked(record);
  }
  fake_->PushTask(task, id);
  return record;
}

std::optional<nlohmann::json> DevServer::WaitResult(const std::string& tid, absl::Time deadline,
                                                    const std::function<bool()>& gone) {
  absl::MutexLock l(&mu_);
  auto ready = [this, &tid]()
                   ABSL_NO_THREAD_SAFETY_ANALYSIS { return stopping_ || results_.count(tid) != 0; };
  while (!ready()) {
    const absl::Time slice = std::min(deadline, absl::Now() + absl::Milliseconds(200));
    mu_.AwaitWithDeadline(absl::Condition(&ready), slice);
    if (ready() || absl::Now() >= deadline) break;
    mu_.Unlock();
    const bool left = gone();
    mu_.Lock();
    if (left) return std::nullopt;
  }
  auto it = results_.find(tid);
  if (it == results_.end()) return std::nullopt;
  return it->second;
}

nlohmann::json DevServer::Agents() const {
  absl::MutexLock l(&mu_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [id, a] : agents_) out.push_back(a);
  return out;
}

void DevServer::Observe(const fu::Call& call) {
  std::vector<nlohmann::json> records = RecordsOfCall(call);
  absl::MutexLock l(&mu_);
  for (nlohmann::json& r : records) {
    const std::string kind = r["kind"];
    const std::string id = r.value("id", std::string());
    if (!id.empty()) {
      nlohmann::json& a = agents_[id];
      a["id"] = id;
      a["last_seen"] = r["time"];
      a["last_call"] = kind;
      a["peer"] = call.peer;
      if (kind == "status") a["state"] = r["state"];
    }
    if (kind == "pull" && !id.empty()) last_pull_id_ = id;
    if (kind == "result") {
      const std::string tid = r["tid"];
      if (results_.count(tid) == 0) result_order_.push_back(tid);
      results_[tid] = r;
      while (result_order_.size() > kKeptResults) {
        results_.erase(result_order_.front());
        result_order_.pop_front();
      }
    }
    PushLocked(std::move(r));
  }
}

std::string DevServer::AssignID(const remote::AgentIP& req) {
  absl::MutexLock l(&mu_);
  std::string id =
      options_.fixed_id.empty() ? absl::StrCat("agent-", next_id_++) : options_.fixed_id;
  PushLocked({{"kind", "id"}, {"time", RecordTime()}, {"id", id}, {"local", req.local()}});
  return id;
}

void DevServer::PushLocked(nlohmann::json record) { records_.push_back(std::move(record)); }

void DevServer::ReportLoop() {
  for (;;) {
    std::deque<nlohmann::json> batch;
    {
      absl::MutexLock l(&mu_);
      auto ready = [this]()
                       ABSL_NO_THREAD_SAFETY_ANALYSIS { return report_done_ || !records_.empty(); };
      mu_.Await(absl::Condition(&ready));
      batch.swap(records_);
      if (batch.empty() && report_done_) return;
    }
    for (const nlohmann::json& r : batch) sink_(r);
  }
}

}  // namespace zintra::devserver
