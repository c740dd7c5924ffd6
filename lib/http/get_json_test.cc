#include "lib/http/get_json.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"

namespace zintra::http {
namespace {

// A one-connection HTTP peer on 127.0.0.1:0 that answers with a canned response, or holds the
// connection without answering until the client gives up.
class TinyServer {
 public:
  explicit TinyServer(std::string response, bool answer = true)
      : response_(std::move(response)), answer_(answer) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1:0";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TinyServer() {
    shutdown(fd_, SHUT_RDWR);  // ends a pending accept
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Request() {
    absl::MutexLock lock(&mu_);
    return request_;
  }

 private:
  void Serve() {
    const int conn = accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    std::string req;
    char buf[4096];
    ssize_t n;
    while (req.find("\r\n\r\n") == std::string::npos && (n = read(conn, buf, sizeof(buf))) > 0) {
      req.append(buf, static_cast<size_t>(n));
    }
    {
      absl::MutexLock lock(&mu_);
      request_ = req;
    }
    if (answer_) {
      (void)!write(conn, response_.data(), response_.size());
    } else {
      while (read(conn, buf, sizeof(buf)) > 0) {
      }  // until the client closes
    }
    close(conn);
  }

  const std::string response_;
  const bool answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  absl::Mutex mu_;
  std::string request_ ABSL_GUARDED_BY(mu_);
  std::thread thread_;
};

std::string Response(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(GetJsonTest, StatusAndBodyHandling) {
  const struct {
    const char* name;
    std::string response;
    absl::StatusCode code;
    const char* message;  // exact error text, or null
    const char* want_json;
  } cases[] = {
      {"ok", Response("200 OK", R"({"id":"agent-1","n":[1,2]})"), absl::StatusCode::kOk, nullptr,
       R"({"id":"agent-1","n":[1,2]})"},
      {"trailing data after the value", Response("200 OK", "{\"a\":1}\n{\"b\":2}"),
       absl::StatusCode::kOk, nullptr, R"({"a":1})"},
      {"not found", Response("404 Not Found", "{}"), absl::StatusCode::kUnknown,
       "return error code 404", nullptr},
      {"server error", Response("500 Internal Server Error", ""), absl::StatusCode::kUnknown,
       "return error code 500", nullptr},
      {"bad json", Response("200 OK", "{\"a\":"), absl::StatusCode::kInvalidArgument, nullptr,
       nullptr},
      {"empty body", Response("200 OK", ""), absl::StatusCode::kInvalidArgument, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TinyServer server(c.response);
    nlohmann::json out;
    // No scheme: plain HTTP is assumed.
    absl::Status s = GetJson(server.Address() + "/query/id?x=1", &out, 5);
    EXPECT_EQ(s.code(), c.code) << s;
    if (c.message) {
      EXPECT_EQ(s.message(), c.message);
    }
    if (c.want_json) {
      EXPECT_EQ(out, nlohmann::json::parse(c.want_json));
    }
    const std::string req = server.Request();
    EXPECT_EQ(req.rfind("GET /query/id?x=1 HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("Host: " + server.Address() + "\r\n"), std::string::npos) << req;
  }
}

TEST(GetJsonTest, ExplicitSchemeAndBadUrls) {
  TinyServer server(Response("200 OK", "[true]"));
  nlohmann::json out;
  ASSERT_TRUE(GetJson("http://" + server.Address(), &out, 5).ok());
  EXPECT_EQ(out, nlohmann::json::parse("[true]"));
  EXPECT_EQ(server.Request().rfind("GET / HTTP/1.1\r\n", 0), 0u);

  for (const char* url : {"https://127.0.0.1:1/", "127.0.0.1:99999/x", "http:///x"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(GetJson(url, &out, 5).code(), absl::StatusCode::kInvalidArgument);
  }
}

TEST(GetJsonTest, SilentPeerTimesOut) {
  TinyServer server("", /*answer=*/false);
  nlohmann::json out;
  const absl::Time start = absl::Now();
  absl::Status s = GetJson(server.Address() + "/query/id", &out, 1);
  const absl::Duration took = absl::Now() - start;
  EXPECT_EQ(s.code(), absl::StatusCode::kDeadlineExceeded) << s;
  EXPECT_GE(took, absl::Milliseconds(900));
  EXPECT_LT(took, absl::Seconds(5));
}

TEST(GetJsonTest, RefusedConnectionIsATransportError) {
  // A port that was just free on loopback: nothing listens there.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);
  nlohmann::json out;
  absl::Status s = GetJson("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), &out, 5);
  EXPECT_EQ(s.code(), absl::StatusCode::kUnavailable) << s;
}

}  // namespace
}  // namespace zintra::http
