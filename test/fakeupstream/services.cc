// The five upstream services of FakeUpstream and the reactors they create.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "grpcpp/security/auth_context.h"
#include "test/fakeupstream/impl.h"
#include "test/fakeupstream/streams.h"

namespace zintra::fakeupstream {
namespace {

using Impl = FakeUpstream::Impl;

// gRPC owns the request and frees it with the call, while the record in Impl::calls lives on, so
// the record needs its own copy.
template <class T>
std::shared_ptr<const google::protobuf::Message> Copy(const T* msg) {
  return std::make_shared<const T>(*msg);
}

class AgentService final : public remote::Agent::CallbackService {
 public:
  explicit AgentService(Impl* impl) : impl_(impl) {}

  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* ctx, const remote::AgentID* req,
                                 remote::PingRep*) override {
    return impl_->Unary(ctx, kPing, Copy(req), [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
      return impl_->refuse_ping ? impl_->refuse_status : grpc::Status::OK;
    });
  }

  grpc::ServerUnaryReactor* GetID(grpc::CallbackServerContext* ctx, const remote::AgentIP* req,
                                  remote::AgentID* rep) override {
    return impl_->Unary(ctx, kGetID, Copy(req), [this, req, rep]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
      if (impl_->id_assigner) {
        rep->set_id(impl_->id_assigner(*req));
      } else if (!impl_->ids.empty()) {
        rep->set_id(impl_->ids.front());
        if (impl_->ids.size() > 1) impl_->ids.erase(impl_->ids.begin());
      }
      return grpc::Status::OK;
    });
  }

  grpc::ServerUnaryReactor* GetServer(grpc::CallbackServerContext* ctx, const remote::AgentID* req,
                                      remote::ServerAddr* rep) override {
    return impl_->Unary(ctx, kGetServer, Copy(req), [this, rep]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
      for (const std::string& s : impl_->servers) rep->add_server(s);
      return grpc::Status::OK;
    });
  }

  grpc::ServerUnaryReactor* SendStatus(grpc::CallbackServerContext* ctx,
                                       const remote::AgentsStatus* req,
                                       remote::SendStatusRep*) override {
    return impl_->Unary(ctx, kSendStatus, Copy(req), [] { return grpc::Status::OK; });
  }

 private:
  Impl* const impl_;
};

class ConfigService final : public remote::Config::CallbackService {
 public:
  explicit ConfigService(Impl* impl) : impl_(impl) {}

  grpc::ServerUnaryReactor* GetVersion(grpc::CallbackServerContext* ctx, const remote::AgentID* req,
                                       remote::ConfigVersion* rep) override {
    return impl_->Unary(ctx, kGetVersion, Copy(req),
                        [this, req, rep]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
                          // A version set for this agent id wins over the default one.
                          auto it = impl_->versions.find(req->id());
                          *rep = it != impl_->versions.end() ? it->second : impl_->default_version;
                          return grpc::Status::OK;
                        });
  }

  grpc::ServerUnaryReactor* GetIndex(grpc::CallbackServerContext* ctx,
                                     const remote::ConfigVersion* req,
                                     remote::ConfigIndex* rep) override {
    return impl_->Unary(
        ctx, kGetIndex, Copy(req), [this, req, rep]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
          auto it = impl_->indexes.find(req->md5());
          if (it == impl_->indexes.end()) {
            return grpc::Status(grpc::StatusCode::NOT_FOUND, "config version not found");
          }
          *rep = it->second;
          return grpc::Status::OK;
        });
  }

  grpc::ServerUnaryReactor* GetConfig(grpc::CallbackServerContext* ctx,
                                      const remote::ConfigRequest* req,
                                      remote::ConfigResponse* rep) override {
    return impl_->Unary(ctx, kGetConfig, Copy(req),
                        [this, req, rep]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
                          // Items come back in request order. Unknown md5s are left out without an
                          // error, so the reply can be shorter than the request.
                          for (const std::string& md5 : req->md5s()) {
                            auto it = impl_->items.find(md5);
                            if (it != impl_->items.end()) *rep->add_config() = it->second;
                          }
                          return grpc::Status::OK;
                        });
  }

 private:
  Impl* const impl_;
};

class EventService final : public remote::Event::CallbackService {
 public:
  explicit EventService(Impl* impl) : impl_(impl) {}

  grpc::ServerUnaryReactor* Push(grpc::CallbackServerContext* ctx, const remote::EventMsgs* req,
                                 remote::PushEventMsgRep*) override {
    return impl_->Unary(ctx, kEventPush, Copy(req), [] { return grpc::Status::OK; });
  }

 private:
  Impl* const impl_;
};

class FileService final : public remote::File::CallbackService {
 public:
  explicit FileService(Impl* impl) : impl_(impl) {}

  grpc::ServerWriteReactor<remote::FileContent>* Get(grpc::CallbackServerContext* ctx,
                                                     const remote::FilePath* req) override {
    // The lock is taken twice because the FileCall constructor locks mu itself and absl::Mutex is
    // not reentrant.
    std::optional<grpc::Status> fail;
    FileSpec spec;
    {
      absl::MutexLock l(&impl_->mu);
      fail = impl_->BeginLocked(ctx, kFileGet, Copy(req));
      auto it = impl_->files.find(req->path());
      if (!fail.has_value() && it == impl_->files.end()) {
        fail = grpc::Status(grpc::StatusCode::NOT_FOUND, "file not found");
      }
      // The stream works on its own copy, so changing the file table later does not affect a
      // transfer in progress.
      if (!fail.has_value()) spec = it->second;
    }
    auto* call = new FileCall(impl_, std::move(spec));
    Step step;
    {
      absl::MutexLock l(&impl_->mu);
      // The constructor has already registered the call, so Shutdown may have ended it in between.
      // The first end status then stands, and a Finish already decided on makes this step kNone.
      step = fail.has_value() ? call->EndAndPumpLocked(*fail) : call->PumpLocked();
    }
    call->Run(step);
    return call;
  }

 private:
  Impl* const impl_;
};

class TaskService final : public remote::Task::CallbackService {
 public:
  explicit TaskService(Impl* impl) : impl_(impl) {}

  grpc::ServerWriteReactor<remote::TaskRequest>* Pull(grpc::CallbackServerContext* ctx,
                                                      const remote::AgentID* req) override {
    std::optional<grpc::Status> fail;
    {
      absl::MutexLock l(&impl_->mu);
      fail = impl_->BeginLocked(ctx, kTaskPull, Copy(req));
    }
    // A failing call passes an empty id so that it does not pick up tasks addressed to its agent.
    // Unaddressed tasks it does pick up go back to pending_tasks when EndAndPumpLocked ends it.
    auto* call = new PullCall(impl_, fail.has_value() ? "" : req->id());
    Step step;
    {
      absl::MutexLock l(&impl_->mu);
      step = fail.has_value() ? call->EndAndPumpLocked(*fail) : call->PumpLocked();
    }
    call->Run(step);
    return call;
  }

  grpc::ServerUnaryReactor* Return(grpc::CallbackServerContext* ctx, const remote::TaskResults* req,
                                   remote::TaskReturnRep*) override {
    return impl_->Unary(ctx, kTaskReturn, Copy(req), [] { return grpc::Status::OK; });
  }

  grpc::ServerUnaryReactor* Feedback(grpc::CallbackServerContext* ctx, const remote::TaskIDs* req,
                                     remote::TaskFeedbackRep*) override {
    return impl_->Unary(ctx, kTaskFeedback, Copy(req), [] { return grpc::Status::OK; });
  }

 private:
  Impl* const impl_;
};

}  // namespace

// --- HeldCall ---

void HeldCall::OnCancel() {
  // Release and Shutdown may be after the same call. Whoever removes it from held finishes it; a
  // second Finish on one reactor is not allowed.
  if (impl_->TakeHeld(this)) Finish(grpc::Status::CANCELLED);
}

// --- PullCall ---

PullCall::PullCall(FakeUpstream::Impl* impl, std::string id)
    : StreamCall(impl), id_(std::move(id)) {
  absl::MutexLock l(&impl_->mu);
  // With t0 for any stream and tb for agent-b pending, a stream for agent-a takes t0 and leaves
  // tb. Taken tasks keep their order.
  for (auto it = impl_->pending_tasks.begin(); it != impl_->pending_tasks.end();) {
    if (it->pull_id.empty() || it->pull_id == id_) {
      queue_.push_back(std::move(*it));
      it = impl_->pending_tasks.erase(it);
    } else {
      ++it;
    }
  }
  // Done under the same lock as the scan, so no task can be added to pending_tasks between the two
  // and be missed.
  impl_->pulls.push_back(this);
}

bool PullCall::NextLocked(remote::TaskRequest* msg) {
  // Returning false without EndLocked leaves the stream open and idle until something pumps it
  // again.
  if (queue_.empty()) return false;
  *msg = std::move(queue_.front().task);
  // The message itself carries no routing, so the id is kept aside for WrittenLocked to requeue
  // the task if the write fails.
  in_flight_pull_id_ = std::move(queue_.front().pull_id);
  queue_.pop_front();
  return true;
}

void PullCall::WrittenLocked(bool ok, const remote::TaskRequest& msg) {
  if (ok) {
    impl_->delivered.push_back(msg);
  } else {
    // The client is gone: the task waits for the next stream.
    impl_->pending_tasks.push_front({msg, in_flight_pull_id_});
  }
}

// Leaving pulls comes with handing back the unsent tasks. Going from the back with push_front
// keeps their order: queue {a, b} before pending {c} becomes {a, b, c}.
void PullCall::EndedLocked() {
  impl_->pulls.remove(this);
  while (!queue_.empty()) {
    impl_->pending_tasks.push_front(std::move(queue_.back()));
    queue_.pop_back();
  }
}

// --- FileCall ---

FileCall::~FileCall() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileCall::NextLocked(remote::FileContent* msg) {
  if (spec_.fail_after >= 0 && sent_ >= spec_.fail_after) {
    if (!spec_.stall) EndLocked(spec_.fail_status);
    return false;
  }
  if (!spec_.content_path.empty()) {
    if (fd_ < 0) fd_ = ::open(spec_.content_path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string* chunk = msg->mutable_chunk();
    chunk->resize(std::max<size_t>(spec_.chunk_size, 1));
    const ssize_t n = fd_ < 0 ? -1 : ::pread(fd_, chunk->data(), chunk->size(), offset_);
    if (n <= 0) {
      EndLocked(n == 0 ? grpc::Status::OK
                       : grpc::Status(grpc::StatusCode::INTERNAL, "read content_path fail"));
      return false;
    }
    chunk->resize(static_cast<size_t>(n));
    offset_ += static_cast<size_t>(n);
    ++sent_;
    return true;
  }
  if (offset_ >= spec_.content.size()) {
    EndLocked(grpc::Status::OK);
    return false;
  }
  const size_t n = std::min(std::max<size_t>(spec_.chunk_size, 1), spec_.content.size() - offset_);
  msg->set_chunk(spec_.content.substr(offset_, n));
  offset_ += n;
  ++sent_;
  return true;
}

// --- Impl ---

Impl::Impl()
    : agent_service(std::make_unique<AgentService>(this)),
      config_service(std::make_unique<ConfigService>(this)),
      event_service(std::make_unique<EventService>(this)),
      file_service(std::make_unique<FileService>(this)),
      task_service(std::make_unique<TaskService>(this)) {}

// The server must stop before the members go, since its callbacks use them. After an explicit
// Shutdown this does nothing.
Impl::~Impl() { Shutdown(); }

std::optional<grpc::Status> Impl::BeginLocked(
    grpc::CallbackServerContext* ctx, const char* method,
    std::shared_ptr<const google::protobuf::Message> req) {
  Call call;
  call.method = method;
  call.peer = ctx->peer();
  const auto range = ctx->client_metadata().equal_range("ttl");
  for (auto it = range.first; it != range.second; ++it) {
    call.ttl.emplace_back(it->second.data(), it->second.size());
  }
  if (auto auth = ctx->auth_context(); auth != nullptr) {
    for (const grpc::string_ref& name : auth->GetPeerIdentity()) {
      call.peer_identity.emplace_back(name.data(), name.size());
    }
  }
  call.request = std::move(req);
  if (observer) observer(call);
  calls.push_back(std::move(call));
  ++counts[method];

  auto it = injections.find(method);
  if (it == injections.end() || it->second.empty()) return std::nullopt;
  Injection& inj = it->second.front();
  grpc::Status status = inj.status;
  if (inj.times > 0 && --inj.times == 0) it->second.pop_front();
  return status;
}

grpc::ServerUnaryReactor* Impl::Unary(grpc::CallbackServerContext* ctx, const char* method,
                                      std::shared_ptr<const google::protobuf::Message> req,
                                      std::function<grpc::Status()> answer) {
  grpc::Status status;
  {
    absl::MutexLock l(&mu);
    std::optional<grpc::Status> fail = BeginLocked(ctx, method, std::move(req));
    // An injected error takes precedence over a hold, and a held call does not run its answer yet.
    if (fail.has_value()) {
      status = *fail;
    } else if (held_methods.count(method) != 0) {
      auto* call = new HeldCall(this, method, std::move(answer));
      held.push_back(call);
      return call;
    } else {
      status = answer();
    }
  }
  // The default reactor belongs to the context, so nothing here deletes it. Finish is called with
  // mu released.
  grpc::ServerUnaryReactor* r = ctx->DefaultReactor();
  r->Finish(status);
  return r;
}

bool Impl::TakeHeld(HeldCall* call) {
  absl::MutexLock l(&mu);
  for (auto it = held.begin(); it != held.end(); ++it) {
    if (*it == call) {
      held.erase(it);
      return true;
    }
  }
  return false;
}

void Impl::Shutdown() {
  {
    absl::MutexLock l(&shutdown_mu_);
    if (shut_down_) return;
    shut_down_ = true;
  }
  const grpc::Status unavailable(grpc::StatusCode::UNAVAILABLE, "fake upstream shutting down");
  std::vector<std::pair<Stream*, Step>> steps;
  std::list<HeldCall*> calls_held;
  {
    absl::MutexLock l(&mu);
    // Only a stream with an operation to start is sure to live until it is started; one with
    // a write in flight may finish and be deleted as soon as the lock is released.
    for (Stream* s : streams) {
      const Step step = s->EndAndPumpLocked(unavailable);
      if (step != Step::kNone) steps.emplace_back(s, step);
    }
    calls_held.swap(held);
  }
  for (auto& [s, step] : steps) s->Run(step);
  for (HeldCall* c : calls_held) c->Finish(unavailable);
  if (server != nullptr) {
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
}

}  // namespace zintra::fakeupstream
