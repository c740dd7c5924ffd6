// The local server's bounds on what callers send: the size of one event's data, refused input
// repeated in error texts only in part, and the send buffer's query written as a stream.
#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "agent/manager/event/event.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/query/query.h"
#include "nlohmann/json.hpp"
#include "test/e2e/local/fixture.h"
#include "test/util/http_client.h"
#include "test/util/temp_dir.h"

namespace zintra::e2e {
namespace {

using nlohmann::json;
using testutil::HttpDo;
using testutil::HttpResponse;

json Json(const std::string& text) { return json::parse(text, nullptr, false); }

// JSON text of exactly `n` bytes: a string.
std::string JsonOfSize(size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; }

TEST_F(LocalServerTest, EventDataOverTheLimitIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Start({.max_recv_size = 4}));
  const size_t limit = event::Settings().max_data_size;
  ASSERT_EQ(limit, 1u << 20);
  const std::string too_large = "event data too large: " + std::to_string(limit + 1) +
                                " bytes, the limit is " + std::to_string(limit) + " bytes";
  const struct {
    const char* name;
    size_t size;
    bool accepted;
  } cases[] = {
      {"at the limit", limit, true},
      {"one byte over", limit + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = JsonOfSize(c.size);
    grpc::ClientContext ctx;
    ::local::PushMsg req;
    ::local::PushMsgRep rep;
    req.set_topic("big");
    req.set_data(data);
    grpc::Status g = event_->Push(&ctx, req, &rep);
    json body = {{"topic", "big"}, {"data", absl::Base64Escape(data)}};
    HttpResponse h = HttpDo(address_, "POST", "/event", body.dump());
    if (c.accepted) {
      EXPECT_TRUE(g.ok()) << g.error_message();
      EXPECT_EQ(h.status, 200) << h.body.substr(0, 200);
      continue;
    }
    EXPECT_EQ(g.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(g.error_message(), too_large);
    EXPECT_EQ(h.status, 400) << h.body.substr(0, 200);
    EXPECT_EQ(Json(h.body),
              (json{{"code", 3}, {"message", too_large}, {"details", json::array()}}));
  }
}

// Over gRPC the same: a push with data at the limit and a topic of nearly the whole allowance
// is taken; a message larger than any push within the limit is refused from its length prefix
// (RESOURCE_EXHAUSTED) before it is taken in, and the connection serves on.
TEST_F(LocalServerTest, OversizedEventMessageIsRefusedFromItsPrefix) {
  ASSERT_NO_FATAL_FAILURE(Start({.max_recv_size = 4}));
  const uint64_t limit = event::Settings().max_data_size;
  const uint64_t bound = local::eventServer::MessageBound(limit);
  auto push = [&](const std::string& topic, size_t data_size) {
    grpc::ClientContext ctx;
    ::local::PushMsg req;
    ::local::PushMsgRep rep;
    req.set_topic(topic);
    req.set_data(JsonOfSize(data_size));
    return std::make_pair(req.ByteSizeLong(), event_->Push(&ctx, req, &rep));
  };
  const auto [largest, taken] =
      push(std::string(local::eventServer::kBodyAllowance - 64, 't'), limit);
  EXPECT_LE(largest, bound);
  EXPECT_TRUE(taken.ok()) << taken.error_message();

  const auto [size, refused] = push("big", bound);  // the message is a few bytes over
  ASSERT_GT(size, bound);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << refused.error_message();
  const auto [small, served] = push("small", 10);
  EXPECT_TRUE(served.ok()) << served.error_message();
}

// A body too large to carry any event within the limit is refused from its head alone: the
// answer comes before the body is sent, over HTTP/1.1 and HTTP/2, and the method never runs.
// A body just within the bound is read and served as usual.
TEST_F(LocalServerTest, OversizedEventBodyIsRefusedFromItsHead) {
  ASSERT_NO_FATAL_FAILURE(Start({.max_recv_size = 4}));
  const uint64_t limit = event::Settings().max_data_size;
  const uint64_t bound = (limit + 2) / 3 * 4 + local::eventServer::kBodyAllowance;
  const std::string refusal = "event data too large: the body has " + std::to_string(bound + 1) +
                              " bytes, the limit is " + std::to_string(limit) +
                              " bytes of data (a body of at most " + std::to_string(bound) +
                              " bytes)";
  const json want = {{"code", 3}, {"message", refusal}, {"details", json::array()}};

  // HTTP/1.1: the head alone.
  testutil::RawClient raw(testutil::PortOf(address_));
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(
      raw.Send("POST /event HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               "Content-Length: " +
               std::to_string(bound + 1) + "\r\n\r\n{\"topic\":\"big\",\"data\":\""));
  const std::string answer = raw.ReadResponse();
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 400 "));
  EXPECT_THAT(answer, ::testing::HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_THAT(answer, ::testing::HasSubstr("Connection: close\r\n"));
  EXPECT_EQ(Json(answer.substr(answer.find("\r\n\r\n") + 4)), want) << answer;

  // HTTP/2: the whole body is on its way, its answer comes from the head.
  if (testutil::HaveCurl()) {
    testutil::TempDir dir;
    const std::string path = dir.path() + "/body.json";
    {
      std::ofstream f(path, std::ios::binary);
      f << std::string(bound + 1, ' ');
    }
    testutil::CurlResult r = testutil::RunCurl("--http2-prior-knowledge -X POST --data-binary @" +
                                               path + " http://" + address_ + "/event");
    ASSERT_EQ(r.exit_code, 0) << r.out.substr(0, 300);
    EXPECT_TRUE(absl::EndsWith(r.out, "\n2 400")) << r.out.substr(0, 300);
    EXPECT_EQ(Json(r.out.substr(0, r.out.rfind('\n'))), want);
  }

  // At the bound: an event with data at the limit, padded with white space.
  const std::string data = JsonOfSize(limit);
  std::string body = json{{"topic", "big"}, {"data", absl::Base64Escape(data)}}.dump();
  ASSERT_LE(body.size(), bound);
  body.append(bound - body.size(), ' ');
  HttpResponse h = HttpDo(address_, "POST", "/event", body);
  EXPECT_EQ(h.status, 200) << h.body.substr(0, 200);
  EXPECT_FALSE(access_sink_->Contains("event data too large"));
}

TEST_F(LocalServerTest, RefusedInputIsEchoedOnlyInPart) {
  ASSERT_NO_FATAL_FAILURE(Start({.max_recv_size = 4}));
  const std::string long_level(1 << 20, 'v');
  const std::string cut = std::string(64, 'v') + "...";
  {
    // Answered as a refusal, not as an oversized answer (429) because the text repeats 1 MB.
    HttpResponse h = HttpDo(address_, "PUT", "/log/level", json(long_level).dump());
    EXPECT_EQ(h.status, 400) << h.body.substr(0, 200);
    EXPECT_EQ(Json(h.body)["message"], "unknown log level: " + cut);
    grpc::ClientContext ctx;
    ::local::LogLevel req, rep;
    req.set_level(long_level);
    grpc::Status g = status_->SetLogLevel(&ctx, req, &rep);
    EXPECT_EQ(g.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(g.error_message(), "unknown log level: " + cut);
  }
  {
    // A short refused value is repeated whole.
    HttpResponse h = HttpDo(address_, "PUT", "/log/level", R"("verbose")");
    EXPECT_EQ(Json(h.body)["message"], "unknown log level: verbose");
  }
  {
    // The JSON parser's message names the token it stopped at: an unterminated string of
    // nearly all the data.
    const std::string data = "\"" + std::string(900000, 'j');
    json body = {{"topic", "t"}, {"data", absl::Base64Escape(data)}};
    HttpResponse h = HttpDo(address_, "POST", "/event", body.dump());
    EXPECT_EQ(h.status, 500) << h.body.substr(0, 200);
    const std::string msg = Json(h.body)["message"].get<std::string>();
    EXPECT_THAT(msg, ::testing::StartsWith("event data is not a valid json str: "));
    EXPECT_THAT(msg, ::testing::HasSubstr("last read: '\"" + std::string(63, 'j') + "...'"));
    EXPECT_LT(msg.size(), 300u);
  }
}

TEST_F(LocalServerTest, SendBufferQueryStreamsTheSameText) {
  ASSERT_NO_FATAL_FAILURE(Start({.max_recv_size = 4}));
  query::ResetForTest();
  event::RegisterQueries(*events_);
  EXPECT_EQ(HttpDo(address_, "GET", "/query/event/msgs").body, "null\n");

  // Keep the events in the buffer: no connection to send them on.
  conn_->SetAvailable(false);
  conn_->Disable();
  ASSERT_TRUE(log_sink_->WaitFor("get upstream conn fail", absl::Seconds(10)));
  for (int i = 0; i < 3; ++i) {
    grpc::ClientContext ctx;
    ::local::PushMsg req;
    ::local::PushMsgRep rep;
    req.set_topic("q" + std::to_string(i));
    req.set_data(JsonOfSize(900000));  // three of them answer more than one write's worth
    ASSERT_TRUE(event_->Push(&ctx, req, &rep).ok());
  }
  HttpResponse r = HttpDo(address_, "GET", "/query/event/msgs");
  EXPECT_EQ(r.status, 200);
  const std::string want = events_->QueryMsgs().dump() + "\n";
  EXPECT_EQ(r.body.size(), want.size());
  EXPECT_TRUE(r.body == want) << r.body.substr(0, 200);
  query::ResetForTest();
}

}  // namespace
}  // namespace zintra::e2e
