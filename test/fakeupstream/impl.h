// Internals of FakeUpstream: the scripted state under one lock and the call reactors that read
// it. Not part of the test API.
#pragma once

#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "grpcpp/server.h"
#include "grpcpp/support/server_callback.h"
#include "pb/remote/agent.grpc.pb.h"
#include "pb/remote/config.grpc.pb.h"
#include "pb/remote/event.grpc.pb.h"
#include "pb/remote/file.grpc.pb.h"
#include "pb/remote/task.grpc.pb.h"
#include "test/fakeupstream/fake_upstream.h"

namespace zintra::fakeupstream {

class PullCall;

// What a stream reactor must do once the lock is released.
enum class Step { kNone, kWrite, kFinish };

// A live server stream, as seen by Shutdown and EndPullStreams.
class Stream {
 public:
  virtual ~Stream() = default;
  // Requires Impl::mu. Asks the stream to end with `status` and returns its next step.
  virtual Step EndAndPumpLocked(grpc::Status status) = 0;
  // Runs a step returned under the lock; call with Impl::mu released.
  virtual void Run(Step step) = 0;
};

// A unary call parked by Hold(). Finished exactly once: by release, cancellation or shutdown,
// whichever takes it out of Impl::held first (under Impl::mu).
class HeldCall final : public grpc::ServerUnaryReactor {
 public:
  // `answer` fills the response and returns the status; it runs with Impl::mu held.
  HeldCall(FakeUpstream::Impl* impl, std::string method, std::function<grpc::Status()> answer)
      : method(std::move(method)), answer(std::move(answer)), impl_(impl) {}
  // Both run on a gRPC callback thread, without locks held.
  void OnCancel() override;
  void OnDone() override { delete this; }

  const std::string method;
  const std::function<grpc::Status()> answer;

 private:
  FakeUpstream::Impl* const impl_;  // not owned; outlives every call
};

class FakeUpstream::Impl {
 public:
  Impl();
  ~Impl();

  // Requires mu. Records the call and returns the injected error it must fail with, if any.
  std::optional<grpc::Status> BeginLocked(grpc::CallbackServerContext* ctx, const char* method,
                                          std::shared_ptr<const google::protobuf::Message> req)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  // A unary call: record, injected error, hold, or `answer` (run with mu held).
  grpc::ServerUnaryReactor* Unary(grpc::CallbackServerContext* ctx, const char* method,
                                  std::shared_ptr<const google::protobuf::Message> req,
                                  std::function<grpc::Status()> answer);

  // Takes `call` out of the held calls; true when the caller must finish it.
  bool TakeHeld(HeldCall* call);
  void Shutdown();

  mutable absl::Mutex mu;

  // Agent.
  std::vector<std::string> ids ABSL_GUARDED_BY(mu);
  std::vector<std::string> servers ABSL_GUARDED_BY(mu);
  bool refuse_ping ABSL_GUARDED_BY(mu) = false;
  grpc::Status refuse_status ABSL_GUARDED_BY(mu);
  // Config.
  remote::ConfigVersion default_version ABSL_GUARDED_BY(mu);
  std::map<std::string, remote::ConfigVersion> versions ABSL_GUARDED_BY(mu);
  std::map<std::string, remote::ConfigIndex> indexes ABSL_GUARDED_BY(mu);
  std::map<std::string, remote::ConfigItem> items ABSL_GUARDED_BY(mu);
  // File.
  std::map<std::string, FileSpec> files ABSL_GUARDED_BY(mu);
  // Task.
  struct PendingTask {
    remote::TaskRequest task;
    std::string pull_id;  // empty: any stream
  };
  std::deque<PendingTask> pending_tasks ABSL_GUARDED_BY(mu);
  std::vector<remote::TaskRequest> delivered ABSL_GUARDED_BY(mu);
  std::list<PullCall*> pulls ABSL_GUARDED_BY(mu);  // open Pull streams, oldest first
  // Failures.
  struct Injection {
    grpc::Status status;
    int times;  // -1: for good
  };
  std::map<std::string, std::deque<Injection>> injections ABSL_GUARDED_BY(mu);
  std::set<std::string> held_methods ABSL_GUARDED_BY(mu);
  std::list<HeldCall*> held ABSL_GUARDED_BY(mu);
  // Every stream between its start and OnDone.
  std::set<Stream*> streams ABSL_GUARDED_BY(mu);
  // Recorded calls.
  std::vector<Call> calls ABSL_GUARDED_BY(mu);
  std::map<std::string, int> counts ABSL_GUARDED_BY(mu);
  std::function<void(const Call&)> observer ABSL_GUARDED_BY(mu);
  std::function<std::string(const remote::AgentIP&)> id_assigner ABSL_GUARDED_BY(mu);

  // Services outlive the server (declared first, destroyed last).
  std::unique_ptr<remote::Agent::CallbackService> agent_service;
  std::unique_ptr<remote::Config::CallbackService> config_service;
  std::unique_ptr<remote::Event::CallbackService> event_service;
  std::unique_ptr<remote::File::CallbackService> file_service;
  std::unique_ptr<remote::Task::CallbackService> task_service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

 private:
  absl::Mutex shutdown_mu_;
  bool shut_down_ ABSL_GUARDED_BY(shutdown_mu_) = false;
};

}  // namespace zintra::fakeupstream
