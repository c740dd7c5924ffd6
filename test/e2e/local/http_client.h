// Minimal HTTP/1.1 clients for the local server's end-to-end tests: one request per
// connection, a streaming reader for chunked answers, and a curl runner for HTTP/2.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "lib/http/test_client.h"

namespace zintra::e2e {

// A TCP connection to 127.0.0.1:<port> with bounded reads.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~Conn() { close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return ok_; }
  // False once the peer stopped reading or closed.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Appends what arrives before `deadline`; false at EOF, error or deadline.
  bool ReadSome(std::string* buf, absl::Time deadline) {
    int left = static_cast<int>(absl::ToInt64Milliseconds(deadline - absl::Now()));
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return false;
    char tmp[16384];
    ssize_t n = recv(fd_, tmp, sizeof(tmp), 0);
    if (n <= 0) return false;
    buf->append(tmp, static_cast<size_t>(n));
    return true;
  }
  // Reads until EOF or `timeout`; true on EOF.
  bool ReadAll(std::string* buf, absl::Duration timeout) {
    absl::Time deadline = absl::Now() + timeout;
    while (ReadSome(buf, deadline)) {
    }
    return absl::Now() < deadline;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

inline int PortOf(const std::string& host_port) {
  int port = 0;
  (void)absl::SimpleAtoi(host_port.substr(host_port.rfind(':') + 1), &port);
  return port;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline std::string RequestText(const std::string& method, const std::string& target,
                               const std::string& body, const HeaderList& headers, bool close) {
  std::string req = absl::StrCat(method, " ", target, " HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  if (close) absl::StrAppend(&req, "Connection: close\r\n");
  for (const auto& [k, v] : headers) absl::StrAppend(&req, k, ": ", v, "\r\n");
  if (!body.empty() || method == "POST" || method == "PUT") {
    absl::StrAppend(&req, "Content-Length: ", body.size(), "\r\n");
  }
  absl::StrAppend(&req, "\r\n", body);
  return req;
}

struct HttpResponse {
  int status = 0;                              // 0: no complete answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // de-chunked
};

// Parses the head at the start of `raw`; the offset of the body, or npos.
inline size_t ParseHead(const std::string& raw, HttpResponse* r) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::string::npos;
  std::vector<std::string> lines = absl::StrSplit(raw.substr(0, end), "\r\n");
  std::vector<std::string> first = absl::StrSplit(lines[0], ' ');
  if (first.size() < 2 || !absl::SimpleAtoi(first[1], &r->status)) return std::string::npos;
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    r->headers[absl::AsciiStrToLower(lines[i].substr(0, colon))] =
        std::string(absl::StripAsciiWhitespace(lines[i].substr(colon + 1)));
  }
  return end + 4;
}

// Removes the complete chunks at the start of `*in` and appends their data to `*out`; true
// once the last chunk was seen.
inline bool Dechunk(std::string* in, std::string* out) {
  for (;;) {
    size_t eol = in->find("\r\n");
    if (eol == std::string::npos) return false;
    size_t len = 0;
    if (!absl::SimpleHexAtoi(in->substr(0, eol), &len)) return false;
    if (in->size() < eol + 2 + len + 2) return false;
    out->append(*in, eol + 2, len);
    in->erase(0, eol + 2 + len + 2);
    if (len == 0) return true;
  }
}

// One request on a new connection with "Connection: close".
inline HttpResponse HttpDo(const std::string& address, const std::string& method,
                           const std::string& target, const std::string& body = "",
                           const HeaderList& headers = {}) {
  HttpResponse r;
  Conn c(PortOf(address));
  if (!c.ok() || !c.Send(RequestText(method, target, body, headers, true))) return r;
  std::string raw;
  c.ReadAll(&raw, absl::Seconds(20));
  size_t at = ParseHead(raw, &r);
  if (at == std::string::npos) return HttpResponse{};
  std::string rest = raw.substr(at);
  if (r.headers["transfer-encoding"] == "chunked") {
    if (!Dechunk(&rest, &r.body)) r.status = 0;
  } else {
    r.body = rest;
  }
  return r;
}

// A streaming GET: the head first, then the body line by line as it arrives.
class HttpStream {
 public:
  HttpStream(const std::string& address, const std::string& target) : conn_(PortOf(address)) {
    if (!conn_.ok() || !conn_.Send(RequestText("GET", target, "", {}, false))) return;
    absl::Time deadline = absl::Now() + absl::Seconds(10);
    while (ParseHead(raw_, &head_) == std::string::npos) {
      if (!conn_.ReadSome(&raw_, deadline)) return;
    }
    raw_.erase(0, ParseHead(raw_, &head_));
  }
  // The answer's status once its head arrived, 0 otherwise.
  int status() const { return head_.status; }
  const HttpResponse& head() const { return head_; }

  // The next body line (without "\n"), or nullopt at the end of the body or after `timeout`.
  std::optional<std::string> ReadLine(absl::Duration timeout = absl::Seconds(10)) {
    absl::Time deadline = absl::Now() + timeout;
    for (;;) {
      ended_ = Dechunk(&raw_, &body_) || ended_;
      if (size_t nl = body_.find('\n'); nl != std::string::npos) {
        std::string line = body_.substr(0, nl);
        body_.erase(0, nl + 1);
        return line;
      }
      if (ended_ || !conn_.ReadSome(&raw_, deadline)) return std::nullopt;
    }
  }

 private:
  Conn conn_;
  HttpResponse head_;
  std::string raw_;
  std::string body_;
  bool ended_ = false;
};

// curl runs through the HTTP server tests' helper.
using http::testing::CurlResult;
inline CurlResult Curl(const std::string& args) { return http::testing::RunCurl(args); }

}  // namespace zintra::e2e
