#include "test/util/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"

namespace zintra::testutil {

RawClient::RawClient(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void RawClient::ShrinkReceiveBuffer() {
  int size = 4096;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

bool RawClient::Send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawClient::ReadSome(std::string* out, absl::Time deadline) {
  if (closed_ || fd_ < 0) return false;
  int left = static_cast<int>(absl::ToInt64Milliseconds(deadline - absl::Now()));
  if (left <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, left) <= 0) return false;
  char tmp[16384];
  ssize_t n = recv(fd_, tmp, sizeof(tmp), 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  out->append(tmp, static_cast<size_t>(n));
  return true;
}

bool RawClient::ReadAll(std::string* out, absl::Duration timeout) {
  absl::Time deadline = absl::Now() + timeout;
  while (ReadSome(out, deadline)) {
  }
  return closed_;
}

std::string RawClient::ReadUntil(const std::function<bool(const std::string&)>& done,
                                 absl::Duration timeout) {
  absl::Time deadline = absl::Now() + timeout;
  while (!done(buf_)) {
    if (!ReadSome(&buf_, deadline)) break;
  }
  return buf_;
}

bool RawClient::WaitClosed(absl::Duration timeout) {
  absl::Time deadline = absl::Now() + timeout;
  std::string dropped;
  while (ReadSome(&dropped, deadline)) dropped.clear();
  return closed_;
}

std::string RawClient::ReadResponse(absl::Duration timeout) {
  auto complete = [](const std::string& b) -> size_t {
    size_t head = b.find("\r\n\r\n");
    if (head == std::string::npos) return 0;
    std::string lower = absl::AsciiStrToLower(b.substr(0, head));
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      size_t end = b.find("\r\n0\r\n\r\n", head);
      return end == std::string::npos ? 0 : end + 7;
    }
    size_t cl = lower.find("content-length: ");
    if (cl == std::string::npos) return 0;
    size_t len = 0;
    if (!absl::SimpleAtoi(lower.substr(cl + 16, lower.find("\r\n", cl) - cl - 16), &len)) {
      return 0;
    }
    return b.size() >= head + 4 + len ? head + 4 + len : 0;
  };
  ReadUntil([&](const std::string& b) { return complete(b) > 0; }, timeout);
  size_t n = complete(buf_);
  if (n == 0) n = closed_ ? buf_.size() : 0;
  std::string resp = buf_.substr(0, n);
  buf_.erase(0, n);
  return resp;
}

int PortOf(const std::string& host_port) {
  int port = 0;
  (void)absl::SimpleAtoi(host_port.substr(host_port.rfind(':') + 1), &port);
  return port;
}

std::string RequestText(const std::string& method, const std::string& target,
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

size_t ParseHead(const std::string& raw, HttpResponse* r) {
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

bool Dechunk(std::string* in, std::string* out) {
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

HttpResponse HttpDo(const std::string& address, const std::string& method,
                    const std::string& target, const std::string& body, const HeaderList& headers) {
  HttpResponse r;
  RawClient c(PortOf(address));
  if (!c.connected() || !c.Send(RequestText(method, target, body, headers, true))) return r;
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

HttpStream::HttpStream(const std::string& address, const std::string& target,
                       absl::Duration head_timeout)
    : conn_(PortOf(address)) {
  if (!conn_.connected() || !conn_.Send(RequestText("GET", target, "", {}, false))) return;
  absl::Time deadline = absl::Now() + head_timeout;
  while (ParseHead(raw_, &head_) == std::string::npos) {
    if (!conn_.ReadSome(&raw_, deadline)) return;
  }
  raw_.erase(0, ParseHead(raw_, &head_));
}

std::optional<std::string> HttpStream::ReadLine(absl::Duration timeout) {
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

bool HaveCurl() { return access("/usr/bin/curl", X_OK) == 0; }

CurlResult RunCurl(const std::string& args) {
  CurlResult r;
  std::string cmd = absl::StrCat(
      "/usr/bin/curl -sS --max-time 10 -w '\\n%{http_version} %{http_code}' ", args, " 2>&1");
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char tmp[4096];
  size_t n;
  while ((n = fread(tmp, 1, sizeof(tmp), p)) > 0) r.out.append(tmp, n);
  int status = pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace zintra::testutil
