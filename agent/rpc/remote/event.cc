#include "agent/rpc/remote/event.h"

#include <vector>

#include "agent/lib/agentttl/agentttl.h"
#include "lib/rpcserver/unary.h"

namespace zintra::remoterpc {

grpc::ServerUnaryReactor* EventServer::Push(grpc::CallbackServerContext* ctx,
                                            const ::remote::EventMsgs* req,
                                            ::remote::PushEventMsgRep*) {
  if (auto* refused = RateCheck(env_, ctx, "/remote.Event/Push")) return refused;
  return rpcserver::Unary(ctx, [&]() -> grpc::Status {
    absl::StatusOr<int64_t> ttl = agentttl::LoopCheck(*ctx, env_.max_ttl);
    if (!ttl.ok()) return PlainError(ttl.status());
    events_.PushMsgToServer(std::vector<::remote::EventMsg>(req->msgs().begin(), req->msgs().end()),
                            *ttl);
    return grpc::Status::OK;
  });
}

}  // namespace zintra::remoterpc
