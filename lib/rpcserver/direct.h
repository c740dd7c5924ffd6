// Unary methods that a server answers both over gRPC and to in-process callers (the HTTP/JSON
// gateway) without a gRPC call in between: a gRPC round trip in the same process costs several
// thread hand-offs per request, far more than the methods themselves.
//
// A service states each such method once, as a UnaryMethod whose body its gRPC handler runs
// too (Caller(ctx) gives the body what it needs of the call). A DirectDispatcher, made by the
// Server from its own options, runs a body for an in-process caller with what the server's
// middleware (interceptors.h) gives a gRPC caller, through the same code: the request and
// response size bounds with the runtime's answers (RESOURCE_EXHAUSTED), recovery of a body
// that threw (RunBody, Recover: INTERNAL), and the access-log line (LogCall) naming the
// caller's own address. A call that never reached a gRPC handler (refused for its size) gets
// no line either way.
//
//   grpc::ServerUnaryReactor* GetVersion(Ctx* ctx, const VerReq* req, Version* rep) override {
//     return rpcserver::Unary(ctx, [&] { return Version(rpcserver::Caller(*ctx), *req, rep); });
//   }
//   std::vector<rpcserver::UnaryMethod> UnaryMethods() {
//     return {rpcserver::MakeUnaryMethod<VerReq, Version>(
//         "/local.Status/GetVersion", rpcserver::Blocking::kNo,
//         [this](const rpcserver::Caller& c, const VerReq& req, Version* rep) {
//           return Version(c, req, rep);
//         })};
//   }
//
// Thread-safety: Add() before the first Find(); Find() and Call() from any thread. A body runs
// on its caller's thread: one that may block must say so (Blocking::kYes), so that callers on
// I/O threads move it elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "google/protobuf/message.h"
#include "grpcpp/server_context.h"
#include "grpcpp/support/status.h"
#include "grpcpp/support/string_ref.h"
#include "lib/rpcserver/interceptors.h"

namespace zintra::rpcserver {

using ClientMetadata = std::multimap<grpc::string_ref, grpc::string_ref>;

// What a method body knows of its caller, whichever way the call came.
class Caller {
 public:
  explicit Caller(const grpc::ServerContextBase& ctx) : metadata_(ctx.client_metadata()) {}
  explicit Caller(const ClientMetadata& metadata) : metadata_(metadata) {}
  const ClientMetadata& client_metadata() const { return metadata_; }

 private:
  const ClientMetadata& metadata_;
};

enum class Blocking { kNo, kYes };

using UnaryBody = std::function<grpc::Status(const Caller&, const google::protobuf::Message& req,
                                             google::protobuf::Message* rep)>;

struct UnaryMethod {
  std::string name;  // "/package.Service/Method"
  Blocking blocking = Blocking::kNo;
  UnaryBody body;  // gets messages of the method's request and response types
};

template <typename Req, typename Rep, typename Fn>
UnaryMethod MakeUnaryMethod(std::string name, Blocking blocking, Fn fn) {
  return UnaryMethod{
      std::move(name), blocking,
      [fn = std::move(fn)](const Caller& caller, const google::protobuf::Message& req,
                           google::protobuf::Message* rep) {
        return fn(caller, static_cast<const Req&>(req), static_cast<Rep*>(rep));
      }};
}

// An in-process caller: its address as the access line shows it and its call metadata.
struct DirectCaller {
  std::string peer;
  ClientMetadata metadata;  // views into storage the caller keeps alive for the call
};

class DirectDispatcher {
 public:
  // Bytes; 0: the runtime's defaults (4 MiB received, sent unbounded).
  DirectDispatcher(int64_t max_recv_bytes, int64_t max_send_bytes, LoggerGetter access_log,
                   LoggerGetter event_log);

  void Add(std::vector<UnaryMethod> methods);
  // Null when `name` was not added.
  const UnaryMethod* Find(std::string_view name) const;

  // Runs `m` for `caller` on this thread as the server's middleware runs a gRPC call of it;
  // the final status (the access line's). `rep` holds the answer when it is OK.
  grpc::Status Call(const UnaryMethod& m, const DirectCaller& caller,
                    const google::protobuf::Message& req, google::protobuf::Message* rep) const;

 private:
  const int64_t max_recv_bytes_;
  const int64_t max_send_bytes_;
  const LoggerGetter access_log_;
  const LoggerGetter event_log_;
  absl::flat_hash_map<std::string, std::unique_ptr<const UnaryMethod>> methods_;
};

}  // namespace zintra::rpcserver
