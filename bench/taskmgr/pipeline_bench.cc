// Task pipeline throughput: N "ping" tasks pushed on the pull stream of a fake central server
// (mutual TLS), each run by the module registry's ping module, every result back upstream.
// The task manager runs with its default queue size, queue time-out and worker limit, and a
// return_delay short enough to show the batching.
//
// Baseline, same run and same server: a bare client that reads the N tasks from its own pull
// stream and returns a result for each in batches on the same cadence; the transport and the
// fake server's bookkeeping are the ceiling of any design.
//
// Output: tasks per second for both and their ratio; Task.Return calls and the most they may
// be (one per return_delay over the run); how many results were refused as too many tasks.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "agent/manager/task/manager.h"
#include "agent/manager/task/module/modules.h"
#include "grpcpp/client_context.h"
#include "grpcpp/create_channel.h"
#include "lib/grpcutils/creds.h"
#include "lib/logger/logger.h"
#include "lib/zintrasync/context.h"
#include "test/certs/client_conf.h"
#include "test/certs/testcerts.h"
#include "test/fakeupstream/fake_upstream.h"

namespace zintra::task {
namespace {

constexpr char kAgent[] = "bench-agent";
constexpr absl::Duration kReturnDelay = absl::Milliseconds(100);

class NullSink : public logger::Sink {
 public:
  absl::Status Write(std::string_view) override { return absl::OkStatus(); }
};

class NoCopier : public module::FileCopier {
 public:
  absl::Status Copy(const zintrasync::ContextPtr&, const module::CopyRequest&) override {
    return absl::UnimplementedError("no file store in this benchmark");
  }
};

class NoHistory : public TaskHistory {
 public:
  absl::Status AddHisTask(const HistoryTask&) override { return absl::OkStatus(); }
  absl::StatusOr<HistoryTask> QueryHisTask(const std::string&) override {
    return absl::NotFoundError("no history");
  }
  utils::Timer::Handle StartCleaning() override { return {}; }
};

class NoRoutes : public ChildRoutes {
 public:
  std::map<std::string, std::vector<std::string>> GetConnAgentIDs() override { return {}; }
};

// Every GetConn hands out a use of one mutual-TLS connection.
class OneConn : public upstream::ConnProvider {
 public:
  explicit OneConn(std::shared_ptr<upstream::ServerConn> conn) : conn_(std::move(conn)) {}
  absl::StatusOr<upstream::ConnUse> GetConn() override {
    conn_->AddUser();
    return upstream::ConnUse{conn_, conn_->conn()};
  }

 private:
  std::shared_ptr<upstream::ServerConn> conn_;
};

std::shared_ptr<grpc::Channel> NewChannel(const std::string& address) {
  const grpcutils::CredsConf cc = testcerts::AgentClientConf();
  absl::StatusOr<grpcutils::GrpcCreds> creds = grpcutils::GetGrpcCreds(cc);
  if (!creds.ok()) {
    std::fprintf(stderr, "client credentials: %s\n", creds.status().ToString().c_str());
    std::exit(1);
  }
  grpc::ChannelArguments args = grpcutils::ClientChannelArgs(cc);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(address, creds->channel, args);
}

std::unique_ptr<fakeupstream::FakeUpstream> StartServer() {
  const testcerts::Certs& certs = testcerts::Get();
  fakeupstream::Options o;
  o.ca_path = certs.ca_crt;
  o.cert_path = certs.server_crt;
  o.key_path = certs.server_key;
  auto fake = fakeupstream::FakeUpstream::Start(o);
  if (!fake.ok()) {
    std::fprintf(stderr, "start fake upstream: %s\n", fake.status().ToString().c_str());
    std::exit(1);
  }
  return std::move(*fake);
}

void PushAll(fakeupstream::FakeUpstream& server, int n, const std::string& prefix) {
  for (int i = 0; i < n; ++i) {
    remote::TaskRequest t;
    t.set_tid(absl::StrCat(prefix, i));
    t.add_ids(kAgent);
    t.set_module("ping");
    server.PushTask(std::move(t));
  }
}

struct Outcome {
  absl::Duration elapsed;
  int returns = 0;  // Task.Return calls
  int largest = 0;  // results in the largest call
  int refused = 0;  // "too many running tasks" results
};

// Waits until `n` results have arrived; the time from `start` to the last one. The recorded
// calls are copied only when a new one has come, so that the wait costs little CPU.
Outcome Collect(const fakeupstream::FakeUpstream& server, int n, absl::Time start) {
  Outcome o;
  absl::Time last = start;
  int seen_calls = 0;
  int results = 0;
  while (results < n) {
    if (server.CallCount(fakeupstream::kTaskReturn) > seen_calls) {
      const absl::Time now = absl::Now();
      const std::vector<remote::TaskResults> calls =
          server.Requests<remote::TaskResults>(fakeupstream::kTaskReturn);
      for (size_t i = static_cast<size_t>(seen_calls); i < calls.size(); ++i) {
        results += calls[i].results_size();
        o.largest = std::max(o.largest, calls[i].results_size());
        for (const remote::TaskResult& r : calls[i].results()) o.refused += r.rc() == 1 ? 1 : 0;
        last = now;
      }
      seen_calls = static_cast<int>(calls.size());
      continue;
    }
    if (absl::Now() - start > absl::Minutes(2)) {
      std::fprintf(stderr, "only %d of %d results after 2 minutes\n", results, n);
      std::exit(1);
    }
    absl::SleepFor(absl::Milliseconds(1));
  }
  o.elapsed = last - start;
  o.returns = seen_calls;
  return o;
}

Outcome RunManager(int n) {
  std::unique_ptr<fakeupstream::FakeUpstream> server = StartServer();
  OneConn up(
      std::make_shared<upstream::ServerConn>(server->address(), NewChannel(server->address()), 3));
  logger::Logger log(std::make_shared<NullSink>(), false);
  NoCopier copier;
  module::Modules runner(module::Settings{}, copier, log, utils::RealClock::Get());
  NoHistory history;
  NoRoutes routes;
  Settings s;
  s.return_delay = kReturnDelay;
  TaskManager mgr(up, runner, history, routes, s, log, [] { return std::string(kAgent); });
  const zintrasync::ContextPtr ctx =
      zintrasync::Context::WithCancel(zintrasync::Context::Background());
  std::thread run([&] { mgr.Run(ctx).IgnoreError(); });
  if (!server->WaitForPullStreams(1, absl::Seconds(10))) {
    std::fprintf(stderr, "no pull stream\n");
    std::exit(1);
  }
  const absl::Time start = absl::Now();
  PushAll(*server, n, "t");
  Outcome o = Collect(*server, n, start);
  ctx->Cancel();
  run.join();
  return o;
}

Outcome RunBaseline(int n) {
  std::unique_ptr<fakeupstream::FakeUpstream> server = StartServer();
  std::unique_ptr<remote::Task::Stub> stub = remote::Task::NewStub(NewChannel(server->address()));
  grpc::ClientContext cc;
  remote::AgentID id;
  id.set_id(kAgent);
  auto reader = stub->Pull(&cc, id);
  if (!server->WaitForPullStreams(1, absl::Seconds(10))) {
    std::fprintf(stderr, "no pull stream\n");
    std::exit(1);
  }
  const absl::Time start = absl::Now();
  std::thread push([&] { PushAll(*server, n, "b"); });
  remote::TaskResults batch;
  absl::Time next = absl::Now() + kReturnDelay;
  auto send = [&] {
    grpc::ClientContext rc;
    remote::TaskReturnRep rep;
    stub->Return(&rc, batch, &rep);
    batch.Clear();
  };
  remote::TaskRequest t;
  for (int i = 0; i < n && reader->Read(&t); ++i) {
    remote::TaskResult* r = batch.add_results();
    r->set_tid(t.tid());
    r->set_id(kAgent);
    r->set_out("ping ok");
    if (absl::Now() >= next) {
      send();
      next = absl::Now() + kReturnDelay;
    }
  }
  if (batch.results_size() > 0) send();
  push.join();
  Outcome o = Collect(*server, n, start);
  cc.TryCancel();
  while (reader->Read(&t)) {
  }
  reader->Finish().IgnoreError();
  return o;
}

}  // namespace
}  // namespace zintra::task

int main(int argc, char** argv) {
  using namespace zintra::task;
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const Outcome base = RunBaseline(n);
  const Outcome mgr = RunManager(n);
  const auto rate = [n](const Outcome& o) {
    return static_cast<double>(n) / std::max(absl::ToDoubleSeconds(o.elapsed), 1e-9);
  };
  const auto bound = [](const Outcome& o) {
    return 1 + static_cast<int>(o.elapsed / kReturnDelay);
  };
  std::printf("%d ping tasks, return_delay %s, mutual TLS to a fake central server\n", n,
              absl::FormatDuration(kReturnDelay).c_str());
  std::printf("%-28s %12s %10s %12s %14s %10s\n", "", "tasks/s", "seconds", "Task.Return",
              "max allowed", "largest");
  std::printf("%-28s %12.0f %10.3f %12d %14d %10d\n", "task manager", rate(mgr),
              absl::ToDoubleSeconds(mgr.elapsed), mgr.returns, bound(mgr), mgr.largest);
  std::printf("%-28s %12.0f %10.3f %12d %14d %10d\n", "baseline: bare pull+return", rate(base),
              absl::ToDoubleSeconds(base.elapsed), base.returns, bound(base), base.largest);
  std::printf("ratio manager/baseline: %.2f\n", rate(mgr) / rate(base));
  std::printf("results refused as too many running tasks (max_worker 200): %d\n", mgr.refused);
  return 0;
}
