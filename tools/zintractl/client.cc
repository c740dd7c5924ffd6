#include "tools/zintractl/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "nlohmann/json.hpp"

namespace zintra::zintractl {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr uint64_t kMaxBody = uint64_t{256} << 20;

// "127.0.0.1:6026" -> host and port; a wildcard host means this machine.
bool SplitHostPort(const std::string& address, std::string* host, std::string* port) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  *host = address.substr(0, colon);
  *port = address.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  if (host->empty() || *host == "0.0.0.0") *host = "127.0.0.1";
  if (*host == "::") *host = "::1";
  return !port->empty();
}

// Waits for a non-blocking connect to finish; the errno of the outcome (0 on success).
int FinishConnect(int fd, absl::Duration timeout) {
  pollfd p{fd, POLLOUT, 0};
  const int ms = timeout == absl::InfiniteDuration()
                     ? -1
                     : static_cast<int>(absl::ToInt64Milliseconds(timeout));
  int r;
  do {
    r = poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return ETIMEDOUT;
  if (r < 0) return errno;
  int err = 0;
  socklen_t len = sizeof(err);
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err;
}

// Runs the queued operations until they complete or `timeout` passes; false at the time-out
// (the operations are then cancelled and drained).
template <class Socket>
bool RunFor(asio::io_context& ioc, Socket& sock, absl::Duration timeout) {
  if (timeout == absl::InfiniteDuration()) {
    ioc.run();
    return true;
  }
  ioc.run_for(absl::ToChronoMilliseconds(timeout));
  if (ioc.stopped()) return true;
  beast::error_code ignored;
  sock.close(ignored);
  ioc.restart();
  ioc.run();
  return false;
}

template <class Socket>
absl::StatusOr<Response> Exchange(asio::io_context& ioc, Socket& sock,
                                  http::request<http::string_body>& req, absl::Duration timeout,
                                  const std::string& address) {
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxBody);
  beast::error_code result;
  http::async_write(sock, req, [&](beast::error_code ec, size_t) {
    if (ec) {
      result = ec;
      return;
    }
    http::async_read(sock, buf, parser, [&](beast::error_code ec2, size_t) { result = ec2; });
  });
  if (!RunFor(ioc, sock, timeout)) {
    return absl::DeadlineExceededError(
        absl::StrCat("no answer from ", address, " within ", absl::FormatDuration(timeout)));
  }
  if (result) {
    return absl::UnavailableError(
        absl::StrCat("request to ", address, " fail: ", result.message()));
  }
  Response r;
  r.status = static_cast<int>(parser.get().result_int());
  r.body = std::move(parser.get().body());
  return r;
}

template <class Socket>
absl::Status StreamOn(Socket& sock, http::request<http::string_body>& req,
                      const std::function<bool(std::string_view)>& on_line, Response* error_answer,
                      const std::string& address) {
  beast::error_code ec;
  http::write(sock, req, ec);
  if (ec)
    return absl::UnavailableError(absl::StrCat("request to ", address, " fail: ", ec.message()));
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  http::read_header(sock, buf, parser, ec);
  if (ec)
    return absl::UnavailableError(absl::StrCat("request to ", address, " fail: ", ec.message()));
  if (parser.get().result_int() != 200) {
    parser.body_limit(kMaxBody);
    http::read(sock, buf, parser, ec);
    error_answer->status = static_cast<int>(parser.get().result_int());
    error_answer->body = parser.get().body();
    return absl::OkStatus();
  }
  std::string pending;
  bool stopped = false;
  auto on_chunk = [&](std::uint64_t, std::string_view data, beast::error_code& cec) {
    pending.append(data.data(), data.size());
    for (size_t nl; !stopped && (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!on_line(line)) stopped = true;
    }
    if (stopped) cec = asio::error::operation_aborted;
    return data.size();
  };
  parser.on_chunk_body(on_chunk);
  http::read(sock, buf, parser, ec);
  if (stopped || !ec || ec == http::error::end_of_stream) return absl::OkStatus();
  if (ec == asio::error::eof || ec == asio::error::connection_reset) {
    return absl::UnavailableError(absl::StrCat("stream from ", address, " ended: agent gone"));
  }
  return absl::UnavailableError(absl::StrCat("stream from ", address, " broke: ", ec.message()));
}

http::request<http::string_body> MakeRequest(std::string_view method, std::string_view target,
                                             std::string_view body, const std::string& host) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, host);
  req.set(http::field::user_agent, "zintractl");
  req.set(http::field::connection, "close");
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.set(http::field::content_type, "application/json");
    req.body() = std::string(body);
    req.prepare_payload();
  }
  return req;
}

}  // namespace

std::string DescribeSocketPermission(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path abs = fs::absolute(path);
  fs::path dir;
  for (auto it = abs.begin(); it != abs.end(); ++it) {
    if (std::next(it) == abs.end()) break;
    dir /= *it;
    if (access(dir.c_str(), X_OK) != 0) {
      return absl::StrCat("no search (x) permission on directory ", dir.string());
    }
  }
  if (access(abs.c_str(), W_OK) != 0) {
    return "no write permission on the socket (connecting needs it; run as the socket's owner "
           "or group, e.g. with sudo)";
  }
  return "connect refused with EACCES";
}

HttpClient::HttpClient(std::string address, bool unix_socket)
    : address_(std::move(address)), unix_(unix_socket) {}

absl::StatusOr<int> HttpClient::Connect(absl::Duration timeout) {
  const absl::Status not_running =
      absl::UnavailableError(absl::StrCat("agent not running at ", address_));
  if (unix_) {
    sockaddr_un sa{};
    // A path too long for the socket address is reached relative to the working directory,
    // as the agent itself binds it.
    std::string path = address_;
    if (path.size() >= sizeof(sa.sun_path)) {
      std::error_code ec;
      const std::string cwd = std::filesystem::current_path(ec).string() + "/";
      if (!ec && absl::StartsWith(path, cwd)) path = path.substr(cwd.size());
    }
    if (path.size() >= sizeof(sa.sun_path)) {
      return absl::InvalidArgumentError(absl::StrCat("socket path ", address_, " is longer than ",
                                                     sizeof(sa.sun_path) - 1, " bytes"));
    }
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path.data(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return absl::InternalError(absl::StrCat("socket fail: ", strerror(errno)));
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) return fd;
    const int e = errno;
    close(fd);
    if (e == ENOENT || e == ECONNREFUSED) return not_running;
    if (e == EACCES || e == EPERM) {
      return absl::PermissionDeniedError(absl::StrCat("permission denied on ", address_, ": ",
                                                      DescribeSocketPermission(address_)));
    }
    return absl::UnavailableError(absl::StrCat("connect ", address_, " fail: ", strerror(e)));
  }

  std::string host, port;
  if (!SplitHostPort(address_, &host, &port)) {
    return absl::InvalidArgumentError(absl::StrCat("bad local address ", address_));
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (const int g = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); g != 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("resolve local address ", address_, " fail: ", gai_strerror(g)));
  }
  int last = ECONNREFUSED;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    int e = connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
    if (e == EINPROGRESS) e = FinishConnect(fd, timeout);
    if (e == 0) {
      freeaddrinfo(res);
      const int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    close(fd);
    last = e;
  }
  freeaddrinfo(res);
  if (last == ECONNREFUSED) return not_running;
  if (last == ETIMEDOUT) {
    return absl::DeadlineExceededError(absl::StrCat("connect ", address_, " timed out"));
  }
  return absl::UnavailableError(absl::StrCat("connect ", address_, " fail: ", strerror(last)));
}

namespace {

// Runs `use` on the connected descriptor `fd` adopted as the socket its kind needs (unix or
// TCP); `fd` is closed when it cannot be adopted.
template <typename Use>
auto OnSocket(asio::io_context& ioc, bool unix_socket, int fd, Use&& use)
    -> decltype(use(std::declval<asio::ip::tcp::socket&>())) {
  beast::error_code ec;
  if (unix_socket) {
    asio::local::stream_protocol::socket sock(ioc);
    sock.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
      close(fd);
      return absl::InternalError(ec.message());
    }
    return use(sock);
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  asio::ip::tcp::socket sock(ioc);
  sock.assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    close(fd);
    return absl::InternalError(ec.message());
  }
  return use(sock);
}

}  // namespace

absl::StatusOr<Response> HttpClient::Do(std::string_view method, std::string_view target,
                                        std::string_view body, absl::Duration timeout) {
  const absl::Time start = absl::Now();
  absl::StatusOr<int> fd = Connect(timeout);
  if (!fd.ok()) return fd.status();
  const absl::Duration left =
      timeout == absl::InfiniteDuration() ? timeout : timeout - (absl::Now() - start);
  asio::io_context ioc;
  http::request<http::string_body> req =
      MakeRequest(method, target, body, unix_ ? "localhost" : address_);
  return OnSocket(ioc, unix_, *fd, [&](auto& sock) -> absl::StatusOr<Response> {
    return Exchange(ioc, sock, req, left, address_);
  });
}

absl::Status HttpClient::Stream(std::string_view target,
                                const std::function<bool(std::string_view)>& on_line,
                                Response* error_answer) {
  absl::StatusOr<int> fd = Connect(absl::Seconds(10));
  if (!fd.ok()) return fd.status();
  asio::io_context ioc;
  http::request<http::string_body> req = MakeRequest("GET", target, "", address_);
  return OnSocket(ioc, unix_, *fd, [&](auto& sock) -> absl::Status {
    return StreamOn(sock, req, on_line, error_answer, address_);
  });
}

std::string AnswerError(const Response& r) {
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_object() && j.contains("message") && j["message"].is_string()) {
    return absl::StrCat(j["message"].get<std::string>(), " (code ", j.value("code", 0), ", HTTP ",
                        r.status, ")");
  }
  std::string body(absl::StripAsciiWhitespace(r.body));
  return absl::StrCat(body.empty() ? "empty answer" : body, " (HTTP ", r.status, ")");
}

absl::StatusOr<nlohmann::json> CallJson(HttpClient& client, std::string_view method,
                                        const std::string& target, std::string_view body,
                                        absl::Duration timeout) {
  absl::StatusOr<Response> r = client.Do(method, target, body, timeout);
  if (!r.ok()) return r.status();
  if (r->status != 200) {
    return absl::FailedPreconditionError(
        absl::StrCat("agent answered ", target, ": ", AnswerError(*r)));
  }
  nlohmann::json j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded()) {
    return absl::InternalError(absl::StrCat("agent answered ", target, " with no JSON"));
  }
  return j;
}

}  // namespace zintra::zintractl
