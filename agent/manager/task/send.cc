// The send worker: carries the result and feedback caches upstream in batches, and outlives
// the manager's context while tasks are still running.
#include <functional>
#include <utility>

#include "agent/lib/agentttl/agentttl.h"
#include "agent/manager/task/manager.h"
#include "grpcpp/client_context.h"
#include "lib/grpcutils/context.h"
#include "lib/grpcutils/error.h"
#include "lib/zintrasync/signal.h"

namespace zintra::task {
namespace {

void SetGauge(const std::function<void(double)>& g, double v) {
  if (g) g(v);
}

// One unary call carrying the hop count `ttl` + 1, without deadline: the batch is delivered
// or the call fails, and nothing of ours cuts it short.
grpc::Status CallWithTTL(int64_t ttl,
                         const std::function<grpc::Status(grpc::ClientContext*)>& call) {
  grpc::ClientContext cc;
  const zintrasync::ContextPtr call_ctx =
      agentttl::GetNewTTLCtx(zintrasync::Context::Background(), ttl);
  const zintrasync::Context::CallbackRegistration bound = grpcutils::BindContext(call_ctx, &cc);
  return call(&cc);
}

// The batch did not get through: the link broke or the upstream cut the call (a proxy that
// restarts cuts the calls that reach it after its stop began, before handling them). Such a
// batch is kept for the next cycle rather than left to a later "QueryTask"; a retry may
// deliver a batch twice, never lose one.
bool KeepForRetry(const grpc::Status& st) {
  return st.error_code() == grpc::StatusCode::UNAVAILABLE ||
         st.error_code() == grpc::StatusCode::CANCELLED;
}

}  // namespace

absl::Status TaskManager::SendResult(const zintrasync::ContextPtr& ctx) {
  log_.Info("run sendResult");
  // Its own context, which the manager's does not cancel: the worker decides when it ends.
  const zintrasync::ContextPtr send_ctx =
      zintrasync::Context::WithCancel(zintrasync::Context::Background());
  while (true) {
    absl::StatusOr<upstream::ConnUse> use = up_.GetConn();
    if (!use.ok()) {
      log_.Error("get upstream conn fail", {{"error", use.status()}});
      if (!ctx->IsDone() &&
          clock_.WaitFor(settings_.return_delay, {&ctx->Done()}) == zintrasync::kWaitTimeout) {
        continue;
      }
      // Stopping without a connection: wait for one as long as tasks run, so that their
      // results still have a way out; with none running, what is cached is lost.
      const size_t running = RunningCount();
      if (running == 0) break;
      log_.Info("parent canceled but has running tasks, sendResult continue", {{"exec", running}});
      clock_.SleepFor(settings_.return_delay);
      continue;
    }
    const bool done = SendCycles(ctx, send_ctx, *use);
    use->server_conn->UserDone();
    if (done) break;
  }
  send_ctx->Cancel();
  log_.Info("sendResult exit with parent cancel");
  return absl::OkStatus();
}

bool TaskManager::SendCycles(const zintrasync::ContextPtr& ctx,
                             const zintrasync::ContextPtr& send_ctx, const upstream::ConnUse& use) {
  std::unique_ptr<remote::Task::Stub> stub = remote::Task::NewStub(use.conn);
  while (true) {
    const int which = clock_.WaitFor(settings_.return_delay,
                                     {&use.server_conn->NotifyDisabled(), &send_ctx->Done()});
    if (which == 0) return false;
    if (which == 1) return true;
    if (ctx->IsDone()) {
      const size_t running = RunningCount();
      if (running == 0) {
        // A result is cached before its task stops counting, so this cycle takes the last.
        send_ctx->Cancel();
      } else {
        log_.Info("parent canceled but has running tasks, sendResult continue",
                  {{"exec", running}});
      }
    }
    SendOnce(use, *stub);
  }
}

void TaskManager::SendOnce(const upstream::ConnUse& use, remote::Task::StubInterface& stub) {
  remote::TaskResults results;
  int64_t result_ttl = 0;
  {
    absl::MutexLock lock(&rc_lock_);
    results.Swap(&results_);
    result_ttl = result_ttl_;
    result_ttl_ = 0;
    SetGauge(gauges_.result, 0);
  }
  remote::TaskIDs ids;
  int64_t feedback_ttl = 0;
  {
    absl::MutexLock lock(&fc_lock_);
    ids.Swap(&feedback_ids_);
    feedback_ttl = feedback_ttl_;
    feedback_ttl_ = 0;
    SetGauge(gauges_.feedback, 0);
  }
  // Any other failed batch is dropped, not cached again: the service asks with "QueryTask".
  if (results.results_size() > 0) {
    log_.Info("send return to server", {{"count", results.results_size()}});
    const grpc::Status st = CallWithTTL(result_ttl, [&](grpc::ClientContext* cc) {
      remote::TaskReturnRep rep;
      return stub.Return(cc, results, &rep);
    });
    if (!st.ok()) {
      log_.Error("Return fail", {{"error", grpcutils::ToAbslStatus(st)}});
      use.server_conn->FailAdd(st);
      if (KeepForRetry(st)) ReturnResult(results, result_ttl);
    }
  }
  if (ids.ids_size() > 0) {
    log_.Info("send feedback to server", {{"count", ids.ids_size()}});
    const grpc::Status st = CallWithTTL(feedback_ttl, [&](grpc::ClientContext* cc) {
      remote::TaskFeedbackRep rep;
      return stub.Feedback(cc, ids, &rep);
    });
    if (!st.ok()) {
      log_.Error("Feedback fail", {{"error", grpcutils::ToAbslStatus(st)}});
      use.server_conn->FailAdd(st);
      if (KeepForRetry(st)) Feedback(ids, feedback_ttl);
    }
  }
}

}  // namespace zintra::task
