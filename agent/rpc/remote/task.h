// TaskServer: the proxy's Task service.
//   Pull      a long-lived stream per child connection, fed from the child queue the task
//             manager keeps for the caller's address (AddAgent when the stream opens, DelAgent
//             when it ends). The id the child names in its request is handed to the agent
//             manager as a route (ChildPulling), so a child that comes back after a restart
//             of its proxy is reached before its next status. The stream is a callback reactor
//             woken by the queue: an open stream costs its queue and a few hundred bytes, never a
//             thread.
//   Return,
//   Feedback  handed to the task manager with the call's hop count.
//
// A child's registration lives exactly as long as its stream. StopStreams() ends every open
// stream (with OK, as when the child leaves, once the tasks already in the child's queue have
// been written) and refuses new ones; the server calls it when
// it stops, since pull streams never end by themselves and would otherwise hold a graceful
// stop until its time-out.
//
// Thread-safe. `env` and `tasks` must outlive the service; the service must outlive the gRPC
// server (every stream has ended once the server's shutdown returned).
#pragma once

#include <cstddef>
#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "agent/rpc/remote/common.h"
#include "agent/rpc/remote/deps.h"
#include "pb/remote/task.grpc.pb.h"

namespace zintra::remoterpc {

class PullStream;

class TaskServer final : public ::remote::Task::CallbackService {
 public:
  // `statuses` learns which child pulls on which connection.
  TaskServer(const HandlerEnv& env, ChildTasks& tasks, StatusSink& statuses)
      : env_(env), tasks_(tasks), statuses_(statuses) {}
  ~TaskServer() override;

  grpc::ServerWriteReactor<::remote::TaskRequest>* Pull(grpc::CallbackServerContext* ctx,
                                                        const ::remote::AgentID* req) override;
  grpc::ServerUnaryReactor* Return(grpc::CallbackServerContext* ctx,
                                   const ::remote::TaskResults* req,
                                   ::remote::TaskReturnRep* rep) override;
  grpc::ServerUnaryReactor* Feedback(grpc::CallbackServerContext* ctx, const ::remote::TaskIDs* req,
                                     ::remote::TaskFeedbackRep* rep) override;

  // Ends every open pull stream and refuses new ones ("proxy is stopping", a normal error).
  void StopStreams() ABSL_LOCKS_EXCLUDED(streams_mu_);
  size_t OpenStreams() const ABSL_LOCKS_EXCLUDED(streams_mu_);

 private:
  friend class PullStream;
  void Forget(PullStream* s) ABSL_LOCKS_EXCLUDED(streams_mu_);

  const HandlerEnv& env_;
  ChildTasks& tasks_;
  StatusSink& statuses_;

  mutable absl::Mutex streams_mu_;  // pullLock
  bool stopping_ ABSL_GUARDED_BY(streams_mu_) = false;
  absl::flat_hash_map<PullStream*, std::weak_ptr<PullStream>> streams_ ABSL_GUARDED_BY(streams_mu_);
};

}  // namespace zintra::remoterpc
