// What the five proxy services share: their settings and borrowed helpers, the request-rate
// check of unary calls, and the two error classes they answer with.
//
// Error classes: a "normal" error (failures of the proxy's own managers, an unreadable caller
// address, a busy proxy) reaches the child as FAILED_PRECONDITION and does not count against
// its connection; a "plain" error (loop and hop-count refusals, a proxy without upstream)
// reaches it as UNKNOWN and counts, so that the child moves elsewhere.
//
// Thread-safe: stateless apart from the borrowed, thread-safe limiter and executor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "grpcpp/server_context.h"
#include "grpcpp/support/server_callback.h"
#include "grpcpp/support/status.h"
#include "lib/limit/bandwidth.h"
#include "lib/limit/qps.h"
#include "lib/logger/logger.h"

namespace zintra::remoterpc {

class Executor;

// Everything a service borrows; all pointers are not owned and outlive the services.
struct HandlerEnv {
  const logger::Logger* log = nullptr;
  limit::QPSLimiter* qps = nullptr;                    // every unary call asks it once
  limit::BandwidthLimiter* bandwidth = nullptr;        // every file chunk asks it once
  Executor* executor = nullptr;                        // blocking work and stream pauses
  int64_t max_ttl = 5;                                 // rpc.remote.max_ttl
  size_t chunk_size = 64 * 1024;                       // file.chunk_size, bytes
  int64_t max_send_bytes = 0;                          // rpc.remote.max_send_size; 0: default
  absl::Duration read_wait = absl::Milliseconds(100);  // file.read_wait_ms
  std::function<std::string()> agent_id;               // this agent's current id
};

// A FAILED_PRECONDITION status with the text of `s`.
grpc::Status NormalError(const absl::Status& s);
// The status `s` as it is (a plain error reaches the peer as UNKNOWN).
grpc::Status PlainError(const absl::Status& s);
// The answer when the worker pool refuses more work: RESOURCE_EXHAUSTED, a normal error.
grpc::Status BusyError();

// The status of a handler that failed by throwing (a manager broke its no-throw contract):
// the runtime's own answer to a throwing handler, which the recovery stage logs and turns
// into INTERNAL. Streams and pool closures catch at their edge and finish with it.
grpc::Status HandlerFault();

// The request-rate check of the unary call `method` (its full name): null when the call may
// go on; otherwise the call is already answered RESOURCE_EXHAUSTED and the returned reactor
// is what the handler returns. The handler body does not run.
grpc::ServerUnaryReactor* RateCheck(const HandlerEnv& env, grpc::CallbackServerContext* ctx,
                                    std::string_view method);

// Finishes the call with `status` on its default reactor and returns the reactor.
grpc::ServerUnaryReactor* FinishUnary(grpc::CallbackServerContext* ctx, const grpc::Status& status);

// Runs `body` on the worker pool and finishes the call with its status there; a full pool
// answers BusyError() at once. `body` may block. The call's request and response outlive
// it (they live until the call is finished).
grpc::ServerUnaryReactor* OffloadUnary(const HandlerEnv& env, grpc::CallbackServerContext* ctx,
                                       std::function<grpc::Status()> body);

}  // namespace zintra::remoterpc
