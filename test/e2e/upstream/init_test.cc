// The wiring to the process: CreateFromConf from the configuration record as a hot-restart
// successor that asks its predecessor's local endpoint for the upstream server, the queries and
// the gauges. One test per process: the queries and gauges are process-wide.
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "absl/synchronization/mutex.h"
#include "agent/conf/conf.h"
#include "agent/upstream/upstream.h"
#include "gtest/gtest.h"
#include "lib/forker/forker.h"
#include "lib/metric/metric.h"
#include "lib/query/query.h"
#include "test/certs/testcerts.h"
#include "test/fakeupstream/fake_upstream.h"
#include "test/util/response_writer.h"
#include "test/util/upstream_env.h"

namespace zintra::upstream {
namespace {

// Answers every HTTP request with one fixed status and body, one connection at a time.
class TinyHTTP {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname writes it back into sa.
  // The thread starts last, once the socket listens and port_ is set.
  TinyHTTP() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TinyHTTP() {
    // The serving loop checks the flag between connections and after each 20 ms poll, so the join
    // is what guarantees that fd_ is no longer in use when it is closed.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Set(int status, std::string body) {
    absl::MutexLock l(&mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy taken under the lock, because the serving thread overwrites target_ with each
  // request.
  std::string last_target() {
    absl::MutexLock l(&mu_);
    return target_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[1024];
      // The request may arrive in pieces, so reading goes on until the blank line that ends the
      // headers. A GET has no body to read after it.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string resp;
      {
        // The target is stored before the response is written, so a client that has its answer
        // will find its own request in last_target().
        absl::MutexLock l(&mu_);
        const size_t sp = req.find(' ');
        // The target lies between the first two spaces. In "GET /query/upstream/current HTTP/1.1"
        // they are at 3 and 27, which gives 27 - 3 - 1 = 23 characters from offset 4.
        target_ = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
        resp = "HTTP/1.1 " + std::to_string(status_) +
               " X\r\nContent-Length: " + std::to_string(body_.size()) +
               "\r\nConnection: close\r\n\r\n" + body_;
      }
      (void)!write(c, resp.data(), resp.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  absl::Mutex mu_;
  int status_ ABSL_GUARDED_BY(mu_) = 404;
  std::string body_ ABSL_GUARDED_BY(mu_);
  std::string target_ ABSL_GUARDED_BY(mu_);
  std::thread thread_;
};

testutil::RecordingWriter Query(const std::string& path) {
  return testutil::Serve(query::QueryHandler(), "GET", path);
}

std::unique_ptr<fakeupstream::FakeUpstream> StartServer() {
  return testutil::StartUpstream().server;
}

// First checks GetParentUpstream alone against good and bad answers, then a whole start in which
// the predecessor's server and the configured server differ, so that the calls each one receives
// show which was used.
TEST(UpstreamInitTest, SuccessorStartsOnPredecessorsServer) {
  auto pred = StartServer();
  auto configured = StartServer();
  TinyHTTP local;

  // What the predecessor may answer about its upstream.
  const struct {
    int status;
    const char* body;
    const char* error;  // empty: the body's address
  } answers[] = {
      {404, "no such query handler\n", "return error code 404"},
      {200, "{\"address\": 1}\n", "cannot decode object into an address text"},
      {200, "\"10.0.0.1:6027\"\n", ""},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.body);
    local.Set(a.status, a.body);
    absl::StatusOr<std::string> got = GetParentUpstream(local.address());
    EXPECT_EQ(local.last_target(), "/query/upstream/current");
    if (*a.error != '\0') {
      EXPECT_EQ(got.status().message(), a.error);
    } else {
      // value_or turns an unexpected error into a failed comparison instead of ending the process.
      EXPECT_EQ(got.value_or(""), "10.0.0.1:6027");
    }
  }

  const testcerts::Certs& certs = testcerts::Get();
  conf::ConfYaml c;
  c.root_dir = certs.dir;
  c.rpc.local.address = local.address();
  c.upstream.server = {configured->address()};
  c.upstream.last_server = {};
  c.upstream.local_dns = {"LOCAL"};
  c.upstream.ca_path = certs.ca_crt;
  c.upstream.cert_path = certs.agent_crt;
  c.upstream.key_path = certs.agent_key;
  c.upstream.server_name = testcerts::kServerName;
  // The endpoint now answers with the address of pred as a JSON string, the form that the last row
  // of the table showed to be accepted.
  local.Set(200, "\"" + pred->address() + "\"");
  // This must come before CreateFromConf, which is to see the process as a hot-restart child. The
  // variable is removed again at the end of the test.
  ASSERT_EQ(setenv(forker::kForkAddrsEnv, "127.0.0.1:6026", 1), 0);
  ASSERT_TRUE(forker::IsChild());

  query::Init(nullptr);
  UpstreamHooks hooks;
  // The gauges are put into the hooks before these are moved into CreateFromConf; afterwards the
  // local object is spent.
  SetMetricGauges(hooks);
  absl::StatusOr<std::unique_ptr<AgentUpstream>> up =
      CreateFromConf(c, std::move(hooks), logger::StderrLogger());
  ASSERT_TRUE(up.ok()) << up.status();
  RegisterQueries(**up);
  EXPECT_EQ((*up)->QueryCurrent().value_or(""), pred->address());
  // The predecessor's server is not asked for another server, and the configured one gets no call
  // at all, not even a ping.
  EXPECT_EQ(pred->CallCount(fakeupstream::kGetServer), 0);
  EXPECT_TRUE(configured->Calls().empty());

  testutil::RecordingWriter current = Query("/query/upstream/current");
  EXPECT_EQ(current.status(), 200);
  EXPECT_EQ(current.body(), "\"" + pred->address() + "\"\n");
  for (const char* path :
       {"/query/upstream/history", "/query/upstream/fail", "/query/upstream/address"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Query(path).status(), 200);
  }
  // The registry may hold other families too, so each flag is OR-ed over the whole list rather
  // than tied to a position.
  bool history = false;
  bool fail = false;
  for (const auto& family : metric::DefaultRegistry().Collect()) {
    history |= family.name == "zintra_upstream_history";
    fail |= family.name == "zintra_upstream_fail";
  }
  EXPECT_TRUE(history);
  EXPECT_TRUE(fail);

  // The context is cancelled before Run gets it, so Run returns on this thread instead of blocking
  // the test.
  auto ctx = zintrasync::Context::WithCancel(zintrasync::Context::Background());
  ctx->Cancel();
  EXPECT_TRUE((*up)->Run(ctx).ok());
  (*up)->ClearConn();
  // The handler stays registered after ClearConn and now has to report the closed connection as an
  // error.
  testutil::RecordingWriter closed = Query("/query/upstream/current");
  EXPECT_EQ(closed.status(), 500);
  EXPECT_EQ(closed.body(), "query fail: current connection is disabled\n");
  unsetenv(forker::kForkAddrsEnv);
}

}  // namespace
}  // namespace zintra::upstream
