// MuxServer: serves one listening socket for three protocols at once: gRPC (handed over to a
// gRPC server), HTTP/2 in clear text and HTTP/1.1 (both served into one http::Handler).
//
// Each accepted connection is classified by its first bytes (see classifier.h) within
// `classify_timeout` and `classify_max_bytes`; a connection that stays silent or undecided is
// closed then, except an HTTP/2 client that completed its preface but asked nothing yet: that
// is a gRPC channel connected ahead of its first call, and goes to gRPC. gRPC connections go to the
// GrpcSink with the bytes read so far; HTTP/2 ones are served through nghttp2 and HTTP/1.1 ones
// through Beast (keep-alive; an `Upgrade: h2c` request switches the connection to HTTP/2 and stream
// 1 answers it). Request heads above `max_header_bytes` answer 431, bodies above `max_body_bytes`
// 413, requests that do not arrive in time (see the read limits below) 408.
//
// Threads: `io_threads` threads run every socket operation (0: one per CPU the process may run
// on), each its own event loop: a connection stays on the thread it is given (in turn) for its
// whole life. New connections are accepted on the first event loop, in turn with its
// connections; with `wait_runs_io` that loop runs on the thread that calls Wait(), so the server
// keeps `io_threads` threads in all, the caller's included. Log lines written on an I/O thread go
// out once per burst of events it handled (logger/deferred.h). Handlers run on a separate pool of
// at most `max_handlers` threads (started on demand, ended after a minute idle), so a handler may
// block. A request for which `run_inline` says yes is handled on its connection's I/O thread
// instead, without a hand-off: its handler must never block (it answers at once, or detaches its
// response and answers from callbacks). A long streaming answer detaches its response
// (ResponseWriter::Detach) and holds no thread while it lasts. Requests that find every handler
// thread busy wait in a queue of `max_queued_requests`; beyond that they answer 503 at once. A
// response write that makes no progress for `write_timeout` (a client that never reads) ends the
// connection (HTTP/1.1) or the stream (HTTP/2) and fails the handler's writes.
//
// Stopping, in this order (what a hot restart needs for zero failed requests):
//   1. StopAccepting(): accepting ends (it is waited for), and so do the classifications in
//      progress (each finishes within `classify_timeout`). The GrpcSink is never called after
//      it returns, so the gRPC server may shut down then. Connections still queued on the
//      listening socket stay there for whoever accepts next (a successor holding the socket).
//   2. Shutdown(deadline): HTTP/1.1 connections finish their request in flight with
//      `Connection: close` and close; an idle keep-alive connection closes once it has been
//      idle for `stop_idle_grace` with no byte pending (a request arriving first is answered
//      with `Connection: close`); HTTP/2 connections get GOAWAY and finish their open streams. At
//      the deadline every connection is cut and every request context cancelled; Shutdown then
//      waits for the handlers to return and the detached responses to finish (they must honour
//      Request::ctx) and joins every thread.
// Neither may be called from an I/O thread (a handler on one), nor, with `wait_runs_io`,
// before the first event loop has a thread: Wait() must have been called or be about to be.
//
// Thread-safe. The destructor calls Shutdown(now) if needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "lib/http/http.h"

namespace zintra::logger {
class Logger;
}
namespace zintra::forker {
class Listener;
}

namespace zintra::http {

// An answer given from a request's head alone (ServerOptions::screen).
struct EarlyAnswer {
  int status = 400;
  std::string content_type;
  std::string body;
};

struct ServerOptions {
  absl::Duration classify_timeout = absl::Seconds(5);
  size_t classify_max_bytes = 64 * 1024;
  // Request line and headers / HTTP/2 header list; on HTTP/2 also the header lists of all
  // open streams of one connection together.
  size_t max_header_bytes = 1 << 20;
  size_t max_body_bytes = 4 << 20;
  absl::Duration read_header_timeout = absl::Seconds(10);  // first byte to end of the head
  absl::Duration read_timeout = absl::Seconds(60);         // head to end of the body
  absl::Duration idle_timeout = absl::Seconds(120);        // keep-alive without a request
  absl::Duration write_timeout = absl::Seconds(30);        // one write without progress
  // A request whose head or body is still arriving when its time-out above passes is answered
  // 408 (Request Timeout) and the connection closed.
  //
  // Trickled bodies: once a body has been arriving for `min_body_rate_grace`, it must have
  // come at `min_body_rate` bytes per second on average since its head ended (HTTP/2: since
  // its HEADERS), else it is answered 408 and the connection (HTTP/2: the stream) ended.
  // `read_timeout` still bounds the whole body. 0 turns the check off.
  size_t min_body_rate = 1024;
  absl::Duration min_body_rate_grace = absl::Seconds(5);
  // Slow clients: a new connection still unclassified, or an HTTP/1.1 request still arriving,
  // `slow_request_after` after it began counts as slow, and slow ones may hold at most
  // `max_slow_share` of `max_connections` (at least one) at once. One more is answered 408 and
  // closed (an unclassified one closed; an HTTP/2 client that sent its preface only is handed
  // to gRPC then), so that the other slots stay free for clients that send promptly.
  absl::Duration slow_request_after = absl::Seconds(2);
  double max_slow_share = 0.5;
  // During Shutdown, a keep-alive connection that finished a request less than this long ago
  // stays open for the client's next request (answered with "Connection: close"), since the
  // client may be sending it already; closing it then would lose that request. Once idle this
  // long with no byte pending it closes.
  absl::Duration stop_idle_grace = absl::Seconds(1);
  int io_threads = 0;  // 0: IoThreadsFromAffinity()
  // The first of them is the thread that calls Wait() (see there) rather than one of its own.
  bool wait_runs_io = false;
  // Requests whose handler runs on the I/O thread (see above); empty: none.
  std::function<bool(const Request&)> run_inline;
  // Screens a request whose body length is known (Content-Length, > 0) as soon as its head is
  // in, so that a body its handler would refuse anyway is never read: an answer it returns goes
  // out at once (HTTP/1.1: the connection closes after it, HTTP/2: the rest of the stream is
  // dropped), nullopt lets the request go on. `path` is percent-decoded. Runs on an I/O thread
  // and must not block; empty: none.
  std::function<std::optional<EarlyAnswer>(std::string_view method, std::string_view path,
                                           uint64_t content_length)>
      screen;
  int max_handlers = 64;
  size_t max_queued_requests = 1024;
  size_t max_connections = 4096;          // beyond it new connections are closed at once
  uint32_t max_concurrent_streams = 100;  // per HTTP/2 connection
  // A response buffered this large without Flush() is sent as a stream.
  size_t auto_flush_bytes = 1 << 20;
  const logger::Logger* log = nullptr;  // not owned; logger::StderrLogger() when null
};

class MuxServer {
 public:
  // Receives a connection classified as gRPC: a non-blocking descriptor (now owned by the
  // callee) and the bytes already read from it. Runs on an I/O thread, or, while another
  // connection is being handed over, on a handler thread (one of `max_handlers`, queued with
  // the requests); should return promptly.
  using GrpcSink = std::function<void(int fd, std::string already_read)>;

  // `grpc_sink` may be empty: gRPC connections are closed then.
  MuxServer(Handler handler, GrpcSink grpc_sink, ServerOptions options = {});
  MuxServer(const MuxServer&) = delete;
  MuxServer& operator=(const MuxServer&) = delete;
  ~MuxServer();

  // Starts the I/O threads and accepting on `listener` (not owned; it must outlive
  // StopAccepting). Call once.
  absl::Status Start(forker::Listener* listener);
  // Blocks until accepting has ended: ServerClosedError() after StopAccepting() or Shutdown(),
  // or the listener's error when accepting failed for good (the server keeps serving the
  // connections it has until Shutdown).
  //
  // With `wait_runs_io`, the first caller runs the first event loop meanwhile (nothing on it
  // moves before), and returns after a stop only once Shutdown() has stopped the I/O threads;
  // when accepting fails for good on its own, it returns at once and a thread started then
  // runs that loop until Shutdown.
  absl::Status Wait();
  void StopAccepting();
  // Stops accepting if still needed, then shuts down as described above. OK when everything
  // finished before `deadline`, DeadlineExceededError("context deadline exceeded") when the
  // rest had to be cut. Idempotent (later calls return the first result).
  absl::Status Shutdown(absl::Time deadline);

  // Connections open (being classified or served), for tests and diagnostics.
  size_t ConnectionCount() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The number of CPUs the process may run on (sched_getaffinity), at least 1.
int IoThreadsFromAffinity();

// The result of Wait() once the server was stopped on purpose.
absl::Status ServerClosedError();
bool IsServerClosed(const absl::Status& s);

}  // namespace zintra::http
