#include "agent/rpc/local/status.h"

#include <string>

#include "lib/grpcutils/error.h"
#include "lib/logger/logger.h"
#include "lib/version/version.h"

namespace zintra::local {
namespace {

grpc::Status NoLimiter() {
  return grpc::Status(grpc::StatusCode::INTERNAL, "limiter not set: the agent is not a proxy");
}

}  // namespace

grpc::Status statusServer::GetVersion(grpc::ServerContext*, const ::local::VerReq*,
                                      ::local::Version* rep) {
  rep->set_version(version::GetVersion());
  return grpc::Status::OK;
}

grpc::Status statusServer::SetLogLevel(grpc::ServerContext*, const ::local::LogLevel* req,
                                       ::local::LogLevel* rep) {
  if (absl::Status s = logger::SetLevel(req->level()); !s.ok()) {
    return grpcutils::GrpcNormalError(std::string(s.message()));
  }
  *rep = *req;
  return grpc::Status::OK;
}

grpc::Status statusServer::GetLogLevel(grpc::ServerContext*, const ::local::LogLevelReq*,
                                       ::local::LogLevel* rep) {
  rep->set_level(logger::GetLevel());
  return grpc::Status::OK;
}

grpc::Status statusServer::SetQPSLimit(grpc::ServerContext*, const ::local::QPS* req,
                                       ::local::QPS* rep) {
  if (qps_ == nullptr) return NoLimiter();
  if (absl::Status s = qps_->SetQPS(req->qps()); !s.ok()) {
    return grpcutils::GrpcNormalError(std::string(s.message()));
  }
  *rep = *req;
  return grpc::Status::OK;
}

grpc::Status statusServer::SetBandwidthLimit(grpc::ServerContext*, const ::local::Bandwidth* req,
                                             ::local::Bandwidth* rep) {
  if (bandwidth_ == nullptr) return NoLimiter();
  if (absl::Status s = bandwidth_->SetBandwidth(req->bandwidth()); !s.ok()) {
    return grpcutils::GrpcNormalError(std::string(s.message()));
  }
  rep->set_bandwidth(bandwidth_->GetBandwidth());
  return grpc::Status::OK;
}

grpc::Status statusServer::GetLimit(grpc::ServerContext*, const ::local::LimitReq*,
                                    ::local::Limit* rep) {
  if (qps_ == nullptr || bandwidth_ == nullptr) return NoLimiter();
  rep->set_qps(qps_->GetQPS());
  rep->set_bandwidth(bandwidth_->GetBandwidth());
  return grpc::Status::OK;
}

}  // namespace zintra::local
