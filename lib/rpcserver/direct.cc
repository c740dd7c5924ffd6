#include "lib/rpcserver/direct.h"

#include "absl/time/clock.h"
#include "fmt/format.h"

namespace zintra::rpcserver {
namespace {

// The runtime's bound on a received message when none is set.
constexpr int64_t kDefaultMaxRecvBytes = 4 * 1024 * 1024;

}  // namespace

DirectDispatcher::DirectDispatcher(int64_t max_recv_bytes, int64_t max_send_bytes,
                                   LoggerGetter access_log, LoggerGetter event_log)
    : max_recv_bytes_(max_recv_bytes > 0 ? max_recv_bytes : kDefaultMaxRecvBytes),
      max_send_bytes_(max_send_bytes),
      access_log_(std::move(access_log)),
      event_log_(std::move(event_log)) {}

void DirectDispatcher::Add(std::vector<UnaryMethod> methods) {
  for (UnaryMethod& m : methods) {
    std::string name = m.name;
    methods_[std::move(name)] = std::make_unique<const UnaryMethod>(std::move(m));
  }
}

const UnaryMethod* DirectDispatcher::Find(std::string_view name) const {
  auto it = methods_.find(absl::string_view(name.data(), name.size()));
  return it == methods_.end() ? nullptr : it->second.get();
}

grpc::Status DirectDispatcher::Call(const UnaryMethod& m, const DirectCaller& caller,
                                    const google::protobuf::Message& req,
                                    google::protobuf::Message* rep) const {
  // The runtime refuses an oversized request before any handler or interceptor sees it.
  const size_t in_size = req.ByteSizeLong();
  if (static_cast<int64_t>(in_size) > max_recv_bytes_) {
    return grpc::Status(
        grpc::StatusCode::RESOURCE_EXHAUSTED,
        fmt::format("Received message larger than max ({} vs. {})", in_size, max_recv_bytes_));
  }
  CallRecord call;
  call.method = m.name;
  call.peer = caller.peer;
  call.start = absl::Now();
  grpc::Status status = RunBody([&] { return m.body(Caller(caller.metadata), req, rep); });
  if (std::optional<grpc::Status> recovered = Recover(status, m.name, event_log_())) {
    status = std::move(*recovered);
  }
  call.end = absl::Now();
  call.status = &status;
  LogCall(access_log_(), call);
  // The runtime applies its bound on the answer after the middleware has seen the status: the
  // line says OK, the caller gets RESOURCE_EXHAUSTED.
  if (status.ok() && max_send_bytes_ > 0) {
    const size_t out_size = rep->ByteSizeLong();
    if (static_cast<int64_t>(out_size) > max_send_bytes_) {
      status = grpc::Status(
          grpc::StatusCode::RESOURCE_EXHAUSTED,
          fmt::format("Sent message larger than max ({} vs. {})", out_size, max_send_bytes_));
    }
  }
  return status;
}

}  // namespace zintra::rpcserver
