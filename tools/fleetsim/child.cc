#include "tools/fleetsim/child.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/support/client_callback.h"
#include "lib/version/version.h"

namespace zintra::fleetsim {
namespace {

constexpr char kPing[] = "/remote.Agent/Ping";
constexpr char kGetID[] = "/remote.Agent/GetID";
constexpr char kSendStatus[] = "/remote.Agent/SendStatus";
constexpr char kPull[] = "/remote.Task/Pull";
constexpr char kReturn[] = "/remote.Task/Return";
constexpr char kFileGet[] = "/remote.File/Get";
constexpr char kEventPush[] = "/remote.Event/Push";

template <class Req, class Rep>
struct UnaryCall : CallBase {
  Req req;
  Rep rep;
};

// Task.Pull: reads tasks until the stream ends.
class PullReactor final : public grpc::ClientReadReactor<remote::TaskRequest>, public CallBase {
 public:
  explicit PullReactor(Child* child) : child_(child) {}
  remote::AgentID req;

  // Both run on gRPC callback threads.
  void OnReadDone(bool ok) override {
    if (!ok) return;  // OnDone follows
    child_->OnTask(task_);
    StartRead(&task_);
  }
  void OnDone(const grpc::Status& s) override { child_->PullDone(this, s); }

  void Begin() {
    StartRead(&task_);
    StartCall();
  }

 private:
  Child* const child_;  // not owned
  remote::TaskRequest task_;
};

// File.Get: counts the bytes of the chunks until the stream ends.
class FileReactor final : public grpc::ClientReadReactor<remote::FileContent>, public CallBase {
 public:
  explicit FileReactor(Child* child) : child_(child) {}
  remote::FilePath req;

  // Both run on gRPC callback threads.
  void OnReadDone(bool ok) override {
    if (!ok) return;
    bytes_ += static_cast<int64_t>(chunk_.chunk().size());
    StartRead(&chunk_);
  }
  void OnDone(const grpc::Status& s) override { child_->FileDone(this, s, bytes_); }

  void Begin() {
    StartRead(&chunk_);
    StartCall();
  }

 private:
  Child* const child_;  // not owned
  remote::FileContent chunk_;
  int64_t bytes_ = 0;  // touched only by the reactor's own (serialised) callbacks
};

}  // namespace

void InFlight::Add() {
  absl::MutexLock l(&mu_);
  ++n_;
}

void InFlight::Done() {
  absl::MutexLock l(&mu_);
  --n_;
}

void InFlight::WaitZero() {
  absl::MutexLock l(&mu_);
  mu_.Await(absl::Condition(
      +[](int64_t* n) { return *n == 0; }, &n_));
}

Child::Child(const ChildEnv* env, int index)
    : env_(env), id_(absl::StrCat(env->options->id_prefix, index)) {}

void Child::Prepare() {
  channel_ = grpc::CreateCustomChannel(env_->options->target_uri, env_->creds, env_->args);
  agent_ = remote::Agent::NewStub(channel_);
  task_ = remote::Task::NewStub(channel_);
  file_ = remote::File::NewStub(channel_);
  event_ = remote::Event::NewStub(channel_);
}

void Child::Start() { Ping(); }

void Child::Stop() {
  std::vector<std::shared_ptr<CallBase>> live;
  {
    absl::MutexLock l(&mu_);
    stopping_ = true;
    live = live_;
  }
  // Outside the lock: a cancellation may run completions on this very thread.
  for (const auto& c : live) c->ctx.TryCancel();
}

bool Child::Register(std::shared_ptr<CallBase> call) {
  absl::MutexLock l(&mu_);
  if (stopping_) return false;
  env_->inflight->Add();
  call->start = absl::Now();
  live_.push_back(std::move(call));
  return true;
}

std::shared_ptr<CallBase> Child::Unregister(CallBase* call, bool* stopping) {
  absl::MutexLock l(&mu_);
  *stopping = stopping_;
  auto it = std::find_if(live_.begin(), live_.end(),
                         [call](const std::shared_ptr<CallBase>& c) { return c.get() == call; });
  std::shared_ptr<CallBase> out = std::move(*it);
  live_.erase(it);
  return out;
}

template <class Fn>
void Child::Later(absl::Duration wait, Fn fn) {
  env_->scheduler->At(absl::Now() + wait, std::move(fn));
}

template <class Req, class Rep, class StartFn, class DoneFn>
void Child::Unary(const char* method, Req req, bool ttl, StartFn start, DoneFn done) {
  auto call = std::make_shared<UnaryCall<Req, Rep>>();
  call->req = std::move(req);
  call->ctx.set_deadline(absl::ToChronoTime(absl::Now() + env_->options->call_timeout));
  // A child's own calls carry hop count 1; Ping and GetID carry none.
  if (ttl) call->ctx.AddMetadata("ttl", "1");
  UnaryCall<Req, Rep>* raw = call.get();
  if (!Register(std::move(call))) return;
  start(&raw->ctx, &raw->req, &raw->rep,
        [this, raw, method, done = std::move(done)](grpc::Status s) {
          bool stopping = false;
          std::shared_ptr<CallBase> keep = Unregister(raw, &stopping);
          // Calls cut by the end of the run are not the target's failures.
          if (!(stopping && s.error_code() == grpc::StatusCode::CANCELLED)) {
            env_->recorder->Unary(method, s, absl::Now() - raw->start);
          }
          if (!stopping) done(s, raw->rep);
          keep.reset();
          env_->inflight->Done();
        });
}

void Child::Ping() {
  remote::AgentID req;
  req.set_id(id_);
  Unary<remote::AgentID, remote::PingRep>(
      kPing, std::move(req), false,
      [this](auto* ctx, auto* q, auto* p, auto cb) { agent_->async()->Ping(ctx, q, p, cb); },
      [this](const grpc::Status& s, const remote::PingRep&) {
        if (!s.ok()) {
          Later(env_->options->retry_wait, [this] { Ping(); });
          return;
        }
        connected_.store(true, std::memory_order_release);
        GetID();
      });
}

void Child::GetID() {
  remote::AgentIP req;
  req.set_local("127.0.0.1");
  Unary<remote::AgentIP, remote::AgentID>(
      kGetID, std::move(req), false,
      [this](auto* ctx, auto* q, auto* p, auto cb) { agent_->async()->GetID(ctx, q, p, cb); },
      // The child keeps its own id whatever the answer, so that a task pusher knows the ids.
      [this](const grpc::Status&, const remote::AgentID&) {
        Pull();
        SendStatus();
        if (!env_->options->file.empty()) FileGet();
      });
}

void Child::PushEvent() {
  remote::EventMsgs req;
  remote::EventMsg* m = req.add_msgs();
  m->set_id(id_);
  m->set_topic("fleetsim");
  m->set_data(R"({"from":")" + id_ + R"("})");
  Unary<remote::EventMsgs, remote::PushEventMsgRep>(
      kEventPush, std::move(req), true,
      [this](auto* ctx, auto* q, auto* p, auto cb) { event_->async()->Push(ctx, q, p, cb); },
      [this](const grpc::Status& s, const remote::PushEventMsgRep&) {
        if (s.ok()) env_->recorder->EventAcked(id_);
      });
}

void Child::SendStatus() {
  if (env_->options->events) PushEvent();
  remote::AgentsStatus req;
  req.set_id(id_);
  remote::AgentStatus* st = req.add_agents();
  st->set_id(id_);
  st->set_state("RUNNING");
  st->set_version(version::GetVersion());
  Unary<remote::AgentsStatus, remote::SendStatusRep>(
      kSendStatus, std::move(req), true,
      [this](auto* ctx, auto* q, auto* p, auto cb) { agent_->async()->SendStatus(ctx, q, p, cb); },
      [this](const grpc::Status& s, const remote::SendStatusRep&) {
        if (s.ok()) {
          status_ok_.store(true, std::memory_order_release);
          env_->recorder->StatusAcked(id_);
        }
        Later(env_->options->upload_interval, [this] { SendStatus(); });
      });
}

void Child::Pull() {
  auto r = std::make_shared<PullReactor>(this);
  r->req.set_id(id_);
  PullReactor* raw = r.get();
  if (!Register(std::move(r))) return;
  env_->recorder->PullStarted();
  pulling_.store(true, std::memory_order_release);
  task_->async()->Pull(&raw->ctx, &raw->req, raw);
  raw->Begin();
}

void Child::OnTask(const remote::TaskRequest& task) {
  const absl::Time now = absl::Now();
  env_->recorder->TaskArrived(id_, task.tid(), now);
  Return(task, now);
}

void Child::PullDone(CallBase* call, grpc::Status status) {
  bool stopping = false;
  std::shared_ptr<CallBase> keep = Unregister(call, &stopping);
  if (!stopping) {
    // The stream has no natural end: any end, OK included, is a failure of the stream.
    pulling_.store(false, std::memory_order_release);
    env_->recorder->PullEnded();
    env_->recorder->Failure(kPull, status);
    Later(env_->options->retry_wait, [this] { Pull(); });
  }
  keep.reset();
  env_->inflight->Done();
}

void Child::Return(remote::TaskRequest task, absl::Time arrived) {
  remote::TaskResults req;
  remote::TaskResult* r = req.add_results();
  r->set_tid(task.tid());
  r->set_id(id_);
  r->set_rc(0);
  r->set_out("fleetsim");
  Unary<remote::TaskResults, remote::TaskReturnRep>(
      kReturn, std::move(req), true,
      [this](auto* ctx, auto* q, auto* p, auto cb) { task_->async()->Return(ctx, q, p, cb); },
      [this, task = std::move(task), arrived](const grpc::Status& s, const remote::TaskReturnRep&) {
        if (s.ok()) {
          env_->recorder->ResultReturned(id_, task.tid(), arrived, absl::Now());
          return;
        }
        Later(env_->options->retry_wait, [this, task, arrived] { Return(task, arrived); });
      });
}

void Child::FileGet() {
  if (fetched_.exchange(true)) return;  // once per child, even across re-pulls
  auto r = std::make_shared<FileReactor>(this);
  r->req.set_path(env_->options->file);
  r->ctx.AddMetadata("ttl", "1");
  FileReactor* raw = r.get();
  if (!Register(std::move(r))) return;
  file_->async()->Get(&raw->ctx, &raw->req, raw);
  raw->Begin();
}

void Child::FileDone(CallBase* call, grpc::Status status, int64_t bytes) {
  bool stopping = false;
  std::shared_ptr<CallBase> keep = Unregister(call, &stopping);
  if (status.ok()) {
    env_->recorder->FileDone(bytes, absl::Now() - call->start);
  } else if (!(stopping && status.error_code() == grpc::StatusCode::CANCELLED)) {
    env_->recorder->Failure(kFileGet, status);
  }
  keep.reset();
  env_->inflight->Done();
}

}  // namespace zintra::fleetsim
