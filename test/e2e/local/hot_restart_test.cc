// The built agent's local port across a hot restart (SIGHUP): clients keep calling through the
// whole handover, over HTTP/1.1 keep-alive connections, one connection per request, and gRPC,
// and not one call may fail.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "grpcpp/create_channel.h"
#include "gtest/gtest.h"
#include "lib/daemonize/daemonize.h"
#include "pb/local/status.grpc.pb.h"
#include "test/e2e/process/process_util.h"
#include "test/util/http_client.h"
#include "test/util/temp_dir.h"

namespace zintra::e2e {
namespace {

using testutil::HttpDo;
using testutil::HttpResponse;
using testutil::HttpStream;
using testutil::ParseHead;
using testutil::RequestText;

// Counts of one client loop.
struct Tally {
  // Atomic because the test thread polls the counts while the loop is still adding to them.
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  std::string first_failure;  // written by the loop only, read after it ended
};

// GET /version back to back on a keep-alive connection, a new one only after the server
// answered "Connection: close". Nothing is retried: the old process must answer every request
// it let in on a connection it keeps, so every failure counts.
void KeepAliveLoop(int port, const std::atomic<bool>& stop, Tally* t) {
  const std::string request = RequestText("GET", "/version", "", {}, false);
  std::unique_ptr<testutil::RawClient> conn;
  std::string buf;
  while (!stop) {
    if (!conn) {
      conn = std::make_unique<testutil::RawClient>(port);
      buf.clear();
    }
    HttpResponse r;
    bool sent = conn->connected() && conn->Send(request);
    size_t body_at = std::string::npos;
    absl::Time deadline = absl::Now() + absl::Seconds(10);
    while (sent) {
      body_at = ParseHead(buf, &r);
      if (body_at != std::string::npos) {
        size_t len = 0;
        if (absl::SimpleAtoi(r.headers["content-length"], &len) && buf.size() >= body_at + len) {
          buf.erase(0, body_at + len);
          break;
        }
      }
      if (!conn->ReadSome(&buf, deadline)) {
        body_at = std::string::npos;
        break;
      }
    }
    if (body_at != std::string::npos && r.status == 200) {
      ++t->ok;
      if (r.headers["connection"] == "close") conn.reset();
      continue;
    }
    conn.reset();
    if (t->first_failure.empty())
      t->first_failure = absl::StrCat("http status ", r.status, ": ", buf);
    ++t->failed;
  }
}

// Each round opens a new connection through HttpDo(), so this loop probes whether the port accepts
// at every moment of the handover. There is no retry: a refused connection or an incomplete answer
// leaves status 0 and counts as a failure.
void CloseLoop(int port, const std::atomic<bool>& stop, Tally* t) {
  const std::string address = absl::StrCat("127.0.0.1:", port);
  while (!stop) {
    HttpResponse r = HttpDo(address, "GET", "/version");
    if (r.status == 200) {
      ++t->ok;
    } else {
      if (t->first_failure.empty()) t->first_failure = absl::StrCat("status ", r.status);
      ++t->failed;
    }
  }
}

// One channel serves the whole loop, so moving from the old process to the new one relies on
// gRPC's own reconnecting.
void GrpcLoop(int port, const std::atomic<bool>& stop, Tally* t) {
  auto channel =
      grpc::CreateChannel(absl::StrCat("127.0.0.1:", port), grpc::InsecureChannelCredentials());
  auto stub = ::local::Status::NewStub(channel);
  while (!stop) {
    // A ClientContext is good for one call only, so each round makes its own.
    grpc::ClientContext ctx;
    // The deadline turns a hanging call into a counted failure and bounds how long the final join
    // can take.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ::local::Version v;
    grpc::Status s = stub->GetVersion(&ctx, {}, &v);
    if (s.ok()) {
      ++t->ok;
    } else {
      if (t->first_failure.empty()) {
        t->first_failure = absl::StrCat("grpc ", s.error_code(), ": ", s.error_message());
      }
      ++t->failed;
    }
  }
}

class LocalHotRestartTest : public ::testing::Test {
 protected:
  // The local server binds port 0; StartAgent reads the bound port back into port_.
  void SetUp() override {
    std::filesystem::create_directories(root_ + "/conf");
    std::ofstream(root_ + "/conf/agent.yml")
        << "core:\n  restart_timeout: 20\n  shutdown_timeout: 5\n"
           "upstream:\n  server: [\"127.0.0.1:1\"]\n  last_server: []\n"
           "  local_dns: [\"LOCAL\"]\n"
           "rpc:\n  local:\n    address: 127.0.0.1:0\n";
  }
  void TearDown() override {
    for (pid_t p : cleanup_) {
      if (!Gone(p)) kill(p, SIGKILL);
      WaitExit(p, absl::Seconds(5));
    }
  }

  // Starts the agent and waits until it runs.
  pid_t StartAgent() {
    int out = open((root_ + "/out.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    EXPECT_GE(out, 0);
    auto pid = daemonize::StartCopy({ZINTRA_AGENT_BIN, "-r", root_}, CleanEnv(), out);
    close(out);
    EXPECT_TRUE(pid.ok()) << pid.status();
    if (!pid.ok()) return -1;
    cleanup_.push_back(*pid);
    EXPECT_TRUE(FileContains(root_ + "/out.log", "init zintra-agent success, running now"))
        << Logs();
    port_ = ListeningPort(*pid);
    EXPECT_NE(port_, 0);
    return *pid;
  }
  std::string Logs() { return ReadFile(root_ + "/out.log") + ReadFile(root_ + "/stderr.log"); }
  pid_t PidFile() {
    int pid = 0;
    return absl::SimpleAtoi(ReadFile(root_ + "/var/run/zintra-agent.pid"), &pid) ? pid : -1;
  }

  testutil::TempDir dir_;
  const std::string root_ = dir_.path();
  int port_ = 0;
  std::vector<pid_t> cleanup_;
};

TEST_F(LocalHotRestartTest, NoCallFailsAcrossRestart) {
  pid_t first = StartAgent();
  ASSERT_NE(port_, 0) << Logs();

  std::atomic<bool> stop{false};
  constexpr int kKeepAlive = 16;
  Tally keep_alive[kKeepAlive], per_request, grpc_calls;
  std::vector<std::thread> clients;
  for (Tally& t : keep_alive) clients.emplace_back(KeepAliveLoop, port_, std::cref(stop), &t);
  clients.emplace_back(CloseLoop, port_, std::cref(stop), &per_request);
  clients.emplace_back(GrpcLoop, port_, std::cref(stop), &grpc_calls);
  std::vector<Tally*> all = {&per_request, &grpc_calls};
  std::vector<std::string> names = {"one per connection", "grpc"};
  for (int i = 0; i < kKeepAlive; ++i) {
    all.push_back(&keep_alive[i]);
    names.push_back(absl::StrCat("keep-alive ", i + 1));
  }
  auto all_above = [&](const std::vector<int>& marks) {
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i]->ok <= marks[i]) return false;
    }
    return true;
  };
  ASSERT_TRUE(Eventually([&] { return all_above(std::vector<int>(all.size(), 0)); }));

  ASSERT_EQ(kill(first, SIGHUP), 0);
  EXPECT_EQ(WaitExit(first, absl::Seconds(30)), 0) << Logs();
  ASSERT_TRUE(Eventually([&] { return PidFile() != first && PidFile() > 0; })) << Logs();
  cleanup_.push_back(PidFile());
  // Every client is served by the successor too.
  std::vector<int> marks;
  for (Tally* t : all) marks.push_back(t->ok + 10);
  EXPECT_TRUE(Eventually([&] { return all_above(marks); }));
  stop = true;
  for (std::thread& c : clients) c.join();

  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(all[i]->failed.load(), 0)
        << all[i]->ok.load() << " succeeded; first failure: " << all[i]->first_failure;
  }
  EXPECT_TRUE(absl::StrContains(Logs(), "reuse parent local listener")) << Logs();
  EXPECT_TRUE(absl::StrContains(Logs(), "LocalRPCServer stop graceful")) << Logs();

  ASSERT_EQ(kill(PidFile(), SIGTERM), 0);
  EXPECT_TRUE(WaitGone(PidFile()));
}

// An open event stream on the predecessor does not hold the handover up: the old process ends
// it within core.shutdown_timeout (5 s here) of its stop and exits, while the successor serves.
TEST_F(LocalHotRestartTest, OpenSubscribeStreamEndsWithinShutdownTimeout) {
  pid_t first = StartAgent();
  ASSERT_NE(port_, 0) << Logs();
  const std::string address = absl::StrCat("127.0.0.1:", port_);
  HttpStream stream(address, "/event?topic=restart");
  ASSERT_EQ(stream.status(), 200) << Logs();

  const absl::Time sighup = absl::Now();
  ASSERT_EQ(kill(first, SIGHUP), 0);
  // The stream ends without an event: cut outright, or first told why in an {"error":...} line
  // when the gateway sees its gRPC stream end before the connection goes.
  for (int i = 0; i < 2; ++i) {
    std::optional<std::string> line = stream.ReadLine(absl::Seconds(15));
    if (!line.has_value()) break;
    EXPECT_TRUE(absl::StartsWith(*line, "{\"error\":")) << "the stream carried an event: " << *line;
    EXPECT_EQ(i, 0) << "the stream did not end after its error line";
  }
  const absl::Duration ended_after = absl::Now() - sighup;
  EXPECT_LT(ended_after, absl::Seconds(5 + 4)) << Logs();
  EXPECT_EQ(WaitExit(first, absl::Seconds(10)), 0) << Logs();

  ASSERT_TRUE(Eventually([&] { return PidFile() != first && PidFile() > 0; })) << Logs();
  cleanup_.push_back(PidFile());
  EXPECT_EQ(HttpDo(address, "GET", "/version").status, 200);
  ASSERT_EQ(kill(PidFile(), SIGTERM), 0);
  EXPECT_TRUE(WaitGone(PidFile()));
}

}  // namespace
}  // namespace zintra::e2e
