#include "agent/manager/event/manager.h"

#include <algorithm>
#include <set>
#include <utility>

#include "absl/strings/escaping.h"
#include "agent/lib/agentttl/agentttl.h"
#include "grpcpp/client_context.h"
#include "lib/grpcutils/context.h"
#include "lib/grpcutils/error.h"
#include "lib/zintrasync/signal.h"
#include "lib/zintrasync/worker_group.h"

namespace zintra::event {
namespace {

void SetGauge(const std::function<void(double)>& g, double v) {
  if (g) g(v);
}

}  // namespace

size_t EventBytes(const ::remote::EventMsg& m) {
  return m.id().size() + m.topic().size() + m.time().size() + m.data().size();
}

nlohmann::json EventJson(const ::remote::EventMsg& m) {
  nlohmann::json e = nlohmann::json::object();
  if (!m.id().empty()) e["id"] = m.id();
  if (!m.topic().empty()) e["topic"] = m.topic();
  if (!m.time().empty()) e["time"] = m.time();
  if (!m.data().empty()) e["data"] = absl::Base64Escape(m.data());
  return e;
}

EventManager::EventManager(upstream::ConnProvider& up, Settings settings, const logger::Logger& log,
                           Gauges gauges, const utils::Clock& clock)
    : up_(up),
      settings_(std::move(settings)),
      log_(log),
      gauges_(std::move(gauges)),
      clock_(clock) {}

absl::Status EventManager::Run(const zintrasync::ContextPtr& ctx) {
  log_.Info("run EventManager");
  zintrasync::WorkerGroup group(ctx);
  return group.RunAndWait([this](const zintrasync::ContextPtr& c) { return SendEvent(c); });
}

absl::Status EventManager::SendEvent(const zintrasync::ContextPtr& ctx) {
  log_.Info("run sendResult");
  while (true) {
    absl::StatusOr<upstream::ConnUse> use = up_.GetConn();
    if (!use.ok()) {
      log_.Error("get upstream conn fail", {{"error", use.status()}});
      if (clock_.WaitFor(2 * settings_.upload_delay, {&ctx->Done()}) == 0) break;
      continue;
    }
    const bool stopped = HoldConn(ctx, *use);
    use->server_conn->UserDone();
    if (stopped) break;
  }
  log_.Info("sendEvent exit with parent cancel");
  return absl::OkStatus();
}

bool EventManager::HoldConn(const zintrasync::ContextPtr& ctx, const upstream::ConnUse& use) {
  std::unique_ptr<remote::Event::Stub> stub = remote::Event::NewStub(use.conn);
  while (true) {
    const int which =
        clock_.WaitFor(settings_.upload_delay, {&use.server_conn->NotifyDisabled(), &ctx->Done()});
    if (which == 0) return false;
    if (which == 1) {
      // The run context is cancelled: a push under it could not leave the process.
      SendStep(zintrasync::Context::WithTimeout(zintrasync::Context::Background(),
                                                settings_.last_send_timeout),
               ctx, use, *stub);
      return true;
    }
    SendStep(ctx, ctx, use, *stub);
  }
}

void EventManager::SendStep(const zintrasync::ContextPtr& call_ctx,
                            const zintrasync::ContextPtr& run_ctx, const upstream::ConnUse& use,
                            remote::Event::StubInterface& stub) {
  std::deque<::remote::EventMsg> batch;
  int64_t ttl = 0;
  {
    absl::MutexLock lock(&msg_lock_);
    batch.swap(msgs_to_server_);
    msg_bytes_ = 0;
    ttl = msg_ttl_;
    msg_ttl_ = 0;
    dropping_ = false;
    SetGauge(gauges_.msg, 0);
  }
  if (batch.empty()) return;
  ::remote::EventMsgs req;
  req.mutable_msgs()->Reserve(static_cast<int>(batch.size()));
  for (::remote::EventMsg& m : batch) *req.add_msgs() = std::move(m);
  batch.clear();

  log_.Info("send event to server", {{"count", req.msgs_size()}});
  grpc::ClientContext cc;
  grpc::Status st;
  {
    // The call's context must outlive the call: the binding only holds it weakly.
    const zintrasync::ContextPtr ttl_ctx = agentttl::GetNewTTLCtx(call_ctx, ttl);
    zintrasync::Context::CallbackRegistration bound = grpcutils::BindContext(ttl_ctx, &cc);
    remote::PushEventMsgRep rep;
    st = stub.Push(&cc, req, &rep);
  }
  const bool last_send = call_ctx != run_ctx;
  if (!st.ok() && !last_send && call_ctx->IsDone()) {
    // Cut by our own stop, not by the upstream: the last send at shutdown takes the batch
    // again, and the connection is not blamed.
    RequeueFront(std::move(req), ttl);
    return;
  }
  if (!st.ok()) {
    log_.Error("send event fail", {{"error", grpcutils::ToAbslStatus(st)}});
    use.server_conn->FailAdd(st);
    // The batch did not get through (the link broke, or a proxy above cut the call as it
    // restarted): it waits for the next send, and the subscribers get it then.
    if (!last_send && (st.error_code() == grpc::StatusCode::UNAVAILABLE ||
                       st.error_code() == grpc::StatusCode::CANCELLED)) {
      RequeueFront(std::move(req), ttl);
      return;
    }
  }

  std::vector<::local::SubMsg> subs;
  subs.reserve(req.msgs_size());
  for (::remote::EventMsg& m : *req.mutable_msgs()) {
    ::local::SubMsg& s = subs.emplace_back();
    s.set_id(std::move(*m.mutable_id()));
    s.set_topic(std::move(*m.mutable_topic()));
    s.set_time(std::move(*m.mutable_time()));
    s.set_data(std::move(*m.mutable_data()));
  }
  PushMsg(subs, run_ctx);
}

std::shared_ptr<SubQueue> EventManager::AddSubscribe(const std::string& key,
                                                     const std::string& topic) {
  absl::MutexLock lock(&sub_lock_);
  // A missing entry is created as a null pointer, which marks a new subscriber. q refers to the
  // map slot, so assigning it stores the queue, while the caller gets its own shared_ptr that
  // stays valid after DelSubscribe.
  std::shared_ptr<SubQueue>& q = subs_[topic][key];
  if (q == nullptr) {
    q = std::make_shared<SubQueue>(settings_.buffer_size);
    SetGauge(gauges_.sub, static_cast<double>(++sub_count_));
  }
  return q;
}

void EventManager::DelSubscribe(const std::string& key, const std::string& topic) {
  absl::MutexLock lock(&sub_lock_);
  auto it = subs_.find(topic);
  if (it == subs_.end()) return;
  // An unknown or already removed key must not lower sub_count_, which counts the queues in the
  // map.
  if (it->second.erase(key) == 0) return;
  if (it->second.empty()) subs_.erase(it);
  SetGauge(gauges_.sub, static_cast<double>(--sub_count_));
}

void EventManager::PushMsgToServer(std::vector<::remote::EventMsg> msgs, int64_t ttl) {
  size_t dropped = 0;
  bool first_drop = false;
  {
    absl::MutexLock lock(&msg_lock_);
    size_t too_large = 0;
    for (::remote::EventMsg& m : msgs) {
      const size_t bytes = EventBytes(m);
      if (settings_.send_buffer_bytes != 0 && bytes > settings_.send_buffer_bytes) {
        // It would never fit: dropping older events for it would lose them for nothing.
        ++too_large;
        continue;
      }
      msg_bytes_ += bytes;
      msgs_to_server_.push_back(std::move(m));
    }
    EnforceBoundLocked(too_large, &dropped, &first_drop);
    msg_ttl_ = std::max(msg_ttl_, ttl);
    SetGauge(gauges_.msg, static_cast<double>(msgs_to_server_.size()));
  }
  if (first_drop) LogDrop(dropped);
}

void EventManager::RequeueFront(::remote::EventMsgs batch, int64_t ttl) {
  size_t dropped = 0;
  bool first_drop = false;
  {
    absl::MutexLock lock(&msg_lock_);
    auto& msgs = *batch.mutable_msgs();
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
      msg_bytes_ += EventBytes(*it);
      msgs_to_server_.push_front(std::move(*it));
    }
    EnforceBoundLocked(0, &dropped, &first_drop);
    msg_ttl_ = std::max(msg_ttl_, ttl);
    SetGauge(gauges_.msg, static_cast<double>(msgs_to_server_.size()));
  }
  if (first_drop) LogDrop(dropped);
}

void EventManager::LogDrop(size_t dropped) const {
  // One line per burst: while the upstream is away every publish would drop one event.
  log_.Error("event send buffer full, drop oldest events",
             {{"count", dropped},
              {"size", settings_.send_buffer_size},
              {"bytes", settings_.send_buffer_bytes}});
}

void EventManager::EnforceBoundLocked(size_t already_dropped, size_t* dropped, bool* first_drop) {
  const size_t count_bound = settings_.send_buffer_size;
  const size_t byte_bound = settings_.send_buffer_bytes;
  const auto over = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(msg_lock_) {
    return (count_bound != 0 && msgs_to_server_.size() > count_bound) ||
           (byte_bound != 0 && msg_bytes_ > byte_bound);
  };
  if (already_dropped == 0 && !over()) return;
  size_t n = already_dropped;
  while (!msgs_to_server_.empty() && over()) {
    msg_bytes_ -= EventBytes(msgs_to_server_.front());
    msgs_to_server_.pop_front();
    ++n;
  }
  *dropped = n;
  dropped_ += n;
  *first_drop = !dropping_;
  dropping_ = true;
  SetGauge(gauges_.drop, static_cast<double>(dropped_));
}

void EventManager::PushMsg(const std::vector<::local::SubMsg>& msgs,
                           const zintrasync::ContextPtr& stop) {
  // The subscriber set is fixed for the whole batch; the lock is not held while waiting for
  // room in a slow subscriber's queue, so subscribing never waits for a delivery.
  SubMap snapshot;
  {
    absl::ReaderMutexLock lock(&sub_lock_);
    snapshot = subs_;
  }
  // Queues that stayed full once in this batch: each costs one wait, not one per event.
  std::set<const SubQueue*> stalled;
  const auto deliver = [&](const std::string& topic, const ::local::SubMsg& msg) {
    auto it = snapshot.find(topic);
    if (it == snapshot.end()) return;
    for (const auto& [key, q] : it->second) {
      if (stalled.contains(q.get())) continue;
      const absl::Duration wait =
          stop != nullptr && stop->IsDone() ? absl::ZeroDuration() : settings_.buffer_timeout;
      if (!q->Put(msg, wait)) {
        stalled.insert(q.get());
        log_.Error("event msg push timeout", {{"topic", topic}, {"id", msg.id()}});
      }
    }
  };
  for (const ::local::SubMsg& msg : msgs) {
    log_.Debug("recv push event", {{"topic", msg.topic()}, {"id", msg.id()}});
    deliver(msg.topic(), msg);
    // A child's event may carry the wildcard itself; its subscribers get it once.
    if (msg.topic() != kAllTopics) deliver(kAllTopics, msg);
  }
}

nlohmann::json EventManager::QuerySubs() const {
  nlohmann::json out = nlohmann::json::object();
  absl::ReaderMutexLock lock(&sub_lock_);
  for (const auto& [topic, keys] : subs_) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [key, q] : keys) list.push_back(key);
    out[topic] = std::move(list);
  }
  return out;
}

std::vector<::remote::EventMsg> EventManager::SnapshotMsgs() const {
  absl::MutexLock lock(&msg_lock_);
  return std::vector<::remote::EventMsg>(msgs_to_server_.begin(), msgs_to_server_.end());
}

nlohmann::json EventManager::QueryMsgs() const {
  const std::vector<::remote::EventMsg> copy = SnapshotMsgs();
  if (copy.empty()) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const ::remote::EventMsg& m : copy) out.push_back(EventJson(m));
  return out;
}

}  // namespace zintra::event
