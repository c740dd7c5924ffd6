// Child: one simulated child agent. It owns a channel of its own (its own TCP connection and
// TLS session) and plays an agent's traffic towards its upstream: Ping, then GetID, then one
// Task.Pull stream, a status at once and every upload interval, Task.Return for every task that
// arrives and, when asked, one File.Get. Failed Pings, ended Pull streams and failed returns
// are tried again after the retry wait. Every call is asynchronous (gRPC callback API) and every
// wait goes through the shared Scheduler, so a child costs no thread.
//
// Thread-safe. Prepare() runs before any other method; Start() runs on a scheduler thread; the
// call completions run on gRPC's callback threads. Stop() may be called from any thread: it
// refuses new calls and cancels the live ones. The Child must outlive its calls: destroy it only
// once InFlight::WaitZero() has returned after Stop(). The ChildEnv must outlive the Child.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/support/channel_arguments.h"
#include "pb/remote/agent.grpc.pb.h"
#include "pb/remote/event.grpc.pb.h"
#include "pb/remote/file.grpc.pb.h"
#include "pb/remote/task.grpc.pb.h"
#include "tools/fleetsim/options.h"
#include "tools/fleetsim/scheduler.h"
#include "tools/fleetsim/stats.h"

namespace zintra::fleetsim {

// Counts the calls of all children that have not finished yet.
// Thread-safe.
class InFlight {
 public:
  void Add();
  void Done();
  void WaitZero();

 private:
  absl::Mutex mu_;  // inflightLock
  int64_t n_ ABSL_GUARDED_BY(mu_) = 0;
};

// What all children of one fleet share.
struct ChildEnv {
  const Options* options;  // not owned
  Recorder* recorder;      // not owned
  Scheduler* scheduler;    // not owned
  InFlight* inflight;      // not owned
  std::shared_ptr<grpc::ChannelCredentials> creds;
  grpc::ChannelArguments args;  // server name, one subchannel pool per channel
};

// A call in flight: its context stays valid while anyone holds it, so Stop() can cancel it
// without racing its completion.
struct CallBase {
  virtual ~CallBase() = default;
  grpc::ClientContext ctx;
  absl::Time start;
};

class Child {
 public:
  Child(const ChildEnv* env, int index);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Creates the channel (no connection yet). Costly with TLS (gRPC builds a TLS context per
  // channel), so the fleet prepares its children in parallel before the clock starts.
  void Prepare();
  // Begins with Ping; needs Prepare() first.
  void Start();
  void Stop();

  const std::string& id() const { return id_; }
  bool connected() const { return connected_.load(std::memory_order_acquire); }
  // Connected, pulling, and a status delivered.
  bool ready() const {
    return connected() && pulling_.load(std::memory_order_acquire) &&
           status_ok_.load(std::memory_order_acquire);
  }

  // Completions of the stream reactors; they run on gRPC callback threads.
  void OnTask(const remote::TaskRequest& task);
  void PullDone(CallBase* call, grpc::Status status);
  void FileDone(CallBase* call, grpc::Status status, int64_t bytes);

 private:
  template <class Req, class Rep, class StartFn, class DoneFn>
  void Unary(const char* method, Req req, bool ttl, StartFn start, DoneFn done);

  void Ping();
  void GetID();
  void SendStatus();
  void PushEvent();
  void Pull();
  void Return(remote::TaskRequest task, absl::Time arrived);
  void FileGet();
  // Runs `fn` on the scheduler after the retry wait.
  template <class Fn>
  void Later(absl::Duration wait, Fn fn);

  // Adds a call to the live set; false (and nothing added) once stopping.
  bool Register(std::shared_ptr<CallBase> call);
  // Takes a finished call out of the live set and returns it, so that it lives until the
  // caller is done with it; `stopping` says whether Stop() has been called.
  std::shared_ptr<CallBase> Unregister(CallBase* call, bool* stopping);

  const ChildEnv* const env_;  // not owned
  const std::string id_;
  std::shared_ptr<grpc::Channel> channel_;  // set by Prepare()
  std::unique_ptr<remote::Agent::Stub> agent_;
  std::unique_ptr<remote::Task::Stub> task_;
  std::unique_ptr<remote::File::Stub> file_;
  std::unique_ptr<remote::Event::Stub> event_;

  std::atomic<bool> connected_{false};
  std::atomic<bool> pulling_{false};
  std::atomic<bool> status_ok_{false};
  std::atomic<bool> fetched_{false};

  absl::Mutex mu_;  // liveLock; never held while calling into gRPC
  std::vector<std::shared_ptr<CallBase>> live_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace zintra::fleetsim
