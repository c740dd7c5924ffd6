// GetConn + UserDone from 16 threads against one live upstream connection, beside the cost of
// an uncontended std::shared_mutex lock_shared/unlock_shared pair measured in the same run.
// GetConn's hot path is one shared lock plus reference-count increments, so under contention
// it should stay within a small multiple of that baseline.
//
// Output: Google Benchmark's table, then one line per measure and the ratio.
#include <cstdio>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/upstream/upstream.h"
#include "benchmark/benchmark.h"
#include "lib/logger/logger.h"
#include "test/certs/testcerts.h"
#include "test/fakeupstream/fake_upstream.h"

namespace zintra::upstream {
namespace {

constexpr int kThreads = 16;

AgentUpstream* g_upstream = nullptr;  // not owned

class NullSink : public logger::Sink {
 public:
  absl::Status Write(std::string_view) override { return absl::OkStatus(); }
};

void BM_GetConnUserDone(benchmark::State& state) {
  for (auto _ : state) {
    absl::StatusOr<ConnUse> use = g_upstream->GetConn();
    if (!use.ok()) {
      state.SkipWithError("no connection");
      break;
    }
    benchmark::DoNotOptimize(use->conn.get());
    use->server_conn->UserDone();
  }
}
BENCHMARK(BM_GetConnUserDone)->Threads(kThreads)->UseRealTime();

void BM_SharedMutexUncontended(benchmark::State& state) {
  std::shared_mutex mu;
  for (auto _ : state) {
    mu.lock_shared();
    benchmark::ClobberMemory();
    mu.unlock_shared();
  }
}
BENCHMARK(BM_SharedMutexUncontended)->UseRealTime();

// Context only: the same pair on one lock shared by as many threads, the floor of any design
// that takes a shared lock per call.
std::shared_mutex g_shared;
void BM_SharedMutexContended(benchmark::State& state) {
  for (auto _ : state) {
    g_shared.lock_shared();
    benchmark::ClobberMemory();
    g_shared.unlock_shared();
  }
}
BENCHMARK(BM_SharedMutexContended)->Threads(kThreads)->UseRealTime();

// Keeps the per-call cost of each benchmark: the wall time one thread spends per call, and
// the wall time per call of all threads together.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      // Multi-threaded runs report wall time over the iterations of all threads.
      aggregate_ns[r.run_name.function_name] = r.GetAdjustedRealTime();
      per_call_ns[r.run_name.function_name] =
          r.GetAdjustedRealTime() * static_cast<double>(r.threads);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> per_call_ns;
  std::map<std::string, double> aggregate_ns;
};

}  // namespace
}  // namespace zintra::upstream

int main(int argc, char** argv) {
  using namespace zintra;
  benchmark::Initialize(&argc, argv);
  const testcerts::Certs& certs = testcerts::Get();
  fakeupstream::Options o;
  o.ca_path = certs.ca_crt;
  o.cert_path = certs.server_crt;
  o.key_path = certs.server_key;
  auto fake = fakeupstream::FakeUpstream::Start(o);
  if (!fake.ok()) {
    std::fprintf(stderr, "start fake upstream: %s\n", fake.status().ToString().c_str());
    return 1;
  }
  logger::Logger log(std::make_shared<upstream::NullSink>(), false);
  upstream::UpstreamConf conf;
  conf.server = {(*fake)->address()};
  conf.creds.ca_path = certs.ca_crt;
  conf.creds.cert_path = certs.agent_crt;
  conf.creds.key_path = certs.agent_key;
  conf.creds.name = testcerts::kServerName;
  upstream::UpstreamHooks hooks;
  hooks.get_id = [] { return std::string(); };
  auto up = upstream::AgentUpstream::Create(conf, hooks, log);
  if (!up.ok()) {
    std::fprintf(stderr, "create upstream: %s\n", up.status().ToString().c_str());
    return 1;
  }
  if (absl::StatusOr<upstream::ConnUse> probe = (*up)->GetConn(); probe.ok()) {
    probe->server_conn->UserDone();
  } else {
    std::fprintf(stderr, "no upstream connection: %s\n", probe.status().ToString().c_str());
    return 1;
  }
  upstream::g_upstream = up->get();

  upstream::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double getconn = reporter.per_call_ns["BM_GetConnUserDone"];
  const double baseline = reporter.per_call_ns["BM_SharedMutexUncontended"];
  std::printf("getconn_userdone_%d_threads_ns_per_call_per_thread %.1f\n", upstream::kThreads,
              getconn);
  std::printf("getconn_userdone_%d_threads_ns_per_call_all_threads %.1f\n", upstream::kThreads,
              reporter.aggregate_ns["BM_GetConnUserDone"]);
  std::printf("shared_mutex_%d_threads_ns_per_pair_per_thread %.1f\n", upstream::kThreads,
              reporter.per_call_ns["BM_SharedMutexContended"]);
  std::printf("shared_mutex_uncontended_ns_per_pair %.1f\n", baseline);
  if (baseline > 0) std::printf("ratio %.2f\n", getconn / baseline);
  (*up)->ClearConn();
  benchmark::Shutdown();
  return 0;
}
