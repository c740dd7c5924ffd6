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

// Keeps only the message; the original status code is dropped in favour of the one GrpcNormalError
// chooses.
grpc::Status Refused(const absl::Status& s) {
  return grpcutils::GrpcNormalError(std::string(s.message()));
}

}  // namespace

grpc::Status StatusServer::DoGetVersion(const rpcserver::Caller&, const ::local::VerReq&,
                                        ::local::Version* rep) {
  rep->set_version(version::GetVersion());
  return grpc::Status::OK;
}

grpc::Status StatusServer::DoSetLogLevel(const rpcserver::Caller&, const ::local::LogLevel& req,
                                         ::local::LogLevel* rep) {
  if (absl::Status s = logger::SetLevel(req.level()); !s.ok()) {
    // The error names the refused level; a long one is cut so that the answer stays small.
    return grpcutils::GrpcNormalError(absl::StrCat("unknown log level: ", EchoCut(req.level())));
  }
  *rep = req;
  return grpc::Status::OK;
}

grpc::Status StatusServer::DoGetLogLevel(const rpcserver::Caller&, const ::local::LogLevelReq&,
                                         ::local::LogLevel* rep) {
  rep->set_level(logger::GetLevel());
  return grpc::Status::OK;
}

grpc::Status StatusServer::DoSetQPSLimit(const rpcserver::Caller&, const ::local::QPS& req,
                                         ::local::QPS* rep) {
  if (qps_ == nullptr) return NoLimiter();
  if (absl::Status s = qps_->SetQPS(req.qps()); !s.ok()) return Refused(s);
  *rep = req;
  return grpc::Status::OK;
}

grpc::Status StatusServer::DoSetBandwidthLimit(const rpcserver::Caller&,
                                               const ::local::Bandwidth& req,
                                               ::local::Bandwidth* rep) {
  if (bandwidth_ == nullptr) return NoLimiter();
  if (absl::Status s = bandwidth_->SetBandwidth(req.bandwidth()); !s.ok()) return Refused(s);
  rep->set_bandwidth(bandwidth_->GetBandwidth());
  return grpc::Status::OK;
}

grpc::Status StatusServer::DoGetLimit(const rpcserver::Caller&, const ::local::LimitReq&,
                                      ::local::Limit* rep) {
  if (qps_ == nullptr || bandwidth_ == nullptr) return NoLimiter();
  rep->set_qps(qps_->GetQPS());
  rep->set_bandwidth(bandwidth_->GetBandwidth());
  return grpc::Status::OK;
}

// Each gRPC handler runs the body its direct method runs.
#define ZINTRA_STATUS_METHOD(Name, Req, Rep)                                                    \
  grpc::ServerUnaryReactor* StatusServer::Name(Ctx* ctx, const ::local::Req* req,               \
                                               ::local::Rep* rep) {                             \
    return rpcserver::Unary(ctx, [&] { return Do##Name(rpcserver::Caller(*ctx), *req, rep); }); \
  }
ZINTRA_STATUS_METHOD(GetVersion, VerReq, Version)
ZINTRA_STATUS_METHOD(SetLogLevel, LogLevel, LogLevel)
ZINTRA_STATUS_METHOD(GetLogLevel, LogLevelReq, LogLevel)
ZINTRA_STATUS_METHOD(SetQPSLimit, QPS, QPS)
ZINTRA_STATUS_METHOD(SetBandwidthLimit, Bandwidth, Bandwidth)
ZINTRA_STATUS_METHOD(GetLimit, LimitReq, Limit)
#undef ZINTRA_STATUS_METHOD

std::vector<rpcserver::UnaryMethod> StatusServer::UnaryMethods() {
  using rpcserver::Blocking;
  using rpcserver::Caller;
  using rpcserver::MakeUnaryMethod;
  // None of them blocks: the level is atomic, the limiters only take their own short locks.
  return {
      MakeUnaryMethod<::local::VerReq, ::local::Version>(
          "/local.Status/GetVersion", Blocking::kNo,
          [this](const Caller& c, const auto& req, auto* rep) {
            return DoGetVersion(c, req, rep);
          }),
      MakeUnaryMethod<::local::LogLevel, ::local::LogLevel>(
          "/local.Status/SetLogLevel", Blocking::kNo,
          [this](const Caller& c, const auto& req, auto* rep) {
            return DoSetLogLevel(c, req, rep);
          }),
      MakeUnaryMethod<::local::LogLevelReq, ::local::LogLevel>(
          "/local.Status/GetLogLevel", Blocking::kNo,
          [this](const Caller& c, const auto& req, auto* rep) {
            return DoGetLogLevel(c, req, rep);
          }),
      MakeUnaryMethod<::local::QPS, ::local::QPS>(
          "/local.Status/SetQPSLimit", Blocking::kNo,
          [this](const Caller& c, const auto& req, auto* rep) {
            return DoSetQPSLimit(c, req, rep);
          }),
      MakeUnaryMethod<::local::Bandwidth, ::local::Bandwidth>(
          "/local.Status/SetBandwidthLimit", Blocking::kNo,
          [this](const Caller& c, const auto& req, auto* rep) {
            return DoSetBandwidthLimit(c, req, rep);
          }),
      MakeUnaryMethod<::local::LimitReq, ::local::Limit>(
          "/local.Status/GetLimit", Blocking::kNo,
          [this](const Caller& c, const auto& req, auto* rep) { return DoGetLimit(c, req, rep); }),
  };
}

}  // namespace zintra::local
