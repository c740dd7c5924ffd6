// TaskServer: the controller.LocalTask service: runs a task module for a local tool.
//
// Run answers "need module argument" (UNKNOWN) without a module, the runner's error as a normal
// error (FAILED_PRECONDITION, e.g. "module %s not found") for an unregistered one, and the
// module's rc, out and err otherwise (a module's own failure is a successful call). The module
// runs under a context of the call: the caller's deadline, and cancellation when the caller
// goes away or the server cuts the call, so a shell command is killed then.
//
// A module may run for long, so each call runs on a worker thread of its own that the service
// owns (a callback reactor, so no gRPC thread waits); the gRPC thread returns at once.
//
// Thread-safe. `runner` must outlive the service; the service must outlive the gRPC server,
// and its destructor joins the workers still running.
#pragma once

#include <list>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "agent/manager/task/module/runner.h"
#include "grpcpp/server_context.h"
#include "grpcpp/support/server_callback.h"
#include "lib/zintrasync/event.h"
#include "pb/controller/local_task.grpc.pb.h"

namespace zintra::controller {

class TaskServer : public ::controller::LocalTask::CallbackService {
 public:
  explicit TaskServer(module::ModuleRunner& runner) : runner_(runner) {}
  TaskServer(const TaskServer&) = delete;
  TaskServer& operator=(const TaskServer&) = delete;
  ~TaskServer() override;

  grpc::ServerUnaryReactor* Run(grpc::CallbackServerContext* ctx,
                                const ::controller::LocalTaskRequest* req,
                                ::controller::LocalTaskResult* rep) override;

 private:
  class RunReactor;
  struct Worker {
    std::thread thread;
    zintrasync::Event done;
  };
  void ReapLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(worker_lock_);

  module::ModuleRunner& runner_;  // not owned
  absl::Mutex worker_lock_;       // workerLock: guards workers_
  std::list<Worker> workers_ ABSL_GUARDED_BY(worker_lock_);
};

}  // namespace zintra::controller
