#include "agent/rpc/local/status.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "agent/rpc/local/echo.h"
#include "lib/grpcutils/error.h"
#include "lib/logger/logger.h"
#include "lib/rpcserver/unary.h"
#include "lib/version/version.h"

namespace zintra::local {
namespace {

grpc::Status NoLimiter() {
  return grpc::Status(grpc::StatusCode::INTERNAL, "limiter not set: the agent is not a proxy");
}

grpc::Status Refused(const absl::Status& s) {
  return grpcutils::GrpcNormalError(std::string(s.message()));
}

}  // namespace

grpc::ServerUnaryReactor* StatusServer::GetVersion(Ctx* ctx, const ::local::VerReq*,
                                                   ::local::Version* rep) {
  return rpcserver::Unary(ctx, [&] {
    rep->set_version(version::GetVersion());
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* StatusServer::SetLogLevel(Ctx* ctx, const ::local::LogLevel* req,
                                                    ::local::LogLevel* rep) {
  return rpcserver::Unary(ctx, [&] {
    if (absl::Status s = logger::SetLevel(req->level()); !s.ok()) {
      // The error names the refused level; a long one is cut so that the answer stays small.
      return grpcutils::GrpcNormalError(absl::StrCat("unknown log level: ", EchoCut(req->level())));
    }
    *rep = *req;
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* StatusServer::GetLogLevel(Ctx* ctx, const ::local::LogLevelReq*,
                                                    ::local::LogLevel* rep) {
  return rpcserver::Unary(ctx, [&] {
    rep->set_level(logger::GetLevel());
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* StatusServer::SetQPSLimit(Ctx* ctx, const ::local::QPS* req,
                                                    ::local::QPS* rep) {
  return rpcserver::Unary(ctx, [&] {
    if (qps_ == nullptr) return NoLimiter();
    if (absl::Status s = qps_->SetQPS(req->qps()); !s.ok()) return Refused(s);
    *rep = *req;
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* StatusServer::SetBandwidthLimit(Ctx* ctx, const ::local::Bandwidth* req,
                                                          ::local::Bandwidth* rep) {
  return rpcserver::Unary(ctx, [&] {
    if (bandwidth_ == nullptr) return NoLimiter();
    if (absl::Status s = bandwidth_->SetBandwidth(req->bandwidth()); !s.ok()) return Refused(s);
    rep->set_bandwidth(bandwidth_->GetBandwidth());
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* StatusServer::GetLimit(Ctx* ctx, const ::local::LimitReq*,
                                                 ::local::Limit* rep) {
  return rpcserver::Unary(ctx, [&] {
    if (qps_ == nullptr || bandwidth_ == nullptr) return NoLimiter();
    rep->set_qps(qps_->GetQPS());
    rep->set_bandwidth(bandwidth_->GetBandwidth());
    return grpc::Status::OK;
  });
}

}  // namespace zintra::local
