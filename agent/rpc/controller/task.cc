#include "agent/rpc/controller/task.h"

#include <chrono>
#include <string>
#include <utility>

#include "absl/time/time.h"
#include "lib/grpcutils/error.h"
#include "lib/zintrasync/context.h"

namespace zintra::controller {

// Finishes when the worker is done; a cancelled call cancels the module's context.
class TaskServer::RunReactor : public grpc::ServerUnaryReactor {
 public:
  explicit RunReactor(zintrasync::ContextPtr cancel) : cancel_(std::move(cancel)) {}
  // On a gRPC thread, when the caller goes away, its deadline passes or the server cuts it.
  void OnCancel() override { cancel_->Cancel(); }
  void OnDone() override { delete this; }

 private:
  const zintrasync::ContextPtr cancel_;
};

TaskServer::~TaskServer() {
  absl::MutexLock lock(&worker_lock_);
  for (Worker& w : workers_) w.thread.join();
}

void TaskServer::ReapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done.HasFired()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

grpc::ServerUnaryReactor* TaskServer::Run(grpc::CallbackServerContext* ctx,
                                          const ::controller::LocalTaskRequest* req,
                                          ::controller::LocalTaskResult* rep) {
  if (req->module().empty()) {
    grpc::ServerUnaryReactor* r = ctx->DefaultReactor();
    r->Finish(grpc::Status(grpc::StatusCode::UNKNOWN, "need module argument"));
    return r;
  }
  remote::TaskRequest task;
  task.set_module(req->module());
  task.mutable_args()->insert(req->args().begin(), req->args().end());

  zintrasync::ContextPtr cancel =
      zintrasync::Context::WithCancel(zintrasync::Context::Background());
  zintrasync::ContextPtr run_ctx = cancel;
  if (ctx->deadline() != std::chrono::system_clock::time_point::max()) {
    run_ctx = zintrasync::Context::WithDeadline(cancel, absl::FromChrono(ctx->deadline()));
  }
  auto* reactor = new RunReactor(cancel);

  absl::MutexLock lock(&worker_lock_);
  ReapLocked();
  Worker& w = workers_.emplace_back();
  w.thread = std::thread([this, reactor, rep, &w, run_ctx, task = std::move(task)] {
    grpc::Status status;
    try {
      absl::StatusOr<remote::TaskResult> res = runner_.RunModule(run_ctx, task);
      if (!res.ok()) {
        status = grpcutils::GrpcNormalError(std::string(res.status().message()));
      } else {
        rep->set_rc(res->rc());
        rep->set_out(std::move(*res->mutable_out()));
        rep->set_err(std::move(*res->mutable_err()));
      }
    } catch (...) {
      // Reactors recover on their own: the call fails, the agent goes on.
      status = grpc::Status(grpc::StatusCode::INTERNAL, "panic in task module");
    }
    reactor->Finish(status);  // the reactor may be gone after this
    w.done.Fire();
  });
  return reactor;
}

}  // namespace zintra::controller
