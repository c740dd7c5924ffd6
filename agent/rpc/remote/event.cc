#include "agent/rpc/remote/event.h"

#include <vector>

#include "agent/lib/agentttl/agentttl.h"

namespace zintra::remoterpc {

grpc::ServerUnaryReactor* EventServer::Push(grpc::CallbackServerContext* ctx,
                                            const ::remote::EventMsgs* req,
                                            ::remote::PushEventMsgRep*) {
  if (auto* refused = RateCheck(env_, ctx, "/remote.Event/Push")) return refused;
  absl::StatusOr<int64_t> ttl = agentttl::LoopCheck(*ctx, env_.max_ttl);
  if (!ttl.ok()) return FinishUnary(ctx, PlainError(ttl.status()));
  events_.PushMsgToServer(std::vector<::remote::EventMsg>(req->msgs().begin(), req->msgs().end()),
                          *ttl);
  return FinishUnary(ctx, grpc::Status::OK);
}

}  // namespace zintra::remoterpc
