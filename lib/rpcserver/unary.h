// Unary handlers on the callback API: the handler body runs on the gRPC thread that received
// the call and must not block. A body that throws fails the call the way the runtime fails a
// throwing synchronous handler, so the recovery stage of interceptors.h turns it into INTERNAL
// for both kinds of handler.
//
//   grpc::ServerUnaryReactor* GetVersion(grpc::CallbackServerContext* ctx, const Req* req,
//                                        Rep* rep) override {
//     return rpcserver::Unary(ctx, [&] { rep->set_version("1.0.3"); return grpc::Status::OK; });
//   }
//
// Thread-safe: stateless.
#pragma once

#include <utility>

#include "grpcpp/server_context.h"
#include "grpcpp/support/server_callback.h"
#include "grpcpp/support/status.h"
#include "lib/rpcserver/interceptors.h"

namespace zintra::rpcserver {

template <typename Body>
grpc::ServerUnaryReactor* Unary(grpc::CallbackServerContext* ctx, Body&& body) {
  const grpc::Status status = RunBody(std::forward<Body>(body));
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  reactor->Finish(status);
  return reactor;
}

}  // namespace zintra::rpcserver
