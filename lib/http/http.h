// The HTTP handler interface shared by every HTTP route of the agent (queries, metrics,
// profiling, the HTTP/JSON gateway), independent of the wire protocol that carried the request
// (HTTP/1.1 through Beast or HTTP/2 clear text through nghttp2).
//
// A Handler is called once per request on a server worker thread, with no server lock held.
// It answers through the ResponseWriter: SetStatus/SetHeader before the first Write; Flush()
// sends what was written so far (the response becomes streaming: chunked on HTTP/1.1, DATA
// frames on HTTP/2). Write/Flush return false once the client is gone; `Request::ctx` is
// cancelled then as well, so a streaming handler can stop.
//
// A long-lived stream need not hold its handler thread: Detach() hands the response to an
// AsyncWriter, the handler returns, and the stream goes on from callbacks of whatever source
// feeds it (a gRPC reactor, a queue's readiness signal), each write sent by the connection's
// I/O thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/utils/utils.h"
#include "lib/zintrasync/context.h"

namespace zintra::http {

// Header names compare case-insensitively.
struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// Query parameters: name to values in the order they appear in the URL.
using QueryParams = std::map<std::string, std::vector<std::string>>;

struct Request {
  std::string method;     // "GET", "POST", ...
  std::string target;     // as received: path plus "?" and query string, if any
  std::string path;       // target without the query string, percent-decoded
  std::string raw_query;  // query string without "?"
  QueryParams query;      // decoded query parameters
  Headers headers;
  std::string body;
  std::string remote_addr;     // "ip:port" / "[ipv6]:port"; empty for a unix socket peer
  int proto_major = 1;         // 1 for HTTP/1.x, 2 for HTTP/2
  zintrasync::ContextPtr ctx;  // cancelled when the client goes away or the server stops

  // The first value of a header, or empty.
  std::string Header(std::string_view name) const;
};

// The rest of a response, written without blocking from any thread. SetStatus/SetHeader
// count before the first Write. Write() sends `data` (possibly empty: the status and headers
// alone) as one more piece of a streaming answer and calls `done` once it went out (true) or
// cannot (false: the client is gone, the write stalled past the write time-out, or the server
// cut the connection; the request context is cancelled then too). `done` runs without a lock
// of the writer held, on an I/O thread or, when the stream has already failed, on the calling
// thread. Finish(last) ends the response with `last` as its final piece: a response never
// written to goes out whole then, with its length. Destroying the last reference finishes it
// too. Thread-safe.
class AsyncWriter {
 public:
  virtual ~AsyncWriter() = default;
  virtual void SetStatus(int status) = 0;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void Write(std::string data, std::function<void(bool ok)> done) = 0;
  virtual void Finish(std::string last) = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void SetStatus(int status) = 0;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual bool Write(std::string_view data) = 0;
  virtual bool Flush() = 0;
  // Hands the response, with the status and headers set so far, to an AsyncWriter: the handler
  // may return and the response stays open until the AsyncWriter finishes it. Write/Flush of
  // this writer fail afterwards. Null where the writer cannot outlive the handler (see
  // DetachOrWrap). At most once, from the handler's thread.
  virtual std::shared_ptr<AsyncWriter> Detach() { return nullptr; }
};

// The response of `w` as an AsyncWriter, whatever `w` is: `w.Detach()` where it can; otherwise
// a stand-in that writes and flushes through `w` on the caller of Write(). Then the handler must
// call `wait` before it returns: it blocks until the stand-in was finished (for a detached
// response `wait` returns at once).
struct StreamingResponse {
  std::shared_ptr<AsyncWriter> writer;
  std::function<void()> wait;
};
StreamingResponse DetachOrWrap(ResponseWriter& w);

using Handler = std::function<void(const Request&, ResponseWriter&)>;

// Parses a query string ("a=1&b=2&a=3") into parameters; malformed escapes are kept as is.
// "+" stands for a space; a pair without "=" has an empty value; empty pairs are skipped.
QueryParams ParseQuery(std::string_view raw_query);

using utils::PercentDecode;

// Route table with longest-prefix match on the request path: a pattern ending in "/" matches
// every path below it, any other pattern matches only itself. Unmatched paths answer 404
// "404 page not found\n". Registering a pattern twice, or one that does not start with "/", is a
// programming error that stops the process.
// Not thread-safe while routes are added; Serve() may run concurrently afterwards.
class Router {
 public:
  void Handle(std::string pattern, Handler handler);
  void Serve(const Request& req, ResponseWriter& w) const;
  // A handler that serves through this router, which must outlive it.
  Handler AsHandler() const;

 private:
  std::map<std::string, Handler> routes_;
};

}  // namespace zintra::http
