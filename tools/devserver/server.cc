#include "tools/devserver/server.h"

#include <sys/stat.h>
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

constexpr size_t kKeptResults = 1000;

bool IsLoopback(const std::string& listen) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = listen.substr(0, colon);
  return absl::StartsWith(host, "127.") || host == "localhost" || host == "[::1]";
}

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
  auto ready = [this, &tid]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return stopping_ || results_.count(tid) != 0;
  };
  // Waits in short slices so that an asker who left is noticed between them.
  for (;;) {
    {
      absl::MutexLock l(&mu_);
      const absl::Time slice = std::min(deadline, absl::Now() + absl::Milliseconds(200));
      mu_.AwaitWithDeadline(absl::Condition(&ready), slice);
      if (ready()) {
        auto it = results_.find(tid);
        if (it == results_.end()) return std::nullopt;  // stopping
        return it->second;
      }
      if (absl::Now() >= deadline) return std::nullopt;
    }
    if (gone()) return std::nullopt;
  }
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
