#include "lib/rpcserver/interceptors.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "fmt/format.h"
#include "grpcpp/server_context.h"
#include "grpcpp/support/interceptor.h"
#include "lib/grpcutils/addr.h"

namespace zintra::rpcserver {
namespace {

using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::Interceptor;
using grpc::experimental::InterceptorBatchMethods;
using grpc::experimental::ServerInterceptorFactoryInterface;
using grpc::experimental::ServerRpcInfo;

// What the tagging stage learns about a call, read by the logging stage.
struct CallTags {
  // Needed because arrival and final status of a call may be handled on different gRPC threads.
  // Both interceptors hold the tags by shared_ptr, so neither depends on the other being destroyed
  // last.
  absl::Mutex mu;
  std::string peer_address ABSL_GUARDED_BY(mu);
};

// Hands the tags of one call from the logging interceptor to the tagging interceptor. gRPC
// creates all interceptors of a call one after another on one thread, in list order (logging
// before tagging), so an entry lives only between those two creations and a reused
// ServerRpcInfo address cannot meet a stale entry.
class TagHandoff {
 public:
  // The address serves only as a key and is never dereferenced here.
  void Put(const ServerRpcInfo* info, std::shared_ptr<CallTags> tags) {
    absl::MutexLock lock(&mu_);
    pending_[info] = std::move(tags);
  }
  // Removes the entry it returns, which keeps the map limited to calls whose interceptors are just
  // being created. If there is no entry the caller gets fresh tags, never null; an address stored
  // in those reaches no log line.
  std::shared_ptr<CallTags> Take(const ServerRpcInfo* info) {
    absl::MutexLock lock(&mu_);
    auto it = pending_.find(info);
    if (it == pending_.end()) return std::make_shared<CallTags>();
    std::shared_ptr<CallTags> tags = std::move(it->second);
    pending_.erase(it);
    return tags;
  }

 private:
  absl::Mutex mu_;
  absl::flat_hash_map<const ServerRpcInfo*, std::shared_ptr<CallTags>> pending_
      ABSL_GUARDED_BY(mu_);
};

// The runtime reads the one request of a unary or server-streaming call before the handler
// runs; an empty read then means the request never arrived whole. (For the other kinds an
// empty read is the client's normal end of stream.)
bool RequestLostAtStart(const ServerRpcInfo* info, InterceptorBatchMethods* methods) {
  const ServerRpcInfo::Type t = info->type();
  return (t == ServerRpcInfo::Type::UNARY || t == ServerRpcInfo::Type::SERVER_STREAMING) &&
         methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) &&
         methods->GetRecvMessage() == nullptr;
}

// RFC 3339 with the full fraction of a second, in local time ("2006-01-02T15:04:05.999+08:00").
// Each thread keeps the text of the last second it wrote, which is most of the work; a time
// finer than a nanosecond, which the clock never gives, takes the long way.
std::string Rfc3339(absl::Time t) {
  const int64_t nanos = absl::ToUnixNanos(t);
  if (absl::FromUnixNanos(nanos) != t) {
    return absl::FormatTime(absl::RFC3339_full, t, absl::LocalTimeZone());
  }
  int64_t sec = nanos / 1000000000;
  int64_t frac = nanos % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --sec;
  }
  thread_local int64_t cached_sec = INT64_MIN;
  thread_local std::string date;  // up to the whole seconds
  thread_local std::string zone;  // the offset
  if (sec != cached_sec) {
    const absl::TimeZone tz = absl::LocalTimeZone();
    const absl::Time whole = absl::FromUnixSeconds(sec);
    date = absl::FormatTime("%Y-%m-%d%ET%H:%M:%S", whole, tz);
    zone = absl::FormatTime("%Ez", whole, tz);
    cached_sec = sec;
  }
  std::string out = date;
  if (frac != 0) {
    char digits[10];
    int n = 9;
    for (int i = 8; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
    while (digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, static_cast<size_t>(n));
  }
  out.append(zone);
  return out;
}

// A failed call as error text: "rpc error: code = <code name> desc = <message>".
std::string ErrorText(const grpc::Status& s) {
  // For example, NOT_FOUND with the message "no such agent" becomes "rpc error: code = NotFound
  // desc = no such agent".
  return fmt::format("rpc error: code = {} desc = {}", CodeName(s.error_code()), s.error_message());
}

class TaggingInterceptor : public Interceptor {
 public:
  TaggingInterceptor(ServerRpcInfo* info, std::shared_ptr<CallTags> tags,
                     const PeerResolver& real_peer)
      : info_(info), tags_(std::move(tags)), real_peer_(real_peer) {}

  void Intercept(InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      absl::StatusOr<std::string> addr = grpcutils::GetClientAddr(info_->server_context());
      if (addr.ok() && real_peer_) *addr = real_peer_(*addr);
      absl::MutexLock lock(&tags_->mu);
      tags_->peer_address = addr.ok() ? *addr : std::string();
    }
    methods->Proceed();
  }

 private:
  ServerRpcInfo* const info_;  // not owned; outlives the interceptor
  const std::shared_ptr<CallTags> tags_;
  const PeerResolver& real_peer_;  // the factory's
};

class LoggingInterceptor : public Interceptor {
 public:
  LoggingInterceptor(ServerRpcInfo* info, std::shared_ptr<CallTags> tags, const LoggerGetter* log)
      : info_(info),
        tags_(std::move(tags)),
        log_(log),
        start_(absl::Now()),
        callback_(dynamic_cast<grpc::CallbackServerContext*>(info->server_context()) != nullptr) {}

  ~LoggingInterceptor() override {
    std::optional<grpc::Status> pending;
    {
      absl::MutexLock lock(&mu_);
      pending = std::move(pending_);
    }
    // The close never came: the line goes out with what is known.
    if (pending.has_value()) Write(*pending);
  }

  void Intercept(InterceptorBatchMethods* methods) override {
    std::optional<grpc::Status> line;
    if (RequestLostAtStart(info_, methods)) {
      absl::MutexLock lock(&mu_);
      no_request_ = true;
    }
    // Whether the client cancelled is known on the callback API once its side has closed (the
    // check then only reads the close's result); on the synchronous API at any time, but the
    // check may run the close's hooks itself, so it is never made from within them.
    if (callback_ && methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_CLOSE)) {
      const bool cancelled = info_->server_context()->IsCancelled();
      absl::MutexLock lock(&mu_);
      closed_ = true;
      cancelled_ = cancelled;
      if (pending_.has_value()) {
        line = Cause(*pending_);
        pending_.reset();
      }
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      grpc::Status status = methods->GetSendStatus();
      bool lost;
      {
        absl::MutexLock lock(&mu_);
        end_ = absl::Now();
        lost = RequestLost(status);
      }
      const bool cancelled = lost && !callback_ && info_->server_context()->IsCancelled();
      absl::MutexLock lock(&mu_);
      if (!callback_) {
        closed_ = closed_ || cancelled;
        cancelled_ = cancelled_ || cancelled;
      }
      if (lost && callback_ && !closed_) {
        pending_ = std::move(status);
      } else {
        line = Cause(status);
      }
    }
    if (line.has_value()) Write(*line);
    methods->Proceed();
  }

 private:
  // The request never arrived whole and the recovery stage answered so.
  bool RequestLost(const grpc::Status& s) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return no_request_ && s.error_code() == grpc::StatusCode::INTERNAL &&
           s.error_message() == kUnparsableRequestMessage;
  }
  // What the access log shows of `s`: a lost request of a call the client cancelled was cut
  // off by the cancellation, not unparsable.
  grpc::Status Cause(const grpc::Status& s) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (cancelled_ && RequestLost(s)) {
      return grpc::Status(grpc::StatusCode::CANCELLED, std::string(kCancelledBeforeRequestMessage));
    }
    return s;
  }

  void Write(const grpc::Status& status) {
    CallRecord call;
    call.method = info_->method() ? info_->method() : "";
    std::string peer;
    {
      absl::MutexLock lock(&tags_->mu);
      peer = tags_->peer_address;
    }
    call.peer = peer;
    call.start = start_;
    {
      absl::MutexLock lock(&mu_);
      call.end = end_;
    }
    if (info_->server_context()->raw_deadline().tv_sec != INT64_MAX) {
      call.deadline = absl::FromChrono(info_->server_context()->deadline());
    }
    call.unary = info_->type() == ServerRpcInfo::Type::UNARY;
    call.status = &status;
    LogCall((*log_)(), call);
  }

  ServerRpcInfo* const info_;  // not owned; outlives the interceptor
  const std::shared_ptr<CallTags> tags_;
  const LoggerGetter* const log_;  // not owned; the factory outlives its calls
  const absl::Time start_;
  const bool callback_;  // a callback-API handler serves the call

  absl::Mutex mu_;                       // the hooks of one call may run on different threads
  absl::Time end_ ABSL_GUARDED_BY(mu_);  // the status was sent
  bool no_request_ ABSL_GUARDED_BY(mu_) = false;  // the request message never arrived whole
  bool closed_ ABSL_GUARDED_BY(mu_) = false;      // the client's side has closed
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;   // ... by cancelling the call
  std::optional<grpc::Status> pending_ ABSL_GUARDED_BY(mu_);  // a line waiting for the close
};

class RecoveryInterceptor : public Interceptor {
 public:
  RecoveryInterceptor(ServerRpcInfo* info, const LoggerGetter* log) : info_(info), log_(log) {}

  void Intercept(InterceptorBatchMethods* methods) override {
    if (RequestLostAtStart(info_, methods)) {
      // The request the handler needs never became a message: it was cut off (the client
      // cancelled) or could not be parsed.
      no_request_ = true;
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      grpc::Status s = methods->GetSendStatus();
      if (std::optional<grpc::Status> recovered =
              Recover(s, info_->method() ? info_->method() : "", (*log_)())) {
        methods->ModifySendStatus(*recovered);
      } else if (std::optional<grpc::Status> cause = RequestFailure(s)) {
        methods->ModifySendStatus(*cause);
      }
    }
    methods->Proceed();
  }

 private:
  // The answer to a call whose request never arrived whole, in place of what the runtime
  // answers then (the handler did not run): UNIMPLEMENTED without a message on the callback
  // API, which blames the server, and a parser's INTERNAL on the synchronous one. A client that
  // cancelled never sees it; the logging stage tells the two cases apart.
  std::optional<grpc::Status> RequestFailure(const grpc::Status& s) const {
    if (!no_request_ || s.ok()) return std::nullopt;
    return grpc::Status(grpc::StatusCode::INTERNAL, std::string(kUnparsableRequestMessage));
  }

  ServerRpcInfo* const info_;      // not owned; outlives the interceptor
  const LoggerGetter* const log_;  // not owned; the factory outlives its calls
  bool no_request_ = false;        // hooks of one call run one at a time
};

class RecoveryFactory : public ServerInterceptorFactoryInterface {
 public:
  // The factory owns the getter and lends its address to each interceptor, so it has to outlive
  // the calls it serves.
  explicit RecoveryFactory(LoggerGetter log) : log_(std::move(log)) {}
  Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    // gRPC takes ownership of the returned pointer, as it does for the other factories.
    return new RecoveryInterceptor(info, &log_);
  }

 private:
  const LoggerGetter log_;
};

class LoggingFactory : public ServerInterceptorFactoryInterface {
 public:
  LoggingFactory(LoggerGetter log, std::shared_ptr<TagHandoff> handoff)
      : log_(std::move(log)), handoff_(std::move(handoff)) {}
  Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    auto tags = std::make_shared<CallTags>();
    // Put() receives its own copy of the pointer. It has to come before the std::move below, which
    // leaves `tags` null.
    handoff_->Put(info, tags);
    return new LoggingInterceptor(info, std::move(tags), &log_);
  }

 private:
  const LoggerGetter log_;
  const std::shared_ptr<TagHandoff> handoff_;
};

class TaggingFactory : public ServerInterceptorFactoryInterface {
 public:
  TaggingFactory(std::shared_ptr<TagHandoff> handoff, PeerResolver real_peer)
      : handoff_(std::move(handoff)), real_peer_(std::move(real_peer)) {}
  Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    return new TaggingInterceptor(info, handoff_->Take(info), real_peer_);
  }

 private:
  const std::shared_ptr<TagHandoff> handoff_;
  const PeerResolver real_peer_;
};

}  // namespace

void LogCall(const logger::Logger& log, const CallRecord& call) {
  if (!log.Enabled(CodeLevel(call.status->error_code()))) return;
  const std::string_view full = call.method;
  std::string_view service, method = full;
  // "/package.Service/Method"
  if (size_t slash = full.find('/', 1);
      !full.empty() && full[0] == '/' && slash != std::string_view::npos) {
    service = full.substr(1, slash - 1);
    method = full.substr(slash + 1);
  }
  const std::string code = CodeName(call.status->error_code());
  const double ms = std::round(absl::ToDoubleMicroseconds(call.end - call.start)) / 1000.0;

  std::vector<logger::Field> fields;
  fields.reserve(10);
  fields.emplace_back("grpc.start_time", Rfc3339(call.start));
  if (call.deadline.has_value()) {
    fields.emplace_back("grpc.request.deadline", Rfc3339(*call.deadline));
  }
  fields.emplace_back("system", "grpc");
  fields.emplace_back("span.kind", "server");
  fields.emplace_back("grpc.service", service);
  fields.emplace_back("grpc.method", method);
  fields.emplace_back("peer.address", call.peer);
  if (!call.status->ok()) fields.emplace_back("error", ErrorText(*call.status));
  fields.emplace_back("grpc.code", code);
  fields.emplace_back("grpc.time_ms", ms);

  log.Log(CodeLevel(call.status->error_code()),
          absl::StrCat(
              call.unary ? "finished unary call with code " : "finished streaming call with code ",
              code),
          fields);
}

std::optional<grpc::Status> Recover(const grpc::Status& status, std::string_view method,
                                    const logger::Logger& event_log) {
  if (status.error_code() != grpc::StatusCode::UNKNOWN ||
      status.error_message() != kRuntimeExceptionMessage) {
    return std::nullopt;
  }
  event_log.Error("recover from grpc handler failure", {{"method", method}});
  return grpc::Status(grpc::StatusCode::INTERNAL, "grpc handler failed unexpectedly");
}

std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    // The canonical codes run from 0 to 16, so a value of 17 would be written as "Code(17)".
    default:
      return fmt::format("Code({})", static_cast<int>(code));
  }
}

// Also decides how visible a failure is in the access log, so moving a code to another group
// changes which calls stand out there.
logger::Level CodeLevel(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::ALREADY_EXISTS:
    case grpc::StatusCode::UNAUTHENTICATED:
      return logger::Level::kInfo;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNAVAILABLE:
      return logger::Level::kWarn;
    // Covers UNKNOWN, UNIMPLEMENTED, INTERNAL and DATA_LOSS as well as codes outside the canonical
    // set.
    default:
      return logger::Level::kError;
  }
}

std::vector<std::unique_ptr<ServerInterceptorFactoryInterface>> MakeInterceptors(
    LoggerGetter access_log, LoggerGetter event_log, PeerResolver real_peer) {
  auto handoff = std::make_shared<TagHandoff>();
  std::vector<std::unique_ptr<ServerInterceptorFactoryInterface>> list;
  list.push_back(std::make_unique<RecoveryFactory>(std::move(event_log)));
  list.push_back(std::make_unique<LoggingFactory>(std::move(access_log), handoff));
  list.push_back(std::make_unique<TaggingFactory>(handoff, std::move(real_peer)));
  return list;
}

}  // namespace zintra::rpcserver
