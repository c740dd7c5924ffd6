// StatusServer: the local.Status service: the agent's version, the shared log level and the
// proxy's rate limits.
//
// The limiters exist only on a proxy; without them the limit methods answer INTERNAL. Refused
// values (an unknown level, a negative limit) answer FAILED_PRECONDITION with the error text
// and change nothing; a refused level is repeated in the text cut to its first 64 bytes.
//
// Callback-API handlers: each runs on the gRPC thread that received the call and never
// blocks. Each method is also a direct method (UnaryMethods(), rpcserver/direct.h) that runs
// the same body. Thread-safe (the level is atomic, the limiters serialise themselves).
#pragma once

#include <vector>

#include "grpcpp/server_context.h"
#include "grpcpp/support/server_callback.h"
#include "lib/limit/bandwidth.h"
#include "lib/limit/qps.h"
#include "lib/rpcserver/direct.h"
#include "pb/local/status.grpc.pb.h"

namespace zintra::local {

class StatusServer : public ::local::Status::CallbackService {
 public:
  // Both limiters are not owned, may be null, and must outlive the server.
  StatusServer(limit::QPSLimiter* qps, limit::BandwidthLimiter* bandwidth)
      : qps_(qps), bandwidth_(bandwidth) {}

  using Ctx = grpc::CallbackServerContext;
  grpc::ServerUnaryReactor* GetVersion(Ctx* ctx, const ::local::VerReq* req,
                                       ::local::Version* rep) override;
  grpc::ServerUnaryReactor* SetLogLevel(Ctx* ctx, const ::local::LogLevel* req,
                                        ::local::LogLevel* rep) override;
  grpc::ServerUnaryReactor* GetLogLevel(Ctx* ctx, const ::local::LogLevelReq* req,
                                        ::local::LogLevel* rep) override;
  grpc::ServerUnaryReactor* SetQPSLimit(Ctx* ctx, const ::local::QPS* req,
                                        ::local::QPS* rep) override;
  grpc::ServerUnaryReactor* SetBandwidthLimit(Ctx* ctx, const ::local::Bandwidth* req,
                                              ::local::Bandwidth* rep) override;
  grpc::ServerUnaryReactor* GetLimit(Ctx* ctx, const ::local::LimitReq* req,
                                     ::local::Limit* rep) override;

  // The methods above, for in-process callers; they must not outlive the server.
  std::vector<rpcserver::UnaryMethod> UnaryMethods();

 private:
  using Caller = rpcserver::Caller;
  grpc::Status DoGetVersion(const Caller& c, const ::local::VerReq& req, ::local::Version* rep);
  grpc::Status DoSetLogLevel(const Caller& c, const ::local::LogLevel& req, ::local::LogLevel* rep);
  grpc::Status DoGetLogLevel(const Caller& c, const ::local::LogLevelReq& req,
                             ::local::LogLevel* rep);
  grpc::Status DoSetQPSLimit(const Caller& c, const ::local::QPS& req, ::local::QPS* rep);
  grpc::Status DoSetBandwidthLimit(const Caller& c, const ::local::Bandwidth& req,
                                   ::local::Bandwidth* rep);
  grpc::Status DoGetLimit(const Caller& c, const ::local::LimitReq& req, ::local::Limit* rep);

  limit::QPSLimiter* const qps_;              // not owned; null unless a proxy
  limit::BandwidthLimiter* const bandwidth_;  // not owned; null unless a proxy
};

}  // namespace zintra::local
