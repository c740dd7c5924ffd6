#include "agent/rpc/remote/config.h"

#include <string>
#include <vector>

#include "agent/lib/agentttl/agentttl.h"

namespace zintra::remoterpc {
namespace {

constexpr char kGetVersion[] = "/remote.Config/GetVersion";
constexpr char kGetIndex[] = "/remote.Config/GetIndex";
constexpr char kGetConfig[] = "/remote.Config/GetConfig";

}  // namespace

grpc::ServerUnaryReactor* ConfigServer::GetVersion(grpc::CallbackServerContext* ctx,
                                                   const ::remote::AgentID* req,
                                                   ::remote::ConfigVersion* rep) {
  if (auto* refused = RateCheck(env_, ctx, kGetVersion)) return refused;
  absl::StatusOr<int64_t> ttl = agentttl::LoopCheck(*ctx, env_.max_ttl);
  if (!ttl.ok()) return FinishUnary(ctx, PlainError(ttl.status()));
  return OffloadUnary(env_, ctx, [this, req, rep, t = *ttl] {
    absl::StatusOr<::remote::ConfigVersion> v = config_.GetVersion(req->id(), t);
    if (!v.ok()) return NormalError(v.status());
    *rep = std::move(*v);
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* ConfigServer::GetIndex(grpc::CallbackServerContext* ctx,
                                                 const ::remote::ConfigVersion* req,
                                                 ::remote::ConfigIndex* rep) {
  if (auto* refused = RateCheck(env_, ctx, kGetIndex)) return refused;
  absl::StatusOr<int64_t> ttl = agentttl::LoopCheck(*ctx, env_.max_ttl);
  if (!ttl.ok()) return FinishUnary(ctx, PlainError(ttl.status()));
  return OffloadUnary(env_, ctx, [this, req, rep, t = *ttl] {
    absl::StatusOr<::remote::ConfigIndex> index = config_.GetIndex(req->md5(), t);
    if (!index.ok()) return NormalError(index.status());
    *rep = std::move(*index);
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* ConfigServer::GetConfig(grpc::CallbackServerContext* ctx,
                                                  const ::remote::ConfigRequest* req,
                                                  ::remote::ConfigResponse* rep) {
  if (auto* refused = RateCheck(env_, ctx, kGetConfig)) return refused;
  absl::StatusOr<int64_t> ttl = agentttl::LoopCheck(*ctx, env_.max_ttl);
  if (!ttl.ok()) return FinishUnary(ctx, PlainError(ttl.status()));
  return OffloadUnary(env_, ctx, [this, req, rep, t = *ttl] {
    const std::vector<std::string> md5s(req->md5s().begin(), req->md5s().end());
    absl::StatusOr<std::vector<::remote::ConfigItem>> items = config_.GetConfig(md5s, t);
    if (!items.ok()) return NormalError(items.status());
    for (::remote::ConfigItem& item : *items) *rep->add_config() = std::move(item);
    return grpc::Status::OK;
  });
}

}  // namespace zintra::remoterpc
