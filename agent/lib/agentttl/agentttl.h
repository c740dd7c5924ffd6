// The proxy hop count. Every agent that sends a request on adds one to the count carried in the
// gRPC metadata key "ttl" (decimal text); an agent's own calls carry "1". A proxy refuses a
// request whose count has reached its limit (rpc.remote.max_ttl), so that proxies forwarding to
// each other cannot circulate a request for ever.
//
// Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <map>

#include "absl/status/statusor.h"
#include "grpcpp/server_context.h"
#include "grpcpp/support/string_ref.h"
#include "lib/zintrasync/context.h"

namespace zintra::agentttl {

inline constexpr char kTTLKey[] = "ttl";

// The hop count of an incoming call. A call without "ttl" counts 0 hops and is never refused;
// with several values the first one counts. Errors, both plain (they reach the caller as
// UNKNOWN and count against its connection):
//   "invalid ttl \"%s\": not a valid integer"  the first value (even empty) is no integer;
//   "ttl %d reach max %d, loop"            the count is not below `max_ttl`.
absl::StatusOr<int64_t> LoopCheck(const grpc::ServerContextBase& ctx, int64_t max_ttl);

// LoopCheck on the client metadata of a call.
absl::StatusOr<int64_t> LoopCheckMetadata(
    const std::multimap<grpc::string_ref, grpc::string_ref>& metadata, int64_t max_ttl);

// A child of `ctx` (same deadline and cancellation) whose outgoing metadata are exactly
// "ttl" = ttl + 1; whatever metadata `ctx` carried are dropped, not merged.
zintrasync::ContextPtr GetNewTTLCtx(const zintrasync::ContextPtr& ctx, int64_t ttl);

}  // namespace zintra::agentttl
