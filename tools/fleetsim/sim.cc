/*
 * Runs a fleet of simulated agents in this process and reports counts and latencies. RunFleet()
 * checks the options; Fleet::Run() then starts the children on several threads, uploads statuses
 * at each tick, and finally cancels the streams and waits. Starting a child makes blocking Ping
 * and GetID calls and opens a PullReader, which answers each task it reads with an asynchronous
 * Return. The in_flight_ count ties this together: an asynchronous call or open stream holds one
 * count, and the fleet may be destroyed only once it is back at zero.
 */
#include "tools/fleetsim/sim.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "grpc/grpc.h"
#include "grpcpp/client_context.h"
#include "grpcpp/create_channel.h"
#include "lib/grpcutils/addr.h"
#include "pb/remote/agent.grpc.pb.h"
#include "pb/remote/task.grpc.pb.h"

namespace zintra::fleetsim {
namespace {

// Also bounds the wait at the end of a run, as no unary call outlives it by much. Pull streams get
// no deadline, so Run() has to cancel them.
constexpr absl::Duration kCallDeadline = absl::Seconds(5);
// Up to 1,048,576 latencies are kept; later ones are dropped, so beyond that the percentiles and
// maximum describe the earlier calls.
constexpr size_t kMaxSamples = 1 << 20;

bool IsLoopback(const std::string& target) {
  absl::StatusOr<std::pair<std::string, std::string>> hp = grpcutils::SplitIPPort(target);
  if (!hp.ok()) return false;
  int port = 0;
  if (!absl::SimpleAtoi(hp->second, &port) || port <= 0 || port > 65535) return false;
  const std::string& host = hp->first;
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// The deadline is a point in time, not a span, so it is set right before the call it belongs to.
void SetDeadline(grpc::ClientContext* cc) {
  cc->set_deadline(std::chrono::system_clock::now() + absl::ToChronoMilliseconds(kCallDeadline));
}

class Fleet;

// One simulated child agent. Its stubs are set by a start thread before the pull opens and
// are read-only afterwards.
struct Child {
  std::string id;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<::remote::Agent::Stub> agent;
  std::unique_ptr<::remote::Task::Stub> task;
};

// A child's Task.Pull stream; owned by the fleet until the run ends.
class PullReader final : public grpc::ClientReadReactor<::remote::TaskRequest> {
 public:
  PullReader(Fleet* fleet, Child* child) : fleet_(fleet), child_(child) {}
  void Start();
  // Only asks for the end: the stream's count is given back in OnDone, which still follows.
  void Cancel() { cc_.TryCancel(); }
  void OnReadDone(bool ok) override;
  void OnDone(const grpc::Status&) override;

 private:
  Fleet* const fleet_;  // not owned; outlives every stream
  Child* const child_;  // not owned; outlives every stream
  // gRPC uses the context, request and message until OnDone, so they live in the reader and not on
  // a stack.
  grpc::ClientContext cc_;
  ::remote::AgentID req_;
  ::remote::TaskRequest msg_;
};

class Fleet {
 public:
  explicit Fleet(const SimOptions& o) : o_(o) {}

  absl::StatusOr<SimReport> Run(const zintrasync::ContextPtr& ctx);

  // Async unary calls: counted in flight until their callback has run.
  void SendStatus(Child* c);
  void SendReturn(Child* c, const ::remote::TaskRequest& t);
  void PullDone(PullReader* r) ABSL_LOCKS_EXCLUDED(mu_);

  // Public for PullReader. Each message adds one and starts one Return, so after the final wait it
  // equals return_ok plus return_fail.
  std::atomic<int64_t> tasks{0};

 private:
  void StartChild(Child* c);
  void Begin() ABSL_LOCKS_EXCLUDED(mu_);
  void End(absl::Duration latency) ABSL_LOCKS_EXCLUDED(mu_);
  void Record(absl::Duration latency) ABSL_LOCKS_EXCLUDED(mu_);

  // A reference, not a copy: the caller's options must outlive the fleet.
  const SimOptions& o_;
  std::vector<std::unique_ptr<Child>> children_;
  std::atomic<int64_t> ping_ok_{0}, ping_fail_{0}, getid_ok_{0}, getid_fail_{0};
  std::atomic<int64_t> pull_open_{0}, pull_ended_{0};
  std::atomic<int64_t> status_ok_{0}, status_fail_{0}, return_ok_{0}, return_fail_{0};

  absl::Mutex mu_;
  int64_t in_flight_ ABSL_GUARDED_BY(mu_) = 0;  // async calls and open streams
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  // Kept until the run ends (a reader whose stream is over is merely idle), so that the stop
  // can cancel every one of them without holding mu_: a cancellation may run OnDone inline.
  std::vector<std::unique_ptr<PullReader>> pulls_ ABSL_GUARDED_BY(mu_);
  std::vector<double> samples_ms_ ABSL_GUARDED_BY(mu_);
};

void PullReader::Start() {
  req_.set_id(child_->id);
  child_->task->async()->Pull(&cc_, &req_, this);
  // Queued before StartCall(), which is what sets the stream going.
  StartRead(&msg_);
  StartCall();
}

void PullReader::OnReadDone(bool ok) {
  if (!ok) return;  // OnDone follows
  fleet_->tasks.fetch_add(1);
  // Must precede StartRead(), which lets gRPC overwrite msg_; the tid has been copied when this
  // returns. The stream still holds its own count here, so in_flight_ cannot reach zero between a
  // task and its Return.
  fleet_->SendReturn(child_, msg_);
  StartRead(&msg_);
}

void PullReader::OnDone(const grpc::Status&) { fleet_->PullDone(this); }

// Comes before the call is started, because the callback may run on another thread before the
// starting function has returned.
void Fleet::Begin() {
  absl::MutexLock lock(&mu_);
  ++in_flight_;
}

void Fleet::End(absl::Duration latency) {
  // The sample goes in before the count drops, since Run() collects the samples once it sees zero.
  // Record() takes mu_ itself, so it cannot move under the lock below.
  Record(latency);
  absl::MutexLock lock(&mu_);
  --in_flight_;
}

void Fleet::Record(absl::Duration latency) {
  absl::MutexLock lock(&mu_);
  if (samples_ms_.size() < kMaxSamples) samples_ms_.push_back(absl::ToDoubleMilliseconds(latency));
}

// The reader stays in pulls_, which keeps the pointers Run() copies for cancelling valid. An ended
// stream is not reopened.
void Fleet::PullDone(PullReader* r) {
  (void)r;
  pull_ended_.fetch_add(1);
  absl::MutexLock lock(&mu_);
  --in_flight_;
}

void Fleet::SendStatus(Child* c) {
  struct Call {
    grpc::ClientContext cc;
    ::remote::AgentsStatus req;
    ::remote::SendStatusRep rep;
    absl::Time start = absl::Now();
  };
  // Context, request and reply must stay in place until the callback has run, so the callback owns
  // this object and deletes it.
  auto* call = new Call;
  SetDeadline(&call->cc);
  call->cc.AddMetadata("ttl", "1");
  call->req.set_id(c->id);
  ::remote::AgentStatus* s = call->req.add_agents();
  s->set_id(c->id);
  s->set_state("RUNNING");
  s->set_version("1.0.3");
  Begin();
  c->agent->async()->SendStatus(&call->cc, &call->req, &call->rep,
                                [this, call](grpc::Status st) {
                                  (st.ok() ? status_ok_ : status_fail_).fetch_add(1);
                                  // Computed before the delete, as start lives in the call. End()
                                  // comes last: once it drops the count, Run() may return and the
                                  // fleet may be gone.
                                  const absl::Duration d = absl::Now() - call->start;
                                  delete call;
                                  End(d);
                                });
}

// Answers at once with rc 0, without running anything. A failed Return is counted and not retried.
void Fleet::SendReturn(Child* c, const ::remote::TaskRequest& t) {
  struct Call {
    grpc::ClientContext cc;
    ::remote::TaskResults req;
    ::remote::TaskReturnRep rep;
    absl::Time start = absl::Now();
  };
  auto* call = new Call;
  SetDeadline(&call->cc);
  call->cc.AddMetadata("ttl", "1");
  ::remote::TaskResult* r = call->req.add_results();
  r->set_tid(t.tid());
  r->set_id(c->id);
  r->set_rc(0);
  r->set_out("done by fleetsim");
  Begin();
  c->task->async()->Return(&call->cc, &call->req, &call->rep, [this, call](grpc::Status st) {
    (st.ok() ? return_ok_ : return_fail_).fetch_add(1);
    const absl::Duration d = absl::Now() - call->start;
    delete call;
    End(d);
  });
}

// Blocks its start thread for up to two call deadlines, about 10 s, so the number of start threads
// limits how many children connect at the same time.
void Fleet::StartChild(Child* c) {
  grpc::ChannelArguments args = o_.args;
  // Otherwise gRPC could let channels with equal target, credentials and arguments share one
  // connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
  c->channel = grpc::CreateCustomChannel(o_.target, o_.creds, args);
  c->agent = ::remote::Agent::NewStub(c->channel);
  c->task = ::remote::Task::NewStub(c->channel);

  ::remote::AgentID id;
  id.set_id(c->id);
  ::remote::PingRep ping;
  grpc::ClientContext pc;
  SetDeadline(&pc);
  absl::Time start = absl::Now();
  grpc::Status s = c->agent->Ping(&pc, id, &ping);
  // Failed calls are sampled too; a timeout shows up as about 5000 ms.
  Record(absl::Now() - start);
  (s.ok() ? ping_ok_ : ping_fail_).fetch_add(1);
  if (!s.ok()) return;  // a refused Ping makes an agent drop the address

  ::remote::AgentIP ip;
  ip.set_local("127.0.0.1");
  ::remote::AgentID got;
  grpc::ClientContext gc;
  SetDeadline(&gc);
  start = absl::Now();
  // A failure here is only counted: the stream is opened all the same.
  s = c->agent->GetID(&gc, ip, &got);
  Record(absl::Now() - start);
  (s.ok() ? getid_ok_ : getid_fail_).fetch_add(1);

  auto owned = std::make_unique<PullReader>(this, c);
  PullReader* pull = owned.get();
  {
    absl::MutexLock lock(&mu_);
    if (stopping_) return;
    // Registered and counted before Start(), because OnDone may follow immediately and gives back
    // a count that must already be there.
    pulls_.push_back(std::move(owned));
    ++in_flight_;
  }
  pull_open_.fetch_add(1);
  pull->Start();
}

absl::StatusOr<SimReport> Fleet::Run(const zintrasync::ContextPtr& ctx) {
  const absl::Time begin = absl::Now();
  // Measured from before the ramp, so slow handshakes use up part of the duration.
  const absl::Time deadline = begin + o_.duration;
  for (int i = 0; i < o_.agents; ++i) {
    children_.push_back(std::make_unique<Child>());
    children_.back()->id = absl::StrCat(o_.id_prefix, i);
  }
  std::vector<std::thread> starters;
  // std::clamp requires agents to be at least 1, which Validate() has ensured. 16 threads for 3
  // agents become 3.
  const int threads = std::clamp(o_.start_threads, 1, o_.agents);
  std::atomic<int> next{0};
  for (int t = 0; t < threads; ++t) {
    starters.emplace_back([&] {
      for (int i = next.fetch_add(1); i < o_.agents; i = next.fetch_add(1)) {
        // Runs through the remaining indices without starting them; those children keep null
        // stubs.
        if (ctx->IsDone() || absl::Now() >= deadline) continue;
        StartChild(children_[i].get());
      }
    });
  }
  // After the join nothing writes the stubs any more, so the loop below reads them without a lock.
  for (std::thread& t : starters) t.join();

  // Status uploads every interval from now on, as an agent's upload worker does.
  for (absl::Time tick = absl::Now();;) {
    // Fixed steps keep the time spent sending from shifting later ticks. With a 2 s ramp, a 3 s
    // interval and a 10 s duration, uploads go out at 5 and 8 s; the tick at 11 s is cut to the
    // deadline, which ends the loop.
    tick += o_.upload_interval;
    const absl::Time wake = std::min(tick, deadline);
    if (zintrasync::WaitAny(std::max(wake - absl::Now(), absl::ZeroDuration()),
                            {&ctx->Done()}) == 0 ||
        absl::Now() >= deadline) {
      break;
    }
    for (auto& c : children_) {
      // Null for a child the ramp skipped. One whose Ping failed has its stubs and still uploads.
      if (c->agent) SendStatus(c.get());
    }
  }

  // Stop: end the streams, then wait for every call (each has a deadline) and stream.
  std::vector<PullReader*> open;
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
    for (auto& p : pulls_) open.push_back(p.get());
  }
  for (PullReader* p : open) p->Cancel();
  {
    absl::MutexLock lock(&mu_);
    // Abseil rechecks the condition when mu_ is released, so End() and PullDone() need no signal.
    mu_.Await(absl::Condition(
        +[](int64_t* n) { return *n <= 0; }, &in_flight_));
  }

  SimReport r;
  r.agents = o_.agents;
  r.ping_ok = ping_ok_.load();
  r.ping_fail = ping_fail_.load();
  r.getid_ok = getid_ok_.load();
  r.getid_fail = getid_fail_.load();
  r.pull_open = pull_open_.load();
  r.pull_ended = pull_ended_.load();
  r.status_ok = status_ok_.load();
  r.status_fail = status_fail_.load();
  r.tasks = tasks.load();
  r.return_ok = return_ok_.load();
  r.return_fail = return_fail_.load();
  // Taken after the wait, so it includes the draining and can exceed the duration.
  r.elapsed = absl::Now() - begin;
  std::vector<double> samples;
  {
    absl::MutexLock lock(&mu_);
    samples.swap(samples_ms_);
  }
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    // Picks an existing sample without interpolating: with 10 samples, 0.50 gives index 5 (the
    // sixth smallest) and 0.99 gives 9.9, cut to 9, the largest.
    const auto at = [&](double q) {
      return samples[std::min(samples.size() - 1,
                              static_cast<size_t>(q * static_cast<double>(samples.size())))];
    };
    r.unary_p50_ms = at(0.50);
    r.unary_p99_ms = at(0.99);
    r.unary_max_ms = samples.back();
  }
  return r;
}

}  // namespace

nlohmann::json SimReport::ToJson() const {
  return nlohmann::json{
      {"agents", agents},         {"ping_ok", ping_ok},         {"ping_fail", ping_fail},
      {"getid_ok", getid_ok},     {"getid_fail", getid_fail},   {"pull_open", pull_open},
      {"pull_ended", pull_ended}, {"status_ok", status_ok},     {"status_fail", status_fail},
      {"tasks", tasks},           {"return_ok", return_ok},     {"return_fail", return_fail},
      {"unary_p50_ms", unary_p50_ms}, {"unary_p99_ms", unary_p99_ms},
      {"unary_max_ms", unary_max_ms}, {"elapsed_s", absl::ToDoubleSeconds(elapsed)}};
}

// Run() relies on these checks: an upload interval of 0, for one, would keep its tick from ever
// advancing.
absl::Status Validate(const SimOptions& o) {
  if (!IsLoopback(o.target)) {
    return absl::InvalidArgumentError(
        absl::StrCat("target ", o.target, " is not a loopback address and port"));
  }
  if (o.agents < 1 || o.agents > kMaxAgents) {
    return absl::InvalidArgumentError(absl::StrCat("agents must be in 1..", kMaxAgents));
  }
  if (o.duration <= absl::ZeroDuration() || o.duration > kMaxDuration) {
    return absl::InvalidArgumentError("duration must be above 0 and at most one hour");
  }
  if (o.upload_interval <= absl::ZeroDuration()) {
    return absl::InvalidArgumentError("upload interval must be above 0");
  }
  if (!o.creds) return absl::InvalidArgumentError("client credentials needed");
  return absl::OkStatus();
}

// Blocks until the fleet has drained, which keeps `o` alive for as long as the fleet refers to it.
absl::StatusOr<SimReport> RunFleet(const SimOptions& o, const zintrasync::ContextPtr& ctx) {
  if (absl::Status s = Validate(o); !s.ok()) return s;
  Fleet fleet(o);
  return fleet.Run(ctx);
}

}  // namespace zintra::fleetsim
