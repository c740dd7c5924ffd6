#include "agent/manager/agent/manager.h"

#include <algorithm>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/time/clock.h"
#include "agent/lib/agentid/agentid.h"
#include "lib/utils/timer.h"
#include "lib/version/version.h"

namespace zintra::agent {
namespace {

Agent FromStatus(const ::remote::AgentStatus& s, absl::Time t) {
  return Agent{s.id(),
               s.state(),
               s.version(),
               s.addr(),
               std::vector<std::string>(s.children().begin(), s.children().end()),
               t};
}

}  // namespace

nlohmann::json AgentToJson(const Agent& a) {
  return nlohmann::json{
      {"id", a.id},
      {"state", a.state},
      {"version", a.version},
      {"addr", a.addr},
      {"children", a.children},
      {"update_time", absl::FormatTime(absl::RFC3339_full, a.update_time, absl::LocalTimeZone())},
  };
}

nlohmann::json AgentStatusToJson(const ::remote::AgentStatus& s) {
  nlohmann::json out = nlohmann::json::object();
  if (!s.id().empty()) out["id"] = s.id();
  if (!s.state().empty()) out["state"] = s.state();
  if (!s.version().empty()) out["version"] = s.version();
  if (!s.addr().empty()) out["addr"] = s.addr();
  if (!s.children().empty()) {
    out["children"] = std::vector<std::string>(s.children().begin(), s.children().end());
  }
  return out;
}

AgentManager::AgentManager(upstream::ConnProvider& up, const state::ProcessStateManager& psm,
                           LocalIPFunc local_ip, Settings settings, const utils::Clock& clock,
                           const logger::Logger& log, Gauges gauges,
                           zintrasync::WorkerGroup::Worker update_worker)
    : up_(up),
      psm_(psm),
      local_ip_(std::move(local_ip)),
      settings_(std::move(settings)),
      clock_(clock),
      log_(log),
      gauges_(std::move(gauges)),
      update_worker_(std::move(update_worker)) {
  log_.Info("init AgentManager");
}

absl::Status AgentManager::Run(const zintrasync::ContextPtr& ctx) {
  log_.Info("run AgentManager");
  zintrasync::WorkerGroup group(ctx);
  if (agentid::GetID().empty()) {
    group.Go("agent-id", [this](const zintrasync::ContextPtr& c) { return SyncAgentID(c); });
  }
  if (update_worker_) group.Go(update_worker_);
  // Managing the statuses only ages and queues records in memory: once now, then on the
  // clock's timer until the run context ends (the upload's last batch after that must not see
  // new passes). The upload, which waits on the upstream, keeps this thread.
  ManageAgentStatus();
  utils::Timer::Handle manage =
      clock_.timer().Every(settings_.upload_interval, [this] { ManageAgentStatus(); });
  const zintrasync::Context::CallbackRegistration stop_manage = group.ctx()->OnCancel([&] {
    manage.Cancel();
    log_.Info("manageAgentStatus exit with parent cancel");
  });
  return group.RunAndWait([this](const zintrasync::ContextPtr& c) { return UploadStatus(c); });
}

absl::Status AgentManager::UploadAgentStatus(const std::string& client_addr,
                                             std::vector<::remote::AgentStatus> statuses,
                                             int64_t ttl) {
  // A record without an id names no agent: it could neither be routed to nor told apart.
  std::vector<::remote::AgentStatus> valid;
  valid.reserve(statuses.size());
  for (::remote::AgentStatus& s : statuses) {
    if (!s.id().empty()) valid.push_back(std::move(s));
  }
  if (valid.size() != statuses.size()) {
    log_.Warn("skip agent status without id",
              {{"addr", client_addr}, {"count", statuses.size() - valid.size()}});
  }
  if (valid.empty()) return absl::InvalidArgumentError("agent status needed");

  const absl::Time now = clock_.Now();
  {
    absl::MutexLock lock(&a_lock_);
    std::map<std::string, Agent>& inner = agents_[client_addr];
    for (const ::remote::AgentStatus& s : valid) inner[s.id()] = FromStatus(s, now);
  }
  SendStatus(std::move(valid), ttl, /*front=*/false);
  return absl::OkStatus();
}

void AgentManager::AddPullRoute(const std::string& client_addr, const std::string& id) {
  if (id.empty()) return;
  const absl::Time now = clock_.Now();
  absl::MutexLock lock(&a_lock_);
  std::map<std::string, Agent>& inner = agents_[client_addr];
  if (inner.contains(id)) return;
  Agent& a = inner[id];
  a.id = id;
  a.update_time = now;
}

std::map<std::string, std::vector<std::string>> AgentManager::GetConnAgentIDs() const {
  std::map<std::string, std::vector<std::string>> out;
  absl::ReaderMutexLock lock(&a_lock_);
  for (const auto& [addr, inner] : agents_) {
    std::vector<std::string>& ids = out[addr];
    ids.reserve(inner.size());
    for (const auto& [id, a] : inner) ids.push_back(id);
  }
  return out;
}

Agent AgentManager::GetAgentStatus() const {
  Agent a;
  {
    absl::ReaderMutexLock lock(&a_lock_);
    for (const auto& [addr, inner] : agents_) {
      for (const auto& [id, child] : inner) a.children.push_back(id);
    }
  }
  a.id = agentid::GetID();
  a.state = state::StateName(psm_.GetState());
  a.version = version::GetVersion();
  a.addr = settings_.remote_address;
  a.update_time = clock_.Now();
  return a;
}

AgentManager::AgentMap AgentManager::GetAgents() const {
  absl::ReaderMutexLock lock(&a_lock_);
  return agents_;
}

std::vector<::remote::AgentStatus> AgentManager::GetUploadQueue() const {
  absl::MutexLock lock(&as_lock_);
  return std::vector<::remote::AgentStatus>(as_.begin(), as_.end());
}

nlohmann::json AgentManager::QueryStatus() const { return AgentToJson(GetAgentStatus()); }

nlohmann::json AgentManager::QueryAgents() const {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [addr, inner] : GetAgents()) {
    nlohmann::json by_id = nlohmann::json::object();
    for (const auto& [id, a] : inner) by_id[id] = AgentToJson(a);
    out[addr] = std::move(by_id);
  }
  return out;
}

nlohmann::json AgentManager::QueryUploadQueue() const {
  const std::vector<::remote::AgentStatus> queue = GetUploadQueue();
  if (queue.empty()) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const ::remote::AgentStatus& s : queue) out.push_back(AgentStatusToJson(s));
  return out;
}

void AgentManager::ManageAgentStatus() {
  std::string id = agentid::GetID();
  if (id.empty()) {
    log_.Info("manageAgentStatus get empty agent id, nothing to do");
    return;
  }
  log_.Debug("agent.manageAgentStatus start to work");
  const absl::Time now = clock_.Now();
  const absl::Duration max_age = 3 * settings_.upload_interval;

  std::vector<std::string> children;
  {
    absl::MutexLock lock(&a_lock_);
    absl::flat_hash_set<std::string> seen;
    for (auto it = agents_.begin(); it != agents_.end();) {
      std::map<std::string, Agent>& inner = it->second;
      for (auto child = inner.begin(); child != inner.end();) {
        if (child->second.update_time + max_age < now) {
          child = inner.erase(child);
          continue;
        }
        if (seen.insert(child->first).second) children.push_back(child->first);
        ++child;
      }
      it = inner.empty() ? agents_.erase(it) : std::next(it);
    }
  }
  SetGauge(gauges_.agents, static_cast<double>(children.size()));

  ::remote::AgentStatus own;
  own.set_id(std::move(id));
  own.set_state(state::StateName(psm_.GetState()));
  own.set_version(version::GetVersion());
  own.set_addr(settings_.remote_address);
  for (std::string& c : children) own.add_children(std::move(c));
  std::vector<::remote::AgentStatus> batch;
  batch.push_back(std::move(own));
  SendStatus(std::move(batch), 0, /*front=*/false);
}

void AgentManager::SendStatus(std::vector<::remote::AgentStatus> statuses, int64_t ttl,
                              bool front) {
  size_t dropped = 0;
  bool first_drop = false;
  {
    absl::MutexLock lock(&as_lock_);
    if (front) {
      as_.insert(as_.begin(), std::make_move_iterator(statuses.begin()),
                 std::make_move_iterator(statuses.end()));
    } else {
      for (::remote::AgentStatus& s : statuses) as_.push_back(std::move(s));
    }
    as_ttl_ = std::max(as_ttl_, ttl);
    EnforceBoundLocked(&dropped, &first_drop);
    SetGauge(gauges_.upload_queue, static_cast<double>(as_.size()));
  }
  if (first_drop) {
    // One line per burst: during an outage every pass would drop a status.
    log_.Error("agent status upload queue full, drop oldest statuses",
               {{"count", dropped}, {"size", settings_.upload_queue_size}});
  }
}

void AgentManager::EnforceBoundLocked(size_t* dropped, bool* first_drop) {
  const size_t bound = settings_.upload_queue_size;
  if (bound == 0 || as_.size() <= bound) return;
  *dropped = as_.size() - bound;
  as_.erase(as_.begin(), as_.begin() + static_cast<std::ptrdiff_t>(*dropped));
  dropped_ += *dropped;
  *first_drop = !dropping_;
  dropping_ = true;
  SetGauge(gauges_.upload_drop, static_cast<double>(dropped_));
}

}  // namespace zintra::agent
