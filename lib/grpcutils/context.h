// Carrying a zintrasync::Context over to one gRPC client call.
//
// Thread-safe (the binding only touches the ClientContext through gRPC's thread-safe
// TryCancel once the call may have started).
#pragma once

#include "grpcpp/client_context.h"
#include "lib/zintrasync/context.h"

namespace zintra::grpcutils {

// Applies `ctx` to `cc` before the call starts: the deadline (when `ctx` has one), the outgoing
// metadata, and a cancellation hook that calls cc->TryCancel() when `ctx` is cancelled (at
// once when it already is: the call then fails CANCELLED as soon as it starts).
//
// The caller keeps the returned registration alive for the whole call and destroys it before
// `cc`; destroying it guarantees that the hook is neither running nor will run.
[[nodiscard]] zintrasync::Context::CallbackRegistration BindContext(
    const zintrasync::ContextPtr& ctx, grpc::ClientContext* cc);

}  // namespace zintra::grpcutils
