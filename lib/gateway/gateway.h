// Gateway: the generic HTTP/JSON gateway in front of a gRPC server. A route table (HTTP method,
// literal path, gRPC method, body field; see convert.h) drives the JSON <-> protobuf
// conversion. A unary method the server's DirectDispatcher knows (Options::direct) is run in
// place, through that dispatcher (rpcserver/direct.h); every other request becomes a gRPC call
// to the server: over its in-process channel (Options::server) or over a channel to its
// listener (Options::target). Every way, the server's middleware (size bounds, recovery,
// access log) applies to gateway calls exactly as to gRPC callers, and the access line names
// the HTTP client: its address is the direct caller's, or travels with each gRPC call
// (grpcutils::kGatewayPeerKey, see grpcutils::GetClientAddr).
//
// Answers:
//   - unary: 200 with the response message as one JSON object, or the error body
//     {"code","message","details"} with the HTTP status of the gRPC code. A direct method
//     answers before Serve() returns; a gRPC call detaches the HTTP response, completes
//     asynchronously and no thread waits for it;
//   - server streaming (the HTTP response detached: no thread waits while the stream is open):
//     once the server has sent its headers, 200 with chunked transfer
//     encoding and one line per message, {"result":<message>}; a failure after that ends the
//     stream with an {"error":{...}} line. A call that fails before any header answers like a
//     failed unary call;
//   - unknown path: 404 (code NOT_FOUND); known path, other method: 405 (code UNIMPLEMENTED);
//   - malformed JSON, base64, query values or metadata headers: 400 (code INVALID_ARGUMENT),
//     before the method runs.
// The call is cancelled when the HTTP request's context ends (client gone, server stopping).
//
// Thread-safety: Register() before serving; Serve() may then run on any number of threads.
// Serve() never blocks on a gRPC call when the ResponseWriter can be detached (any writer of
// http::MuxServer), nor on a direct method that does not block, so it may run on an I/O
// thread for every request that MayBlock() does not name. The gateway must outlive every handler
// obtained from AsHandler(); the destructor waits for the calls still open (cancelled with
// their request contexts).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "grpcpp/channel.h"
#include "grpcpp/generic/generic_stub.h"
#include "grpcpp/server.h"
#include "lib/gateway/convert.h"
#include "lib/http/http.h"
#include "lib/rpcserver/direct.h"

namespace zintra::gateway {

struct Options {
  // Where the server listens: "127.0.0.1:6026" for TCP, "unix:/path/to.sock" for a unix socket.
  std::string target;
  // Largest received / sent message of the gateway's calls, in MB; 0 keeps gRPC's default.
  int64_t max_recv_size = 0;
  int64_t max_send_size = 0;
  // The server to call in-process (not owned; it must outlive the gateway); `target` is not
  // used then.
  grpc::Server* server = nullptr;
  // The methods to run in place (not owned; it must outlive the gateway): those the
  // dispatcher holds when Register() binds their routes.
  const rpcserver::DirectDispatcher* direct = nullptr;
};

class Gateway {
 public:
  explicit Gateway(const Options& options);
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  ~Gateway();

  // Adds routes; an error names the first route that does not resolve (and adds none).
  absl::Status Register(const std::vector<Route>& routes);

  void Serve(const http::Request& req, http::ResponseWriter& w) const;
  http::Handler AsHandler() const;

  // True when serving `req` may block its thread: its route runs a direct method that blocks.
  bool MayBlock(const http::Request& req) const;

 private:
  class UnaryCall;
  class StreamCall;

  struct Bound {
    Binding binding;
    const rpcserver::UnaryMethod* direct = nullptr;  // the dispatcher's, when it has one
  };
  const Bound* Find(const http::Request& req, bool* path_known) const;
  void ServeDirect(const Bound& b, const http::Request& req, const Metadata& md,
                   const google::protobuf::Message& in, http::ResponseWriter& w) const;

  void ServeUnary(const Binding& b, const http::Request& req, const Metadata& md,
                  const google::protobuf::Message& in, http::ResponseWriter& w) const;
  void ServeStream(const Binding& b, const http::Request& req, const Metadata& md,
                   const google::protobuf::Message& in, http::ResponseWriter& w) const;

  const rpcserver::DirectDispatcher* const direct_;
  const int64_t max_recv_bytes_;  // of the answers to direct calls, as of the channel's
  const int64_t max_send_bytes_;  // 0: unbounded
  std::shared_ptr<grpc::Channel> channel_;
  mutable grpc::GenericStub stub_;                    // thread-safe; its methods are not const
  std::map<std::string, std::vector<Bound>> routes_;  // path -> bindings by HTTP method
  void CallStarted() const;
  void CallEnded() const;

  mutable absl::Mutex calls_mu_;  // guards live_calls_
  mutable int64_t live_calls_ ABSL_GUARDED_BY(calls_mu_) = 0;
};

}  // namespace zintra::gateway
