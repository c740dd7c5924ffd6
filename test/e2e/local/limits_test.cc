// The local server's bounds on what callers send: the size of one event's data, refused input
// repeated in error texts only in part, and the send buffer's query written as a stream.
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "agent/manager/event/event.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/query/query.h"
#include "nlohmann/json.hpp"
#include "test/e2e/local/fixture.h"
#include "test/util/http_client.h"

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
