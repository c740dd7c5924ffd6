#include "lib/rpcserver/server.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "grpc/grpc.h"
#include "grpcpp/impl/server_builder_option.h"
#include "grpcpp/resource_quota.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/support/byte_buffer.h"
#include "grpcpp/support/slice.h"
#include "lib/rpcserver/reflection_service.h"

namespace zintra::rpcserver {
namespace {

// How long one wait of the Serve() loop lasts before it looks at the stop flag again.
constexpr int kAcceptPollMs = 100;

// How long the server must have received no call before the drain considers it quiet.
constexpr absl::Duration kDrainQuiet = absl::Milliseconds(200);

int ClampMs(int64_t seconds) {
  return static_cast<int>(std::clamp<int64_t>(seconds, 0, INT_MAX / 1000) * 1000);
}

int ClampBytes(int64_t mb) {
  return static_cast<int>(std::clamp<int64_t>(mb, 0, INT_MAX / kMB) * kMB);
}

// Puts reflection on the servers that ask for it (a builder plugin sees the builder's final
// service list).
class ReflectionOption : public grpc::ServerBuilderOption {
 public:
  explicit ReflectionOption(bool enable) : enable_(enable) {}
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    if (enable_) plugins->push_back(MakeReflectionPlugin());
  }

 private:
  const bool enable_;
};

}  // namespace

// Counts the unary calls in flight and remembers when the last call arrived.
class Server::CallCounter {
 public:
  void Start() {
    absl::MutexLock lock(&mu_);
    ++in_flight_;
    last_start_ = absl::Now();
    cv_.SignalAll();
  }
  void End() {
    absl::MutexLock lock(&mu_);
    --in_flight_;
    cv_.SignalAll();
  }
  // Waits until no unary call is in flight and none arrived for `quiet`, or until `until`.
  void WaitQuiet(absl::Duration quiet, absl::Time until) {
    absl::MutexLock lock(&mu_);
    for (;;) {
      const absl::Time now = absl::Now();
      if (now >= until) return;
      if (in_flight_ == 0 && now - last_start_ >= quiet) return;
      cv_.WaitWithDeadline(&mu_, in_flight_ == 0 ? std::min(until, last_start_ + quiet) : until);
    }
  }

  // The interceptor that feeds the counter: one per call, unary calls only.
  class Factory : public grpc::experimental::ServerInterceptorFactoryInterface {
   public:
    explicit Factory(std::shared_ptr<CallCounter> counter) : counter_(std::move(counter)) {}
    grpc::experimental::Interceptor* CreateServerInterceptor(
        grpc::experimental::ServerRpcInfo* info) override {
      if (info->type() != grpc::experimental::ServerRpcInfo::Type::UNARY) return nullptr;
      return new Counted(counter_);
    }

   private:
    class Counted : public grpc::experimental::Interceptor {
     public:
      explicit Counted(std::shared_ptr<CallCounter> c) : counter_(std::move(c)) {
        counter_->Start();
      }
      ~Counted() override { counter_->End(); }
      void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
        methods->Proceed();
      }

     private:
      const std::shared_ptr<CallCounter> counter_;
    };
    const std::shared_ptr<CallCounter> counter_;
  };

 private:
  absl::Mutex mu_;
  absl::CondVar cv_;
  int64_t in_flight_ ABSL_GUARDED_BY(mu_) = 0;
  absl::Time last_start_ ABSL_GUARDED_BY(mu_) = absl::InfinitePast();
};

absl::StatusOr<std::unique_ptr<Server>> Server::Create(
    const ServerOptions& options, const std::vector<grpc::Service*>& services) {
  std::unique_ptr<Server> s(new Server());
  grpc::ServerBuilder builder;

  // Keepalive enforcement: a client may ping this often, also while it has no calls open.
  if (options.keepalive_mintime > 0) {
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                               ClampMs(options.keepalive_mintime));
  }
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Keepalive: ping idle connections, drop those whose ping is not acknowledged in time. An
  // idle connection carries no data, so the runtime's cap on pings without data is lifted.
  if (options.keepalive_interval > 0) {
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, ClampMs(options.keepalive_interval));
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  }
  if (options.keepalive_timeout > 0) {
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, ClampMs(options.keepalive_timeout));
  }
  if (options.max_connection_age < absl::InfiniteDuration()) {
    builder.AddChannelArgument(
        GRPC_ARG_MAX_CONNECTION_AGE_MS,
        static_cast<int>(std::clamp<int64_t>(absl::ToInt64Milliseconds(options.max_connection_age),
                                             1, INT_MAX)));
  }
  if (options.memory_quota > 0) {
    grpc::ResourceQuota quota("rpcserver");
    quota.Resize(static_cast<size_t>(options.memory_quota));
    builder.SetResourceQuota(quota);
  }
  if (options.max_concurrent_streams > 0) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, options.max_concurrent_streams);
  }
  if (options.max_ping_strikes > 0) {
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, options.max_ping_strikes);
  }
  if (options.max_metadata_size > 0) {
    builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, options.max_metadata_size);
  }
  for (const auto& [name, value] : options.channel_args) builder.AddChannelArgument(name, value);
  s->max_connection_age_ = options.max_connection_age;
  if (options.guard_connections && !options.creds) {
    GuardLimits limits = options.guard;
    if (options.max_concurrent_streams > 0) {
      limits.max_open_streams = options.max_concurrent_streams;
    }
    // The runtime takes a message whole before it weighs it: the guard refuses one over the
    // receive limit (the runtime's default: 4 MB) from its length prefix.
    const uint64_t recv = options.max_recv_size > 0 ? ClampBytes(options.max_recv_size) : 4 * kMB;
    if (limits.max_message == 0 || limits.max_message > recv) limits.max_message = recv;
    absl::StatusOr<std::unique_ptr<ConnGuard>> guard = ConnGuard::Create(limits, options.event_log);
    if (!guard.ok()) return guard.status();
    s->guard_ = std::move(*guard);
  }
  s->calls_ = std::make_shared<CallCounter>();
  PeerResolver real_peer;
  if (s->guard_) {
    real_peer = [guard = s->guard_.get()](const std::string& addr) {
      return guard->RealPeer(addr);
    };
  }
  auto interceptors = MakeInterceptors(options.access_log, options.event_log, real_peer);
  interceptors.insert(interceptors.begin(), std::make_unique<CallCounter::Factory>(s->calls_));
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  if (options.max_recv_size > 0) {
    builder.SetMaxReceiveMessageSize(ClampBytes(options.max_recv_size));
  }
  if (options.max_send_size > 0) {
    builder.SetMaxSendMessageSize(ClampBytes(options.max_send_size));
  }
  builder.SetOption(std::make_unique<ReflectionOption>(options.reflection));

  std::shared_ptr<grpc::ServerCredentials> creds =
      options.creds ? options.creds : grpc::InsecureServerCredentials();
  s->acceptor_ = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, creds);
  for (grpc::Service* service : services) builder.RegisterService(service);

  s->direct_ = std::make_unique<DirectDispatcher>(ClampBytes(options.max_recv_size),
                                                  ClampBytes(options.max_send_size),
                                                  options.access_log, options.event_log);
  s->server_ = builder.BuildAndStart();
  if (!s->server_) return absl::InternalError("start grpc server fail");
  return s;
}

Server::~Server() { Shutdown(absl::Now()); }

void Server::HandleConnection(int fd, std::string_view read) {
  absl::ReaderMutexLock lock(&state_mu_);
  if (shutting_down_) {
    close(fd);
    return;
  }
  if (guard_) {
    // The guard relays `read` itself, ahead of what follows.
    fd = guard_->Wrap(fd, read);
    if (fd < 0) return;
    read = {};
  }
  grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
  p.fd = fd;
  if (!read.empty()) {
    grpc::Slice slice(read.data(), read.size());
    p.read_buffer = grpc::ByteBuffer(&slice, 1);
  }
  acceptor_->HandleNewConnection(&p);
}

absl::Status Server::Serve(forker::Listener& listener) {
  {
    absl::MutexLock lock(&serve_mu_);
    serving_ = true;
  }
  absl::Status result;
  while (!stop_accepting_.load()) {
    absl::StatusOr<int> fd = listener.AcceptTimeout(kAcceptPollMs);
    if (!fd.ok()) {
      // Closing the listener is a way to stop, not a failure.
      if (!listener.closed()) result = fd.status();
      break;
    }
    if (*fd >= 0) HandleConnection(*fd, {});
  }
  absl::MutexLock lock(&serve_mu_);
  serving_ = false;
  return result;
}

void Server::StopAccepting() {
  stop_accepting_.store(true);
  absl::MutexLock lock(&serve_mu_);
  serve_mu_.Await(absl::Condition(
      +[](bool* serving) { return !*serving; }, &serving_));
}

bool Server::Shutdown(absl::Time deadline) {
  absl::MutexLock lock(&shutdown_mu_);
  if (shutdown_done_) return graceful_;
  {
    absl::WriterMutexLock state(&state_mu_);
    shutting_down_ = true;
  }
  if (max_connection_age_ < absl::InfiniteDuration()) {
    calls_->WaitQuiet(kDrainQuiet, std::min(deadline, absl::Now() + max_connection_age_ * 1.1 +
                                                          absl::Milliseconds(100)));
  }
  server_->Shutdown(absl::ToChronoTime(deadline));
  server_->Wait();
  // gRPC has closed its ends; what it sent last (GOAWAY) reaches the clients, then they close.
  if (guard_) guard_->Stop();
  graceful_ = absl::Now() < deadline;
  shutdown_done_ = true;
  return graceful_;
}

}  // namespace zintra::rpcserver
