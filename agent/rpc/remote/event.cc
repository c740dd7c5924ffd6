#include "agent/rpc/remote/event.h"

#include <vector>

#include "absl/strings/str_cat.h"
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
    // The same refusal as a publisher on the local endpoint gets: a child's events take the
    // same buffers upstream, so one oversized event is refused whole, with nothing kept.
    if (max_data_size_ != 0) {
      for (const ::remote::EventMsg& m : req->msgs()) {
        if (m.data().size() <= max_data_size_) continue;
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            absl::StrCat("event data too large: ", m.data().size(),
                                         " bytes, the limit is ", max_data_size_, " bytes"));
      }
    }
    events_.PushMsgToServer(std::vector<::remote::EventMsg>(req->msgs().begin(), req->msgs().end()),
                            *ttl);
    return grpc::Status::OK;
  });
}

}  // namespace zintra::remoterpc
