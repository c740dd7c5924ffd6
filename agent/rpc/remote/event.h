// EventServer: the proxy's Event service. Pushed events go to the event manager's send buffer
// with the call's hop count, and travel on with its next upload.
//
// Thread-safe; holds no state of its own. `env` and `events` must outlive it.
#pragma once

#include "agent/rpc/remote/common.h"
#include "agent/rpc/remote/deps.h"
#include "pb/remote/event.grpc.pb.h"

namespace zintra::remoterpc {

class EventServer final : public ::remote::Event::CallbackService {
 public:
  EventServer(const HandlerEnv& env, EventSink& events) : env_(env), events_(events) {}

  grpc::ServerUnaryReactor* Push(grpc::CallbackServerContext* ctx, const ::remote::EventMsgs* req,
                                 ::remote::PushEventMsgRep* rep) override;

 private:
  const HandlerEnv& env_;
  EventSink& events_;
};

}  // namespace zintra::remoterpc
