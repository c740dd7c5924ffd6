#include "agent/rpc/remote/task.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/lib/agentttl/agentttl.h"
#include "agent/rpc/remote/executor.h"
#include "lib/grpcutils/addr.h"
#include "lib/rpcserver/interceptors.h"
#include "lib/rpcserver/unary.h"

namespace zintra::remoterpc {
namespace {

// A stream refused before it started.
template <typename T>
class RefusedWrite final : public grpc::ServerWriteReactor<T> {
 public:
  explicit RefusedWrite(const grpc::Status& status) { this->Finish(status); }
  void OnDone() override { delete this; }
};

std::vector<std::string> Ids(const ::remote::TaskRequest& t) {
  return std::vector<std::string>(t.ids().begin(), t.ids().end());
}

}  // namespace

// One child's pull stream. Owned by itself (self_) from Start() until the runtime is done with
// it; closures that may outlive a reaction hold a shared reference.
//
// Threads: the queue's ready callback runs on the queue watcher's thread and hands the write
// to the worker pool; the reactions on gRPC threads; StopStreams() on the server's stopping worker.
// mu_ orders them; no gRPC operation and no queue registration change is made while holding it.
class PullStream final : public grpc::ServerWriteReactor<::remote::TaskRequest>,
                         public std::enable_shared_from_this<PullStream> {
 public:
  PullStream(TaskServer* owner, std::string addr, std::shared_ptr<ChildQueue> queue)
      : owner_(owner), addr_(std::move(addr)), queue_(std::move(queue)) {}

  void Start() {
    self_ = shared_from_this();
    std::weak_ptr<PullStream> weak = self_;
    queue_->SetReadyCallback([weak] {
      if (auto s = weak.lock()) s->Ready();
    });
    Pump();  // what was queued before the callback was in place
  }

  // Ends the stream with OK once what the child's queue holds has been written: the tasks
  // routed to the child before its proxy stopped still reach it.
  void Stop() {
    {
      absl::MutexLock lock(&mu_);
      if (ending_) return;
      stopping_ = true;
    }
    Pump();
  }

  void OnWriteDone(bool ok) override {
    bool finish = false;
    {
      absl::MutexLock lock(&mu_);
      writing_ = false;
      if (ending_ && !finished_) finish = finished_ = true;
    }
    const logger::Logger& log = *owner_->env_.log;
    if (!ok) {
      // The task is lost with the stream; the child pulls again and the task manager's
      // result tracking upstream decides what happens to it.
      log.Error("send task to agent fail", {{"addr", addr_}, {"error", "stream write failed"}});
    } else {
      log.Debug("send task to agent success",
                {{"addr", addr_}, {"tid", current_.tid()}, {"ids", Ids(current_)}});
    }
    if (finish) {
      Finish(grpc::Status::OK);
      return;
    }
    Pump();
  }

  void OnCancel() override { End(); }

  // The queue's ready callback. The write is started on the worker pool, not here: a write
  // runs the connection's TLS and socket work on the calling thread, and a task for thousands
  // of children would otherwise reach them one after another from the one thread that calls
  // back.
  void Ready() {
    {
      absl::MutexLock lock(&mu_);
      if (pump_queued_ || writing_ || ending_) return;
      pump_queued_ = true;
    }
    std::shared_ptr<PullStream> keep = shared_from_this();
    if (!owner_->env_.executor->Post([keep] { keep->QueuedPump(); })) {
      absl::MutexLock lock(&mu_);
      pump_queued_ = false;
    }
  }

  void OnDone() override {
    owner_->Forget(this);
    self_.reset();  // may destroy this
  }

 private:
  void QueuedPump() {
    {
      absl::MutexLock lock(&mu_);
      pump_queued_ = false;
    }
    Pump();
  }

  // Writes the next queued task unless a write is in flight or the stream is ending; once
  // stopping, an empty queue ends the stream.
  void Pump() {
    bool write = false;
    {
      absl::MutexLock lock(&mu_);
      if (writing_ || ending_) return;
      std::optional<::remote::TaskRequest> next;
      try {
        next = queue_->TryTake();
      } catch (...) {
        owner_->env_.log->Error("take task from agent queue fail", {{"addr", addr_}});
      }
      if (next) {
        current_ = std::move(*next);
        write = writing_ = true;
      } else if (!stopping_) {
        return;
      }
    }
    if (write) {
      StartWrite(&current_);
    } else {
      End();
    }
  }

  void End() {
    const std::shared_ptr<PullStream> keep = shared_from_this();
    {
      absl::MutexLock lock(&mu_);
      if (ending_) return;
      ending_ = true;
    }
    owner_->env_.log->Debug("pull ctx done", {{"addr", addr_}});
    try {
      queue_->SetReadyCallback(nullptr);
      owner_->tasks_.DelAgent(addr_);
    } catch (...) {
      owner_->env_.log->Error("remove agent queue fail", {{"addr", addr_}});
    }
    {
      absl::MutexLock lock(&mu_);
      // A write in flight finishes the stream from OnWriteDone.
      if (writing_ || finished_) return;
      finished_ = true;
    }
    Finish(grpc::Status::OK);
  }

  TaskServer* const owner_;  // not owned; outlives every stream
  const std::string addr_;
  const std::shared_ptr<ChildQueue> queue_;

  absl::Mutex mu_;
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
  bool ending_ ABSL_GUARDED_BY(mu_) = false;
  bool finished_ ABSL_GUARDED_BY(mu_) = false;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;     // Stop(): end once the queue is empty
  bool pump_queued_ ABSL_GUARDED_BY(mu_) = false;  // a Pump waits on the worker pool
  // The task being written; only touched by whoever set writing_.
  ::remote::TaskRequest current_;
  std::shared_ptr<PullStream> self_;
};

TaskServer::~TaskServer() { StopStreams(); }

grpc::ServerWriteReactor<::remote::TaskRequest>* TaskServer::Pull(grpc::CallbackServerContext* ctx,
                                                                  const ::remote::AgentID* req) {
  absl::StatusOr<std::string> addr = grpcutils::GetClientAddr(ctx);
  if (!addr.ok()) return new RefusedWrite<::remote::TaskRequest>(NormalError(addr.status()));
  env_.log->Info("agent task pull", {{"addr", *addr}});

  absl::MutexLock lock(&streams_mu_);
  if (stopping_) {
    return new RefusedWrite<::remote::TaskRequest>(
        NormalError(absl::UnavailableError("proxy is stopping")));
  }
  absl::StatusOr<std::shared_ptr<ChildQueue>> queue = absl::InternalError("");
  try {
    queue = tasks_.AddAgent(*addr);
  } catch (...) {
    return new RefusedWrite<::remote::TaskRequest>(HandlerFault());
  }
  if (!queue.ok()) return new RefusedWrite<::remote::TaskRequest>(NormalError(queue.status()));
  try {
    statuses_.ChildPulling(*addr, req->id());
  } catch (...) {
    env_.log->Error("note pulling agent fail", {{"addr", *addr}});
  }
  auto stream = std::make_shared<PullStream>(this, *addr, std::move(*queue));
  streams_.emplace(stream.get(), stream);
  // Registered before it can end, so that OnDone always finds it; Start() runs no gRPC
  // operation inline that could re-enter this lock (operations before the reactor is
  // returned are held back by the runtime until it is bound).
  stream->Start();
  return stream.get();
}

void TaskServer::Forget(PullStream* s) {
  absl::MutexLock lock(&streams_mu_);
  streams_.erase(s);
}

void TaskServer::StopStreams() {
  std::vector<std::shared_ptr<PullStream>> open;
  {
    absl::MutexLock lock(&streams_mu_);
    stopping_ = true;
    for (auto& [ptr, weak] : streams_) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  for (auto& s : open) s->Stop();
}

size_t TaskServer::OpenStreams() const {
  absl::MutexLock lock(&streams_mu_);
  return streams_.size();
}

grpc::ServerUnaryReactor* TaskServer::Return(grpc::CallbackServerContext* ctx,
                                             const ::remote::TaskResults* req,
                                             ::remote::TaskReturnRep*) {
  if (auto* refused = RateCheck(env_, ctx, "/remote.Task/Return")) return refused;
  return rpcserver::Unary(ctx, [&]() -> grpc::Status {
    absl::StatusOr<int64_t> ttl = agentttl::LoopCheck(*ctx, env_.max_ttl);
    if (!ttl.ok()) return PlainError(ttl.status());
    absl::Status s = tasks_.ReturnResult(
        std::vector<::remote::TaskResult>(req->results().begin(), req->results().end()), *ttl);
    return s.ok() ? grpc::Status::OK : NormalError(s);
  });
}

grpc::ServerUnaryReactor* TaskServer::Feedback(grpc::CallbackServerContext* ctx,
                                               const ::remote::TaskIDs* req,
                                               ::remote::TaskFeedbackRep*) {
  if (auto* refused = RateCheck(env_, ctx, "/remote.Task/Feedback")) return refused;
  return rpcserver::Unary(ctx, [&]() -> grpc::Status {
    absl::StatusOr<int64_t> ttl = agentttl::LoopCheck(*ctx, env_.max_ttl);
    if (!ttl.ok()) return PlainError(ttl.status());
    absl::Status s =
        tasks_.Feedback(std::vector<::remote::TaskID>(req->ids().begin(), req->ids().end()), *ttl);
    return s.ok() ? grpc::Status::OK : NormalError(s);
  });
}

}  // namespace zintra::remoterpc
