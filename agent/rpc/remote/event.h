// EventServer: the proxy's Event service. Pushed events go to the event manager's send buffer
// with the call's hop count, and travel on with its next upload. A call carrying an event whose
// data is larger than `max_data_size` bytes (event.max_data_size; 0: no limit) is refused whole
// with INVALID_ARGUMENT.
//
// Thread-safe; holds no state of its own. `env` and `events` must outlive it.
#pragma once

#include <cstddef>

#include "agent/rpc/remote/common.h"
#include "agent/rpc/remote/deps.h"
#include "pb/remote/event.grpc.pb.h"

namespace zintra::remoterpc {

class EventServer final : public ::remote::Event::CallbackService {
 public:
  EventServer(const HandlerEnv& env, EventSink& events, size_t max_data_size)
      : env_(env), events_(events), max_data_size_(max_data_size) {}

  grpc::ServerUnaryReactor* Push(grpc::CallbackServerContext* ctx, const ::remote::EventMsgs* req,
                                 ::remote::PushEventMsgRep* rep) override;

 private:
  const HandlerEnv& env_;
  EventSink& events_;
  const size_t max_data_size_;
};

}  // namespace zintra::remoterpc
