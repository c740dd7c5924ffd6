// Test helpers for the HTTP server tests: a raw TCP client on 127.0.0.1 and a curl runner.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace zintra::http::testing {

class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // A small receive buffer, so that a client that never reads fills up quickly.
  void ShrinkReceiveBuffer() {
    int size = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until `done(bytes)` holds, the peer closes or `timeout` passes; returns what came.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done,
                        absl::Duration timeout = absl::Seconds(10)) {
    absl::Time deadline = absl::Now() + timeout;
    while (!done(buf_)) {
      if (!ReadSome(deadline)) break;
    }
    return buf_;
  }
  // True when the peer closed (EOF or reset) within `timeout`; drops what it reads.
  bool WaitClosed(absl::Duration timeout = absl::Seconds(10)) {
    absl::Time deadline = absl::Now() + timeout;
    while (ReadSome(deadline)) {
    }
    return closed_;
  }
  // One HTTP/1.1 response (length-delimited, chunked or up to EOF), removed from the buffer.
  std::string ReadResponse(absl::Duration timeout = absl::Seconds(10)) {
    auto complete = [](const std::string& b) -> size_t {
      size_t head = b.find("\r\n\r\n");
      if (head == std::string::npos) return 0;
      std::string lower = b.substr(0, head);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
  bool closed() const { return closed_; }

 private:
  bool ReadSome(absl::Time deadline) {
    if (closed_) return false;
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
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buf_;
};

struct CurlResult {
  int exit_code = -1;
  std::string out;  // body, then a line "<http_version> <status>"
};

inline bool HaveCurl() { return access("/usr/bin/curl", X_OK) == 0; }

// Runs curl with `args` (shell words) and a 10 s limit.
inline CurlResult RunCurl(const std::string& args) {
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

// Waits until `cond` holds or `timeout` passes.
inline bool WaitFor(const std::function<bool()>& cond, absl::Duration timeout = absl::Seconds(10)) {
  absl::Time deadline = absl::Now() + timeout;
  while (!cond()) {
    if (absl::Now() > deadline) return false;
    absl::SleepFor(absl::Milliseconds(2));
  }
  return true;
}

}  // namespace zintra::http::testing
