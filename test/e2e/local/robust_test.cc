// The local server under bad input, oversized requests, and at shutdown.
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/http/server.h"
#include "test/e2e/local/fixture.h"
#include "test/util/http_client.h"

namespace zintra::e2e {
namespace {

using testutil::HttpDo;
using testutil::HttpResponse;
using testutil::HttpStream;

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on every
// run and a failing case can be repeated. Each byte is the low eight bits of one draw.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// An HTTP/2 frame header: length, type, flags, stream id.
std::string Frame(uint32_t len, uint8_t type, uint8_t flags, uint32_t stream) {
  // Nine bytes, most significant first: 24 bits of length, one byte each of type and flags, 32
  // bits of stream id. Frame(200, 1, 4, 1) gives 00 00 C8 01 04 00 00 00 01. The length is
  // whatever the caller claims and need not match what follows.
  return std::string{static_cast<char>(len >> 16),    static_cast<char>(len >> 8),
                     static_cast<char>(len),          static_cast<char>(type),
                     static_cast<char>(flags),        static_cast<char>(stream >> 24),
                     static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
                     static_cast<char>(stream)};
}

// What an HTTP/2 client must send first; the cases put it in front so that the bytes after it are
// read as frames.
const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

TEST_F(LocalServerTest, BadInputNeverCrashesOrHangs) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"random bytes", RandomBytes(64 << 10, 1)},
      {"random after preface", kPreface + RandomBytes(16 << 10, 2)},
      {"truncated frame header", std::string(kPreface) + Frame(0, 4, 0, 0).substr(0, 5)},
      {"truncated headers frame", kPreface + Frame(0, 4, 0, 0) + Frame(200, 1, 4, 1) + "\x82\x86"},
      {"garbage hpack", kPreface + Frame(0, 4, 0, 0) + Frame(8, 1, 5, 1) + RandomBytes(8, 3)},
      {"huge frame length", kPreface + Frame(0, 4, 0, 0) + Frame(0xffffff, 0, 0, 1) + "x"},
      {"truncated request line", "GET /vers"},
      {"bad chunked body",
       "POST /event HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "zz\r\nabc\r\n"},
      {"header without colon", "GET /version HTTP/1.1\r\nno colon here\r\n\r\n"},
      {"10 MB header",
       "GET /version HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(10 << 20, 'a') + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      testutil::RawClient conn(testutil::PortOf(address_));
      ASSERT_TRUE(conn.connected());
      conn.Send(c.bytes);  // the server may stop reading part way
      std::string answer;
      // Whatever the server makes of it, it answers or waits; either way it must go on serving.
      conn.ReadAll(&answer, absl::Milliseconds(300));
      if (answer.starts_with("HTTP/1.1 ")) {
        EXPECT_THAT(answer.substr(9, 1), ::testing::AnyOf("4", "5")) << answer.substr(0, 100);
      }
    }
    HttpResponse r = HttpDo(address_, "GET", "/version");
    EXPECT_EQ(r.status, 200);
  }
}

TEST_F(LocalServerTest, OversizedRequestsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Start({.max_recv_size = 1}));
  // A 100 MB body announced up front is refused without being read.
  {
    testutil::RawClient conn(testutil::PortOf(address_));
    ASSERT_TRUE(conn.connected());
    conn.Send("POST /event HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n");
    const std::string chunk(1 << 20, 'x');
    std::string answer;
    absl::Time deadline = absl::Now() + absl::Seconds(20);
    for (int i = 0; i < 100 && answer.empty() && conn.Send(chunk); ++i) {
      conn.ReadSome(&answer, std::min(deadline, absl::Now() + absl::Milliseconds(1)));
    }
    conn.ReadAll(&answer, absl::Seconds(5));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer.substr(0, 100);
  }
  // A body within the HTTP limit but over the message limit: the gRPC server refuses it.
  {
    const std::string data = absl::Base64Escape(std::string((1 << 20) + 1000, 'x'));
    nlohmann::json body = {{"topic", "t"}, {"data", data}};
    HttpResponse r = HttpDo(address_, "POST", "/event", body.dump());
    EXPECT_EQ(r.status, 429) << r.body.substr(0, 200);
  }
  // The same over gRPC.
  {
    grpc::ClientContext ctx;
    ::local::PushMsg req;
    ::local::PushMsgRep rep;
    req.set_topic("t");
    req.set_data(std::string(2 << 20, 'x'));
    EXPECT_EQ(event_->Push(&ctx, req, &rep).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  }
  EXPECT_EQ(HttpDo(address_, "GET", "/version").status, 200);
}

TEST_F(LocalServerTest, GracefulStop) {
  ASSERT_NO_FATAL_FAILURE(Start({.shutdown_timeout = 5}));
  ASSERT_EQ(HttpDo(address_, "GET", "/version").status, 200);
  absl::Duration took = Stop();
  // Well below the timeout of five seconds: with nothing open, stopping must not wait for the
  // deadline.
  EXPECT_LT(took, absl::Seconds(3));
  // Even an orderly stop makes Run return a status that is not OK; this one means that the server
  // was closed on purpose.
  EXPECT_TRUE(http::IsServerClosed(run_result_)) << run_result_;
  EXPECT_TRUE(log_sink_->Contains("LocalRPCServer stop graceful"));
}

TEST_F(LocalServerTest, StopWithOpenSubscriptionsIsBoundedByShutdownTimeout) {
  ASSERT_NO_FATAL_FAILURE(Start({.shutdown_timeout = 1}));
  HttpStream http_sub(address_, "/event?topic=t");
  ASSERT_EQ(http_sub.status(), 200);
  grpc::ClientContext ctx;
  ::local::Topic topic;
  topic.set_topic("t");
  auto grpc_sub = event_->Subscribe(&ctx, topic);
  // Both subscriptions must be established before the stop begins, or there would be nothing to
  // hold it up.
  grpc_sub->WaitForInitialMetadata();

  const absl::Time start = absl::Now();
  // Stopping blocks until the server is down, while this thread has to read the streams as they
  // are cut, so it happens on a second thread.
  std::thread stopper([this] {
    run_ctx_->Cancel();
    run_.join();
  });
  ::local::SubMsg msg;
  EXPECT_FALSE(grpc_sub->Read(&msg));  // the stream is cut at the deadline
  EXPECT_FALSE(grpc_sub->Finish().ok());
  // The HTTP stream ends too: cut outright, or first told why in an {"error":...} line when the
  // gateway sees its gRPC stream end before the connection goes.
  for (int i = 0; i < 2; ++i) {
    // At most one line may come. If the first read gives one, it must be the error, and the second
    // read must find the end; a line at i = 1 fails the check.
    std::optional<std::string> line = http_sub.ReadLine(absl::Seconds(10));
    if (!line.has_value()) break;
    EXPECT_TRUE(absl::StartsWith(*line, "{\"error\":")) << *line;
    EXPECT_EQ(i, 0) << "the stream did not end after its error line";
  }
  // Run has returned after this, so the elapsed time and the final log line are complete.
  stopper.join();
  // The timeout is one second; the rest is slack for a slow machine.
  EXPECT_LT(absl::Now() - start, absl::Seconds(5));
  EXPECT_TRUE(log_sink_->Contains("LocalRPCServer shutdown timeout, force stopped"));
}

TEST_F(LocalServerTest, InheritedListenerAndListenFailure) {
  auto taken = forker::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  testutil::FakeConnProvider nowhere("127.0.0.1:1");
  event::EventManager events(nowhere, {}, *log_);
  conf::ConfYaml c;
  c.rpc.local.address = (*taken)->address();
  local::LocalDeps deps{.conf = c, .events = events, .log = *log_, .access_log = *access_};
  {
    local::LocalRPCServer busy(deps);
    absl::Status s = busy.Init(nullptr);
    EXPECT_THAT(std::string(s.message()),
                ::testing::StartsWith("listen local address " + c.rpc.local.address + " fail: "));
  }
  {
    local::LocalRPCServer reuse(deps);
    const std::string addr = (*taken)->address();
    ASSERT_TRUE(reuse.Init(std::move(*taken)).ok());
    EXPECT_EQ(reuse.listener()->address(), addr);
    EXPECT_TRUE(log_sink_->Contains("reuse parent local listener"));
    auto ctx = zintrasync::Context::WithCancel(zintrasync::Context::Background());
    std::thread run([&] { (void)reuse.Run(ctx); });
    EXPECT_EQ(HttpDo(addr, "GET", "/version").status, 200);
    ctx->Cancel();
    run.join();
  }
}

}  // namespace
}  // namespace zintra::e2e
