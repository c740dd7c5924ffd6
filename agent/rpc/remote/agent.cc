#include "agent/rpc/remote/agent.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "agent/lib/agentttl/agentttl.h"
#include "grpcpp/client_context.h"
#include "lib/grpcutils/addr.h"
#include "lib/grpcutils/context.h"
#include "lib/rpcserver/unary.h"

namespace zintra::remoterpc {
namespace {

constexpr char kPing[] = "/remote.Agent/Ping";
constexpr char kGetID[] = "/remote.Agent/GetID";
constexpr char kGetServer[] = "/remote.Agent/GetServer";
constexpr char kSendStatus[] = "/remote.Agent/SendStatus";

// One call forwarded upstream: the child's call and the upstream call it waits for. Deletes
// itself when the child's call is done, which is after the upstream call has ended (the
// child's call is finished from the upstream call's completion only).
template <typename Req>
class ForwardReactor final : public grpc::ServerUnaryReactor {
 public:
  ForwardReactor(upstream::ConnUse use, int64_t ttl, Req req)
      : use_(std::move(use)), stub_(::remote::Agent::NewStub(use_.conn)), req_(std::move(req)) {
    binding_ = grpcutils::BindContext(
        agentttl::GetNewTTLCtx(zintrasync::Context::Background(), ttl), &cc_);
  }

  // Starts the upstream call with `start(async stub, client context, request, done)`.
  template <typename Start>
  void Begin(Start start) {
    start(stub_->async(), &cc_, &req_, [this](grpc::Status s) {
      // The upstream's answer or error is passed on unchanged and not counted: a failure of
      // the upstream on a child's behalf says nothing about this proxy's own link.
      use_.server_conn->UserDone();
      Finish(s);
    });
  }

  // Runs on a gRPC thread; the upstream call may already be over (then this does nothing).
  void OnCancel() override { cc_.TryCancel(); }
  void OnDone() override { delete this; }

 private:
  upstream::ConnUse use_;
  std::unique_ptr<::remote::Agent::Stub> stub_;
  Req req_;
  grpc::ClientContext cc_;
  // After cc_: destroyed first, as BindContext requires.
  zintrasync::Context::CallbackRegistration binding_;
};

}  // namespace

grpc::ServerUnaryReactor* AgentServer::Ping(grpc::CallbackServerContext* ctx,
                                            const ::remote::AgentID* req, ::remote::PingRep*) {
  if (auto* refused = RateCheck(env_, ctx, kPing)) return refused;
  const logger::Logger& log = *env_.log;
  absl::StatusOr<std::string> addr = grpcutils::GetClientAddr(ctx);
  if (!addr.ok()) log.Error("parse client addr in ping fail", {{"error", addr.status()}});
  const std::string shown = addr.ok() ? *addr : "";
  log.Debug("recv agent ping", {{"addr", shown}, {"id", req->id()}});
  const std::string own = env_.agent_id ? env_.agent_id() : "";
  if (!own.empty() && own == req->id()) {
    log.Error("connect loop", {{"addr", shown}});
    return FinishUnary(ctx, PlainError(absl::UnknownError("connect LOOP")));
  }
  return FinishUnary(ctx, grpc::Status::OK);
}

grpc::ServerUnaryReactor* AgentServer::GetServer(grpc::CallbackServerContext* ctx,
                                                 const ::remote::AgentID* req,
                                                 ::remote::ServerAddr* rep) {
  if (auto* refused = RateCheck(env_, ctx, kGetServer)) return refused;
  absl::StatusOr<int64_t> ttl = agentttl::LoopCheck(*ctx, env_.max_ttl);
  if (!ttl.ok()) return FinishUnary(ctx, PlainError(ttl.status()));
  absl::StatusOr<upstream::ConnUse> use = up_.GetConn();
  if (!use.ok()) {
    return FinishUnary(ctx, PlainError(absl::UnknownError(absl::StrCat(
                                "proxy upstream is disabled: ", use.status().message()))));
  }
  auto* f = new ForwardReactor<::remote::AgentID>(std::move(*use), *ttl, *req);
  f->Begin([rep](auto* async, grpc::ClientContext* cc, const ::remote::AgentID* r, auto done) {
    async->GetServer(cc, r, rep, std::move(done));
  });
  return f;
}

grpc::ServerUnaryReactor* AgentServer::GetID(grpc::CallbackServerContext* ctx,
                                             const ::remote::AgentIP* req, ::remote::AgentID* rep) {
  if (auto* refused = RateCheck(env_, ctx, kGetID)) return refused;
  absl::StatusOr<int64_t> ttl = agentttl::LoopCheck(*ctx, env_.max_ttl);
  if (!ttl.ok()) return FinishUnary(ctx, PlainError(ttl.status()));
  ::remote::AgentIP forwarded = *req;
  if (forwarded.remote().empty()) {
    auto ip_port = grpcutils::GetClientIPPort(ctx);
    if (!ip_port.ok()) return FinishUnary(ctx, NormalError(ip_port.status()));
    forwarded.set_remote(ip_port->first);
  }
  absl::StatusOr<upstream::ConnUse> use = up_.GetConn();
  if (!use.ok()) return FinishUnary(ctx, NormalError(use.status()));
  auto* f = new ForwardReactor<::remote::AgentIP>(std::move(*use), *ttl, std::move(forwarded));
  f->Begin([rep](auto* async, grpc::ClientContext* cc, const ::remote::AgentIP* r, auto done) {
    async->GetID(cc, r, rep, std::move(done));
  });
  return f;
}

grpc::ServerUnaryReactor* AgentServer::SendStatus(grpc::CallbackServerContext* ctx,
                                                  const ::remote::AgentsStatus* req,
                                                  ::remote::SendStatusRep*) {
  if (auto* refused = RateCheck(env_, ctx, kSendStatus)) return refused;
  return rpcserver::Unary(ctx, [&]() -> grpc::Status {
    absl::StatusOr<int64_t> ttl = agentttl::LoopCheck(*ctx, env_.max_ttl);
    if (!ttl.ok()) return PlainError(ttl.status());
    absl::StatusOr<std::string> addr = grpcutils::GetClientAddr(ctx);
    if (!addr.ok()) return NormalError(addr.status());
    // The batch's own id is not used: every record names its agent.
    std::vector<::remote::AgentStatus> statuses(req->agents().begin(), req->agents().end());
    absl::Status s = agents_.UploadAgentStatus(*addr, std::move(statuses), *ttl);
    return s.ok() ? grpc::Status::OK : NormalError(s);
  });
}

}  // namespace zintra::remoterpc
