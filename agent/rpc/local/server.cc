#include "agent/rpc/local/server.h"

#include <algorithm>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "agent/rpc/local/routes.h"
#include "lib/http/pprof.h"
#include "lib/metric/metric.h"
#include "lib/query/query.h"
#include "lib/rpcserver/serve.h"
#include "lib/utils/status_macros.h"

namespace zintra::local {
namespace {

// What a JSON body may weigh for a message of `mb` MB: base64 makes bytes a third larger, and
// field names and quoting add a little. The only body of any size is an event's, so where one
// event's data is limited (`max_data` bytes, 0: not), so is the body: a larger one is refused
// before it is read, rather than read, decoded and converted only to be refused then.
size_t MaxBodyBytes(int64_t mb, size_t max_data) {
  constexpr size_t kDefault = 4 << 20;  // gRPC's default message limit
  constexpr size_t kSlack = 64 << 10;
  size_t max = kDefault;
  if (mb > 0) {
    const int64_t bytes = std::min<int64_t>(mb, 1 << 20) * rpcserver::kMB;
    max = static_cast<size_t>(bytes / 3 * 4 + kSlack);
  }
  // Above what the event screen lets through: a body just over the screen's bound gets its
  // clear 400, and only a far larger one the HTTP server's 413 before its head is done.
  if (max_data > 0 && max_data < max) {
    max = std::min<size_t>(max, eventServer::BodyBound(max_data) + kSlack);
  }
  return max;
}

}  // namespace

// Must run before the members are destroyed: eventServer's destructor waits for its live streams
// to reach zero, and shutting down the gRPC server is what ends them.
LocalRPCServer::~LocalRPCServer() { Shutdown(absl::Now()); }

absl::Status LocalRPCServer::Init(std::unique_ptr<forker::Listener> inherited) {
  const conf::ConfYaml& c = deps_.conf;
  const logger::Logger& log = deps_.log;
  const conf::SectionLocal& lc = c.rpc.local;
  shutdown_timeout_ = absl::Seconds(std::max<int64_t>(c.core.shutdown_timeout, 0));

  log.Info("init LocalRPCServer");
  if (inherited) {
    listener_ = std::move(inherited);
    log.Info("reuse parent local listener", {{"addr", listener_->address()}});
  } else {
    // An empty address still gets a server, on a loopback port of the system's choosing
    // rather than on every interface.
    const std::string address = lc.address.empty() ? "127.0.0.1:0" : lc.address;
    log.Info("listen address", {{"addr", address}});
    absl::StatusOr<std::unique_ptr<forker::Listener>> l = forker::Listener::Listen(address);
    if (!l.ok()) {
      return absl::Status(l.status().code(), absl::StrCat("listen local address ", address,
                                                          " fail: ", l.status().message()));
    }
    listener_ = std::move(*l);
  }

  status_ = std::make_unique<StatusServer>(deps_.qps, deps_.bandwidth);
  event_ = std::make_unique<eventServer>(deps_.events, log, c.rpc.remote.max_ttl);

  rpcserver::ServerOptions opts;
  opts.keepalive_mintime = lc.keepalive_mintime;
  opts.keepalive_interval = lc.keepalive_interval;
  opts.keepalive_timeout = lc.keepalive_timeout;
  opts.max_recv_size = lc.max_recv_size;
  opts.max_send_size = lc.max_send_size;
  opts.reflection = true;
  // Where one event's data is limited, so is every message: a larger one is refused from its
  // length prefix by the connection guard instead of being taken in whole (95 MB pushes, eight
  // at once, filled the server's memory quota, and the runtime then reset other clients' calls).
  if (const size_t max_data = deps_.events.settings().max_data_size; max_data > 0) {
    opts.guard.max_message = eventServer::MessageBound(max_data);
  }
  // Recycled often enough that a drain fits in the shutdown time (see rpcserver::Server): a
  // connection costs little on loopback, a call cut by a hot restart does.
  if (shutdown_timeout_ > absl::ZeroDuration()) {
    opts.max_connection_age =
        std::clamp(shutdown_timeout_ / 3, absl::Seconds(1), absl::Seconds(10));
  }
  const logger::Logger* access = &deps_.access_log;
  opts.access_log = [access]() -> const logger::Logger& { return *access; };
  opts.event_log = [&log]() -> const logger::Logger& { return log; };
  ZINTRA_ASSIGN_OR_RETURN(grpc_, rpcserver::Server::Create(opts, {status_.get(), event_.get()}));

  grpc_->direct().Add(status_->UnaryMethods());
  grpc_->direct().Add(event_->UnaryMethods());
  gateway::Options gw;
  gw.server = grpc_->grpc_server();  // in-process: no loopback connection per request
  gw.direct = &grpc_->direct();      // unary methods run in place, streams over gRPC
  gw.max_recv_size = lc.max_recv_size;
  gw.max_send_size = lc.max_send_size;
  gateway_ = std::make_unique<gateway::Gateway>(gw);
  if (absl::Status s = gateway_->Register(StatusRoutes()); !s.ok()) {
    return absl::Status(s.code(),
                        absl::StrCat("bind status mux to grpc server fail: ", s.message()));
  }
  if (absl::Status s = gateway_->Register(EventRoutes()); !s.ok()) {
    return absl::Status(s.code(),
                        absl::StrCat("bind event mux to grpc server fail: ", s.message()));
  }

  router_.Handle("/", gateway_->AsHandler());
  router_.Handle("/metrics", metric::MetricsHandler());
  router_.Handle("/query/", query::QueryHandler());
  if (c.core.debug) {
    for (auto& [path, handler] : http::PProfHandlers()) router_.Handle(path, std::move(handler));
  }

  http::ServerOptions ho;
  ho.max_body_bytes = MaxBodyBytes(lc.max_recv_size, deps_.events.settings().max_data_size);
  ho.log = &log;
  ho.io_threads = static_cast<int>(std::clamp<int64_t>(lc.io_threads, 0, 1024));
  ho.wait_runs_io = true;  // the run thread serves too, rather than only waiting
  // The gateway never blocks (its direct methods do not, its gRPC calls complete
  // asynchronously): its requests are answered on the I/O threads. The metrics page, the
  // queries and the profiles may take their time.
  const gateway::Gateway* gateway = gateway_.get();
  ho.run_inline = [gateway](const http::Request& req) {
    return req.path != "/metrics" && !req.path.starts_with("/query/") &&
           !req.path.starts_with("/debug/") && !gateway->MayBlock(req);
  };
  // An event body too large for the data limit is refused before it is read or converted.
  const eventServer* events = event_.get();
  ho.screen = [events](std::string_view method, std::string_view path,
                       uint64_t length) -> std::optional<http::EarlyAnswer> {
    if (method != "POST" || path != "/event") return std::nullopt;
    absl::Status s = events->CheckBodySize(length);
    if (s.ok()) return std::nullopt;
    const int code = static_cast<int>(s.code());
    return http::EarlyAnswer{gateway::HttpStatusFromCode(code), "application/json",
                             gateway::ErrorBody(code, std::string(s.message()))};
  };
  rpcserver::Server* grpc = grpc_.get();
  http_ = std::make_unique<http::MuxServer>(
      router_.AsHandler(), [grpc](int fd, std::string read) { grpc->HandleConnection(fd, read); },
      ho);
  return absl::OkStatus();
}

bool LocalRPCServer::Shutdown(absl::Time deadline) {
  // Each part may be missing after a failed Init(); the HTTP server only runs after Run().
  bool ok = true;
  if (http_ && http_started_) {
    http_->StopAccepting();
    ok = http_->Shutdown(deadline).ok();
  }
  // Shutdown is the left operand so that it still runs when the HTTP side has already missed the
  // deadline. Both sides share that one deadline, so time spent on HTTP is taken from gRPC.
  if (grpc_) ok = grpc_->Shutdown(deadline) && ok;
  return ok;
}

absl::Status LocalRPCServer::Run(const zintrasync::ContextPtr& ctx) {
  ZINTRA_RETURN_IF_ERROR(http_->Start(listener_.get()));
  http_started_ = true;
  return rpcserver::ServeWithGracefulStop(
      ctx, "LocalRPCServer", deps_.log, [this] { return http_->Wait(); }, shutdown_timeout_,
      [this](absl::Time deadline) { return Shutdown(deadline); });
}

}  // namespace zintra::local
