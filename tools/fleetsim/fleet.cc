#include "tools/fleetsim/fleet.h"

#include <algorithm>
#include <thread>

#include "absl/strings/str_cat.h"
#include "grpc/grpc.h"
#include "lib/grpcutils/creds.h"

namespace zintra::fleetsim {
namespace {

// Descriptors beyond one socket per child: gRPC's own, standard streams, files.
constexpr int kSpareFds = 256;
constexpr absl::Duration kPoll = absl::Milliseconds(20);
constexpr int kMaxPrepareThreads = 8;
constexpr int kMaxSchedulerThreads = 4;

int HardwareThreads(int max) {
  return std::clamp<int>(static_cast<int>(std::thread::hardware_concurrency()), 1, max);
}

void Delta(ProcDelta* d, const ProcSample& now, int children) {
  d->connected = now;
  d->rss_kb_per_child = static_cast<double>(now.rss_kb - d->before.rss_kb) / children;
  d->threads_per_child = static_cast<double>(now.threads - d->before.threads) / children;
}

}  // namespace

absl::StatusOr<std::unique_ptr<Fleet>> Fleet::Create(const Options& options, const CertSet& certs) {
  grpcutils::CredsConf conf;
  conf.ca_path = certs.ca;
  conf.cert_path = certs.cert;
  conf.key_path = certs.key;
  conf.name = options.server_name;
  auto creds = grpcutils::GetGrpcCreds(conf);
  if (!creds.ok()) {
    return absl::Status(creds.status().code(),
                        absl::StrCat("init tls config fail: ", creds.status().message()));
  }
  if (auto s = RaiseFdLimit(options.children + kSpareFds); !s.ok()) return s;
  if (options.proxy_pid > 0) {
    if (auto s = ReadProcStatus(options.proxy_pid); !s.ok()) return s.status();
  }
  std::unique_ptr<Fleet> f(new Fleet(options));
  f->env_.creds = creds->channel;
  f->env_.args = grpcutils::ClientChannelArgs(conf);
  // Each child owns its TCP connection: channels with equal arguments would otherwise share
  // one subchannel, and the whole fleet would be a single connection.
  f->env_.args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return f;
}

Fleet::Fleet(const Options& options)
    : options_(options),
      env_{&options_, &recorder_, &scheduler_, &inflight_, nullptr, {}},
      scheduler_(HardwareThreads(kMaxSchedulerThreads)) {}

Fleet::~Fleet() { Shutdown(); }

void Fleet::Stop() {
  if (!stop_requested_.exchange(true)) stop_.Notify();
}

void Fleet::PrepareChildren() {
  const int n = static_cast<int>(children_.size());
  const int workers = HardwareThreads(kMaxPrepareThreads);
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w) {
    pool.emplace_back([this, w, workers, n] {
      for (int i = w; i < n && !stop_.HasBeenNotified(); i += workers) children_[i]->Prepare();
    });
  }
  for (std::thread& t : pool) t.join();
}

void Fleet::SampleConnected(Report* r) const {
  if (auto s = ReadProcStatus(0); s.ok()) Delta(&r->self, *s, options_.children);
  if (r->proxy) {
    if (auto s = ReadProcStatus(options_.proxy_pid); s.ok()) {
      Delta(&*r->proxy, *s, options_.children);
    }
  }
}

void Fleet::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  scheduler_.Stop();
  for (auto& c : children_) c->Stop();
  inflight_.WaitZero();
}

Report Fleet::Run() {
  Report r;
  r.target = options_.target;
  r.children = options_.children;
  r.expect_tasks = options_.expect_tasks;
  r.self.pid = static_cast<int>(getpid());
  if (auto s = ReadProcStatus(0); s.ok()) r.self.before = *s;
  if (options_.proxy_pid > 0) {
    r.proxy.emplace();
    r.proxy->pid = options_.proxy_pid;
    if (auto s = ReadProcStatus(options_.proxy_pid); s.ok()) r.proxy->before = *s;
  }

  const absl::Time prepare = absl::Now();
  children_.reserve(options_.children);
  for (int i = 0; i < options_.children; ++i) {
    children_.push_back(std::make_unique<Child>(&env_, i));
  }
  PrepareChildren();
  const absl::Time start = absl::Now();
  r.prepare_s = absl::ToDoubleSeconds(start - prepare);
  const absl::Time end = start + options_.duration;
  // A stop during the preparation leaves children without channels: start none then.
  for (int i = 0; i < options_.children && !stop_.HasBeenNotified(); ++i) {
    const absl::Time at =
        options_.connect_rate > 0 ? start + absl::Seconds(1) * i / options_.connect_rate : start;
    Child* c = children_[i].get();
    scheduler_.At(at, [c] { c->Start(); });
  }

  absl::Time all_ready = absl::InfiniteFuture();
  bool sampled = false;
  for (;;) {
    const absl::Time now = absl::Now();
    if (now >= end || stop_.HasBeenNotified()) break;
    // With goals (results expected, files to fetch) the run ends once all are met.
    const bool tasks_met = recorder_.results_returned() >= options_.expect_tasks;
    const bool files_met = options_.file.empty() || recorder_.files_done() >= options_.children;
    if ((options_.expect_tasks > 0 || !options_.file.empty()) && tasks_met && files_met) break;
    if (all_ready == absl::InfiniteFuture()) {
      int ready = 0;
      for (const auto& c : children_) ready += c->ready() ? 1 : 0;
      if (ready == options_.children) {
        all_ready = now;
        r.ramp_s = absl::ToDoubleSeconds(now - start);
      }
    }
    if (!sampled && now >= all_ready + options_.settle) {
      sampled = true;
      SampleConnected(&r);
    }
    stop_.WaitForNotificationWithTimeout(kPoll);
  }
  r.elapsed_s = absl::ToDoubleSeconds(absl::Now() - start);
  r.expect_reached =
      options_.expect_tasks > 0 && recorder_.results_returned() >= options_.expect_tasks;
  for (const auto& c : children_) {
    r.connected += c->connected() ? 1 : 0;
    r.ready += c->ready() ? 1 : 0;
  }
  // A run that met its goals before the settle pause passed is sampled as it ends.
  if (!sampled && r.ready == options_.children) SampleConnected(&r);
  Shutdown();
  recorder_.Fill(&r);
  r.per_child = options_.per_child;
  children_.clear();
  return r;
}

}  // namespace zintra::fleetsim
