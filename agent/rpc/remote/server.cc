#include "agent/rpc/remote/server.h"

#include <algorithm>
#include <climits>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "agent/lib/agentid/agentid.h"
#include "grpc/grpc.h"
#include "lib/grpcutils/creds.h"
#include "lib/utils/status_macros.h"
#include "lib/zintrasync/worker_group.h"

namespace zintra::remoterpc {
namespace {

// The runtime's memory bound for the children's connections and calls (see Init).
constexpr int64_t kMemoryQuota = 2048 * rpcserver::kMB;

absl::Status Wrap(const char* what, const absl::Status& s) {
  return absl::Status(s.code(), absl::StrCat(what, s.message()));
}

}  // namespace

RemoteRPCServer::~RemoteRPCServer() {
  Shutdown(absl::Now());
  if (executor_) executor_->Stop();
}

absl::Status RemoteRPCServer::Init(std::unique_ptr<forker::Listener> inherited) {
  const conf::ConfYaml& c = deps_.conf;
  const conf::SectionRemote& rc = c.rpc.remote;
  const logger::Logger& log = deps_.log;
  shutdown_timeout_ = absl::Seconds(std::max<int64_t>(c.core.shutdown_timeout, 0));

  log.Info("init RemoteRPCServer");
  if (inherited) {
    listener_ = std::move(inherited);
    log.Info("reuse parent remote listener", {{"addr", listener_->address()}});
  } else {
    log.Info("listen address", {{"addr", rc.address}});
    absl::StatusOr<std::unique_ptr<forker::Listener>> l = forker::Listener::ListenTcp(rc.address);
    if (!l.ok()) {
      return absl::Status(l.status().code(), absl::StrCat("listen remote address ", rc.address,
                                                          " fail: ", l.status().message()));
    }
    listener_ = std::move(*l);
  }

  grpcutils::CredsConf cc;
  cc.key = c.core.crypto_key;
  cc.is_server = true;
  cc.ca_path = conf::GetAbsPath(c.root_dir, rc.ca_path);
  cc.cert_path = conf::GetAbsPath(c.root_dir, rc.cert_path);
  cc.key_path = conf::GetAbsPath(c.root_dir, rc.key_path);
  absl::StatusOr<grpcutils::GrpcCreds> creds = grpcutils::GetGrpcCreds(cc);
  if (!creds.ok()) return Wrap("init tls config fail: ", creds.status());

  absl::StatusOr<std::unique_ptr<limit::BandwidthLimiter>> bw =
      limit::NewBandwidthLimiter(rc.max_speed, rc.iface_percent, deps_.speed_source);
  if (!bw.ok()) return Wrap("create bandwidth limiter fail: ", bw.status());
  bandwidth_ = std::move(*bw);
  log.Info("set speed limit", {{"speed", bandwidth_->Speed()}});

  absl::StatusOr<std::unique_ptr<limit::QPSLimiter>> qps = limit::NewQPSLimiter(rc.qps);
  if (!qps.ok()) return Wrap("create qps limiter fail: ", qps.status());
  qps_ = std::move(*qps);
  log.Info("set qps limit", {{"qps", qps_->QPS()}});

  env_.log = &log;
  env_.qps = qps_.get();
  env_.bandwidth = bandwidth_.get();
  env_.max_ttl = rc.max_ttl;
  env_.chunk_size = static_cast<size_t>(std::max<int64_t>(c.file.chunk_size, 1));
  env_.max_send_bytes =
      rc.max_send_size > 0
          ? std::min<int64_t>(rc.max_send_size, INT_MAX / rpcserver::kMB) * rpcserver::kMB
          : 0;
  env_.read_wait = absl::Milliseconds(std::max<int64_t>(c.file.read_wait_ms, 0));
  env_.agent_id = deps_.agent_id ? deps_.agent_id : [] { return agentid::GetID(); };
  executor_ = std::make_unique<Executor>(deps_.workers, deps_.max_queued_calls);
  env_.executor = executor_.get();

  agent_ = std::make_unique<AgentServer>(env_, deps_.up, deps_.agents);
  task_ = std::make_unique<TaskServer>(env_, deps_.tasks, deps_.agents);
  file_ = std::make_unique<FileServer>(env_, deps_.files);
  config_ = std::make_unique<ConfigServer>(env_, deps_.config);
  event_ = std::make_unique<EventServer>(
      env_, deps_.events, static_cast<size_t>(std::max<int64_t>(c.event.max_data_size, 0)));

  rpcserver::ServerOptions opts;
  opts.keepalive_mintime = rc.keepalive_mintime;
  opts.keepalive_interval = rc.keepalive_interval;
  opts.keepalive_timeout = rc.keepalive_timeout;
  opts.max_recv_size = rc.max_recv_size;
  opts.max_send_size = rc.max_send_size;
  opts.creds = creds->server;
  // What one child's connection costs is mostly the runtime's TLS and HTTP/2 state, so the
  // settings below trim that state, measured with 2,000 to 10,000 fleetsim children:
  //   - TLS frames of 8 KiB instead of 16 KiB: the frame protector's buffer, about 8 KiB per
  //     connection less; 4 KiB would save 12 KiB but cost the file relay a fifth of its rate;
  //   - no BDP probing: children send small messages, so the window it grows (and its pings
  //     and estimator) buys nothing on the receiving side of a proxy;
  //   - TCP reads that start at 1 KiB (the runtime still grows them for large messages), so
  //     that an idle connection does not hold an 8 KiB read buffer.
  // Measured without effect on the memory per child, and so not set: smaller HPACK tables
  // (decoder and encoder), a smaller stream lookahead and write buffer, a 2 or 4 KiB cap on
  // TCP reads, no session tickets. The OpenSSL record buffers are released between records
  // for the whole process instead (agent/main/tls_buffers.cc).
  // The runtime accounts about 30 KiB of every connection to the memory quota and refuses
  // new connections when it is used up: the shared default (64 MiB) admitted some 2,800
  // children, so the proxy's quota is sized for tens of thousands.
  opts.channel_args = {{GRPC_ARG_TSI_MAX_FRAME_SIZE, 8192},
                       {GRPC_ARG_HTTP2_BDP_PROBE, 0},
                       {GRPC_ARG_TCP_READ_CHUNK_SIZE, 1024},
                       {GRPC_ARG_TCP_MIN_READ_CHUNK_SIZE, 256}};
  opts.memory_quota = kMemoryQuota;
  const logger::Logger* access = &deps_.access_log;
  opts.access_log = [access]() -> const logger::Logger& { return *access; };
  opts.event_log = [&log]() -> const logger::Logger& { return log; };
  ZINTRA_ASSIGN_OR_RETURN(
      grpc_, rpcserver::Server::Create(
                 opts, {agent_.get(), task_.get(), file_.get(), config_.get(), event_.get()}));
  return absl::OkStatus();
}

bool RemoteRPCServer::Shutdown(absl::Time deadline) {
  if (!grpc_) return true;
  grpc_->StopAccepting();
  task_->StopStreams();
  return grpc_->Shutdown(deadline);
}

absl::Status RemoteRPCServer::Run(const zintrasync::ContextPtr& ctx) {
  const logger::Logger& log = deps_.log;
  zintrasync::WorkerGroup group(zintrasync::Context::Background());
  const zintrasync::ContextPtr priv = group.ctx();
  // OK once StopAccepting() ended it; an accept error otherwise, which cancels priv.
  group.Go([this](const zintrasync::ContextPtr&) { return grpc_->Serve(*listener_); });
  group.Go([this, ctx, priv, &log](const zintrasync::ContextPtr&) -> absl::Status {
    if (zintrasync::WaitAny(absl::InfiniteDuration(), {&ctx->Done(), &priv->Done()}) != 0) {
      log.Error("RemoteRPCServer stopped with error", {{"error", priv->Err()}});
      Shutdown(absl::Now());
      return absl::OkStatus();
    }
    if (!Shutdown(absl::Now() + shutdown_timeout_)) {
      log.Warn("RemoteRPCServer shutdown timeout, force stop");
    } else {
      log.Info("RemoteRPCServer stop graceful");
    }
    return absl::OkStatus();
  });
  return group.Wait();
}

}  // namespace zintra::remoterpc
