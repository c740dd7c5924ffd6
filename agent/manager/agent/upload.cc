// The agent manager's upstream workers: the status upload and the id request.
#include <memory>
#include <utility>

#include "agent/lib/agentid/agentid.h"
#include "agent/lib/agentttl/agentttl.h"
#include "agent/manager/agent/manager.h"
#include "grpcpp/client_context.h"
#include "lib/grpcutils/context.h"
#include "lib/grpcutils/error.h"
#include "lib/zintrasync/signal.h"

namespace zintra::agent {

// Each turn of the loop takes one connection and keeps it until it is disabled or `ctx` ends. A
// disabled connection leads straight to the next GetConn; only a failed GetConn waits
// `upload_delay` first.
absl::Status AgentManager::UploadStatus(const zintrasync::ContextPtr& ctx) {
  const absl::Duration d = settings_.upload_delay;
  while (true) {
    absl::StatusOr<upstream::ConnUse> use = up_.GetConn();
    if (!use.ok()) {
      log_.Error("get upstream conn fail", {{"error", use.status()}});
      if (clock_.WaitFor(d, {&ctx->Done()}) == zintrasync::kWaitTimeout) continue;
      // Stopping without a connection: the last batch still goes if one has come up since.
      if (absl::StatusOr<upstream::ConnUse> last = up_.GetConn(); last.ok()) {
        LastUpload(*last);
        last->server_conn->UserDone();
      }
      break;
    }
    const bool stopped = HoldUploadConn(ctx, *use);
    // Every successful GetConn is paired with one UserDone, whichever way the hold ended.
    use->server_conn->UserDone();
    if (stopped) break;
  }
  log_.Info("uploadStatus exit with parent cancel");
  return absl::OkStatus();
}

bool AgentManager::HoldUploadConn(const zintrasync::ContextPtr& ctx, const upstream::ConnUse& use) {
  std::unique_ptr<::remote::Agent::Stub> stub = ::remote::Agent::NewStub(use.conn);
  while (true) {
    // WaitFor returns the index of the signal that fired, so the order of the list fixes the
    // meaning of 0 and 1 below. The wait comes first, so a new connection sends nothing until one
    // `upload_delay` has passed.
    const int which =
        clock_.WaitFor(settings_.upload_delay, {&use.server_conn->NotifyDisabled(), &ctx->Done()});
    // Nothing is sent on a disabled connection; queued statuses stay in `as_` for the next one.
    if (which == 0) return false;
    if (which == 1) {
      LastUpload(use);
      return true;
    }
    // A failed send does not end the loop: the batch is queued again and this connection is kept
    // until it is reported disabled.
    UploadStep(ctx, use, *stub);
  }
}

void AgentManager::LastUpload(const upstream::ConnUse& use) {
  // The run context is cancelled by now: a call under it could not leave the process.
  std::unique_ptr<::remote::Agent::Stub> stub = ::remote::Agent::NewStub(use.conn);
  // The timeout bounds how long this last call can hold up the stop.
  UploadStep(zintrasync::Context::WithTimeout(zintrasync::Context::Background(),
                                              settings_.last_send_timeout),
             use, *stub);
}

void AgentManager::UploadStep(const zintrasync::ContextPtr& ctx, const upstream::ConnUse& use,
                              ::remote::Agent::StubInterface& stub) {
  // The id is checked before the queue is touched, so statuses gathered before SyncAgentID has
  // obtained an id stay queued.
  std::string id = agentid::GetID();
  if (id.empty()) {
    log_.Info("uploadStatus get empty agent id, nothing to do");
    return;
  }
  std::deque<::remote::AgentStatus> batch;
  int64_t ttl = 0;
  {
    absl::MutexLock lock(&as_lock_);
    // Swapping the queue out keeps the lock short: the call runs without it, and new statuses
    // collect in the emptied queue. The ttl is taken and zeroed in the same step, so it stays with
    // its batch.
    batch.swap(as_);
    ttl = as_ttl_;
    as_ttl_ = 0;
    dropping_ = false;
    SetGauge(gauges_.upload_queue, 0);
  }
  if (batch.empty()) return;
  ::remote::AgentsStatus req;
  req.set_id(std::move(id));
  req.mutable_agents()->Reserve(static_cast<int>(batch.size()));
  // The statuses are moved, not copied, so from here the request holds the only copy; a failed
  // call rebuilds the batch from it.
  for (::remote::AgentStatus& s : batch) *req.add_agents() = std::move(s);
  batch.clear();

  log_.Info("send agent status to server", {{"count", req.agents_size()}});
  grpc::ClientContext cc;
  grpc::Status st;
  {
    // The call's context must outlive the call: the binding only holds it weakly.
    const zintrasync::ContextPtr call_ctx = agentttl::GetNewTTLCtx(ctx, ttl);
    // Declared after `call_ctx` and `cc`, so it is destroyed before both.
    zintrasync::Context::CallbackRegistration bound = grpcutils::BindContext(call_ctx, &cc);
    ::remote::SendStatusRep rep;
    st = stub.SendStatus(&cc, req, &rep);
  }
  if (st.ok()) return;
  // Cut by our own stop, the upstream is not to blame; the last send takes the batch again.
  if (!absl::IsCancelled(ctx->Err())) {
    log_.Error("SendStatus fail", {{"error", grpcutils::ToAbslStatus(st)}});
    use.server_conn->FailAdd(st);
  }
  // The batch is not lost with a failed call: it goes back before the newer statuses.
  std::vector<::remote::AgentStatus> back(std::make_move_iterator(req.mutable_agents()->begin()),
                                          std::make_move_iterator(req.mutable_agents()->end()));
  // The ttl goes back too, because `as_ttl_` was zeroed when the batch was taken.
  SendStatus(std::move(back), ttl, /*front=*/true);
}

// Runs until one id has been obtained, then ends with OK. `ask_now` lives here, not in HoldIDConn,
// so that it carries over from one connection to the next.
absl::Status AgentManager::SyncAgentID(const zintrasync::ContextPtr& ctx) {
  bool ask_now = true;
  while (true) {
    absl::StatusOr<upstream::ConnUse> use = up_.GetConn();
    if (!use.ok()) {
      log_.Error("AgentManager get upstream conn fail", {{"error", use.status()}});
      // Without a connection the wait is three intervals: an `id_sync_interval` of 10 s would give
      // 30 s.
      if (clock_.WaitFor(3 * settings_.id_sync_interval, {&ctx->Done()}) ==
          zintrasync::kWaitTimeout) {
        continue;
      }
      break;
    }
    const HoldResult r = HoldIDConn(ctx, *use, &ask_now);
    use->server_conn->UserDone();
    if (r == HoldResult::kGotID) return absl::OkStatus();
    if (r == HoldResult::kCancelled) break;
  }
  log_.Info("syncAgentID exit with parent cancel");
  return absl::OkStatus();
}

AgentManager::HoldResult AgentManager::HoldIDConn(const zintrasync::ContextPtr& ctx,
                                                  const upstream::ConnUse& use, bool* ask_now) {
  std::unique_ptr<::remote::Agent::Stub> stub = ::remote::Agent::NewStub(use.conn);
  while (true) {
    // Every `continue` below returns here with `ask_now` false, so a failed ask is repeated only
    // after a full interval.
    if (!*ask_now) {
      const int which = clock_.WaitFor(settings_.id_sync_interval,
                                       {&use.server_conn->NotifyDisabled(), &ctx->Done()});
      if (which == 0) return HoldResult::kDisabled;
      if (which == 1) return HoldResult::kCancelled;
    }
    // Only the very first ask is immediate; after a reconnection it waits an interval.
    *ask_now = false;

    absl::StatusOr<std::string> ip = local_ip_();
    if (!ip.ok()) {
      log_.Error("get local ip fail", {{"error", ip.status()}});
      continue;
    }
    ::remote::AgentIP req;
    req.set_local(std::move(*ip));
    ::remote::AgentID rep;
    grpc::ClientContext cc;
    grpc::Status st;
    {
      zintrasync::Context::CallbackRegistration bound = grpcutils::BindContext(ctx, &cc);
      st = stub->GetID(&cc, req, &rep);
    }
    if (!st.ok()) {
      // A call that fails once `ctx` has ended is put down to the stop and not counted against the
      // connection.
      if (ctx->IsDone()) return HoldResult::kCancelled;
      log_.Error("GetID fail", {{"error", grpcutils::ToAbslStatus(st)}});
      use.server_conn->FailAdd(st);
      continue;
    }
    // An OK reply with an empty id is no failure; the question is put again after an interval.
    if (rep.id().empty()) continue;
    log_.Info("change agent id", {{"old", agentid::GetID()}, {"new", rep.id()}});
    // From here on UploadStep finds an id and starts sending the statuses it had left queued.
    agentid::SetID(rep.id());
    return HoldResult::kGotID;
  }
}

}  // namespace zintra::agent
