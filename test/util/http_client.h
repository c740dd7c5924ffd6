// The loopback HTTP client of the tests: a raw TCP connection to 127.0.0.1 with bounded reads
// (for requests written by hand), one-shot HTTP/1.1 requests, a streaming reader for chunked
// answers, and a curl runner for what needs a real HTTP/2 client.
//
// Not thread-safe: one object per thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"

namespace zintra::testutil {

// A TCP connection to 127.0.0.1:<port>.
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Close();
  // A small receive buffer, so that a client that never reads fills up quickly.
  void ShrinkReceiveBuffer();

  // False once the peer stopped reading or closed.
  bool Send(std::string_view data);

  // Appends to `out` what arrives before `deadline`; false at EOF, error or deadline.
  bool ReadSome(std::string* out, absl::Time deadline);
  // Reads into `out` until EOF or `timeout`; true on EOF.
  bool ReadAll(std::string* out, absl::Duration timeout);

  // Buffered reads: until `done(bytes)` holds, the peer closes or `timeout` passes; returns
  // everything buffered.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done,
                        absl::Duration timeout = absl::Seconds(10));
  // True when the peer closed (EOF or reset) within `timeout`; drops what it reads.
  bool WaitClosed(absl::Duration timeout = absl::Seconds(10));
  // One HTTP/1.1 response (length-delimited, chunked or up to EOF), removed from the buffer.
  std::string ReadResponse(absl::Duration timeout = absl::Seconds(10));
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buf_;
};

// The port of "host:port".
int PortOf(const std::string& host_port);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// An HTTP/1.1 request; "Connection: close" when `close`.
std::string RequestText(const std::string& method, const std::string& target,
                        const std::string& body, const HeaderList& headers, bool close);

struct HttpResponse {
  int status = 0;                              // 0: no complete answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // de-chunked
};

// Parses the head at the start of `raw`; the offset of the body, or npos.
size_t ParseHead(const std::string& raw, HttpResponse* r);

// Removes the complete chunks at the start of `*in` and appends their data to `*out`; true
// once the last chunk was seen.
bool Dechunk(std::string* in, std::string* out);

// One request on a new connection to `address` ("127.0.0.1:port") with "Connection: close".
HttpResponse HttpDo(const std::string& address, const std::string& method,
                    const std::string& target, const std::string& body = "",
                    const HeaderList& headers = {});

// A streaming GET: the head first, then the body line by line as it arrives.
class HttpStream {
 public:
  // Waits up to `head_timeout` for the head of the answer.
  HttpStream(const std::string& address, const std::string& target,
             absl::Duration head_timeout = absl::Seconds(10));
  // The answer's status once its head arrived, 0 otherwise.
  int status() const { return head_.status; }
  const HttpResponse& head() const { return head_; }

  // The next body line (without "\n"), or nullopt at the end of the body or after `timeout`.
  std::optional<std::string> ReadLine(absl::Duration timeout = absl::Seconds(10));

 private:
  RawClient conn_;
  HttpResponse head_;
  std::string raw_;
  std::string body_;
  bool ended_ = false;
};

struct CurlResult {
  int exit_code = -1;
  std::string out;  // body, then a line "<http_version> <status>"
};

bool HaveCurl();
// Runs curl with `args` (shell words) and a 10 s limit.
CurlResult RunCurl(const std::string& args);

}  // namespace zintra::testutil
