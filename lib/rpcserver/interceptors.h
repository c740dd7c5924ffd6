// The server middleware every gRPC endpoint of the agent installs: request tagging, one
// access-log line per finished call, and recovery of a handler that failed by throwing.
//
// The three stages, from the wire inwards:
//   1. tagging:  attaches the caller's address to the call as the tag `peer.address`;
//   2. logging:  writes "finished unary call with code X" / "finished streaming call with
//                code X" into the access log, with the call's fields in a fixed order and a
//                level that follows the status code; a call whose client cancelled it before
//                its request arrived is logged as CANCELLED (kCancelledBeforeRequestMessage),
//                once the client's side has closed;
//   3. recovery: turns the runtime's answer to a handler that threw ("Unexpected error in RPC
//                handling", UNKNOWN) into INTERNAL and logs it, so the agent runs on; and
//                gives a call whose request message never arrived whole its real cause in
//                place of the runtime's UNIMPLEMENTED: CANCELLED when the client cancelled
//                the call before its request was in, INTERNAL (kUnparsableRequestMessage)
//                when the request could not be parsed.
// They are gRPC server interceptors, so they see every call, unary and streaming, including
// the HTTP/JSON gateway's calls (which reach the server over its own connection).
//
// gRPC runs the send hooks (the final status) from the first interceptor of the list to the
// last and the receive hooks (a call's arrival) from the last to the first; the last one is
// therefore the outermost. MakeInterceptors() returns the list innermost first.
//
// Callback-API reactors are not covered by recovery: the runtime fails a reactor factory that
// throws with UNIMPLEMENTED and cannot survive a reactor method that throws, so reactors catch
// their own exceptions.
//
// Thread-safe: factories and interceptors may be used by any gRPC thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "grpcpp/support/server_interceptor.h"
#include "grpcpp/support/status.h"
#include "lib/logger/logger.h"

namespace zintra::rpcserver {

// Returns the logger to write to; called for every line, so a logger replaced at start-up
// (stderr before the log files are open) is picked up.
using LoggerGetter = std::function<const logger::Logger&()>;

// The name of a status code as the access log writes it: "OK", "Canceled", "Unknown",
// "InvalidArgument", ..., "Unauthenticated"; "Code(N)" for a code outside the canonical set.
std::string CodeName(grpc::StatusCode code);

// The level of the access-log line of a call that ended with `code`.
logger::Level CodeLevel(grpc::StatusCode code);

// The status message a thrown handler exception gets from the runtime.
inline constexpr std::string_view kRuntimeExceptionMessage = "Unexpected error in RPC handling";

// Maps the peer address gRPC reports to the client's own (a relay in between); may be empty.
using PeerResolver = std::function<std::string(const std::string& addr)>;

// The status messages of calls whose request never arrived whole (see recovery above).
inline constexpr std::string_view kCancelledBeforeRequestMessage =
    "call cancelled before its request arrived";
inline constexpr std::string_view kUnparsableRequestMessage = "grpc: error unmarshalling request";

// One finished call as its access-log line shows it.
struct CallRecord {
  std::string_view method;  // "/package.Service/Method"
  std::string_view peer;    // the caller's address
  absl::Time start;
  absl::Time end;                      // the status was sent
  std::optional<absl::Time> deadline;  // the caller's, if it set one
  bool unary = true;
  const grpc::Status* status = nullptr;  // not owned
};

// Writes the access-log line of `call`: "finished unary call with code X" (or "streaming"),
// its fields in a fixed order, at CodeLevel(code). The logging stage writes every gRPC call
// through it, and so does the in-process dispatch of direct.h, so the two lines cannot differ.
void LogCall(const logger::Logger& log, const CallRecord& call);

// The recovery stage's answer in place of `status`: INTERNAL for the runtime's answer to a
// handler that threw (logged as "recover from grpc handler failure" with `method` into
// `event_log`); nullopt for any other status, which stands.
std::optional<grpc::Status> Recover(const grpc::Status& status, std::string_view method,
                                    const logger::Logger& event_log);

// Runs a handler body; a body that throws fails the way the runtime fails a throwing
// synchronous handler (UNKNOWN, kRuntimeExceptionMessage), which Recover() turns into INTERNAL.
template <typename Body>
grpc::Status RunBody(Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, std::string(kRuntimeExceptionMessage));
  }
}

// The interceptor factories, in the order ServerBuilder wants them (see above): recovery,
// logging, tagging. `access_log` gets the per-call lines, `event_log` the recovery lines;
// `real_peer`, if set, gives the peer address the lines show.
std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>>
MakeInterceptors(LoggerGetter access_log, LoggerGetter event_log, PeerResolver real_peer = {});

}  // namespace zintra::rpcserver
