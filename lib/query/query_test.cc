#include "lib/query/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/logger/logger.h"
#include "test/util/memory_log.h"
#include "test/util/response_writer.h"

namespace zintra::query {
namespace {

using ::testing::HasSubstr;

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    sink_ = std::make_shared<testutil::MemorySink>();
    log_ = std::make_unique<logger::Logger>(sink_, false);
    Init(log_.get());
  }
  void TearDown() override { ResetForTest(); }

  testutil::RecordingWriter Get(const std::string& target) {
    http::Request req = testutil::MakeRequest("GET", target);
    req.remote_addr = "127.0.0.1:5555";
    req.headers.emplace("User-Agent", "tester/1");
    testutil::RecordingWriter w;
    QueryHandler()(req, w);
    return w;
  }

  std::shared_ptr<testutil::MemorySink> sink_;
  std::unique_ptr<logger::Logger> log_;
};

TEST_F(QueryTest, Answers) {
  RegisterQueryHandler(
      "/echo", "echo the parameters",
      [](const http::QueryParams& p) -> absl::StatusOr<std::optional<nlohmann::json>> {
        return nlohmann::json(p);
      });
  RegisterQueryHandler(
      "/empty", "nothing there",
      [](const http::QueryParams&) -> absl::StatusOr<std::optional<nlohmann::json>> {
        return std::nullopt;
      });
  RegisterQueryHandler(
      "/broken", "always fails",
      [](const http::QueryParams&) -> absl::StatusOr<std::optional<nlohmann::json>> {
        return absl::InternalError("disk on fire");
      });
  RegisterQueryHandler(
      "/binary", "invalid utf-8",
      [](const http::QueryParams&) -> absl::StatusOr<std::optional<nlohmann::json>> {
        return nlohmann::json(
            "a\xff"
            "b");
      });
  const struct {
    const char* target;
    int status;
    std::string body;
  } cases[] = {
      {"/query/api", 200,
       "{\"/query/api\":\"get query api list\",\"/query/binary\":\"invalid utf-8\","
       "\"/query/broken\":\"always fails\",\"/query/echo\":\"echo the parameters\","
       "\"/query/empty\":\"nothing there\"}\n"},
      {"/query/echo?b=2&a=1&a=3", 200, "{\"a\":[\"1\",\"3\"],\"b\":[\"2\"]}\n"},
      {"/query/nothing", 404, "no such query handler: /query/nothing\n"},
      {"/query/nothing?x=1", 404, "no such query handler: /query/nothing?x=1\n"},
      {"/query/api/", 404, "no such query handler: /query/api/\n"},
      {"/query/empty", 404, "data not found\n"},
      {"/query/broken", 500, "query fail: disk on fire\n"},
      {"/query/binary", 200,
       "\"a\xef\xbf\xbd"
       "b\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    testutil::RecordingWriter w = Get(c.target);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
  }
}

TEST_F(QueryTest, StreamingQueriesAnswerLikeWholeOnes) {
  RegisterStreamQueryHandler("/pieces", "an array in pieces",
                             [](const http::QueryParams&, AnswerWriter& w) {
                               for (std::string_view p : {"[", "1", ",", "", "\"a\"", "]"}) {
                                 if (!w.Write(p)) break;
                               }
                               return absl::OkStatus();
                             });
  RegisterStreamQueryHandler(
      "/silent", "writes nothing",
      [](const http::QueryParams&, AnswerWriter&) { return absl::OkStatus(); });
  RegisterStreamQueryHandler(
      "/refuse", "fails before writing",
      [](const http::QueryParams&, AnswerWriter&) { return absl::NotFoundError("no such thing"); });
  RegisterStreamQueryHandler("/cut", "fails part way",
                             [](const http::QueryParams&, AnswerWriter& w) {
                               w.Write("[1,");
                               return absl::InternalError("lost");
                             });
  const struct {
    const char* target;
    int status;
    std::string body;
  } cases[] = {
      {"/query/pieces", 200, "[1,\"a\"]\n"},
      {"/query/silent", 404, "data not found\n"},
      {"/query/refuse", 500, "query fail: no such thing\n"},
      {"/query/cut", 200, "[1,"},  // no newline: the answer ends where it stands
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    testutil::RecordingWriter w = Get(c.target);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
  }
  EXPECT_THAT(Get("/query/api").body(), HasSubstr("\"/query/pieces\":\"an array in pieces\""));
  EXPECT_EQ(nlohmann::json::parse(sink_->Lines()[1])["status"], 404) << "logged as answered";

  // A client gone stops the writes: the query learns it from Write.
  int writes = 0;
  RegisterStreamQueryHandler("/long", "many pieces",
                             [&writes](const http::QueryParams&, AnswerWriter& w) {
                               while (w.Write("1 ") && writes < 1000) ++writes;
                               return absl::OkStatus();
                             });
  http::Request req = testutil::MakeRequest("GET", "/query/long");
  testutil::RecordingWriter gone;
  gone.SetGone();
  QueryHandler()(req, gone);
  EXPECT_EQ(writes, 0);
}

TEST_F(QueryTest, AccessLogLine) {
  Get("/query/api?verbose=1");
  Get("/query/missing");
  ASSERT_EQ(sink_->Lines().size(), 2u);
  nlohmann::json first = nlohmann::json::parse(sink_->Lines()[0]);
  EXPECT_EQ(first["msg"], "recv query");
  EXPECT_EQ(first["url"], "/query/api?verbose=1");
  EXPECT_EQ(first["client"], "127.0.0.1:5555");
  EXPECT_EQ(first["user-agent"], "tester/1");
  EXPECT_EQ(first["status"], 200);
  EXPECT_EQ(nlohmann::json::parse(sink_->Lines()[1])["status"], 404);
}

TEST_F(QueryTest, NoAccessLogBeforeInit) {
  ResetForTest();
  RegisterQueryHandler(
      "/x", "x",
      [](const http::QueryParams&) -> absl::StatusOr<std::optional<nlohmann::json>> { return 1; });
  EXPECT_EQ(Get("/query/x").body(), "1\n");
  EXPECT_TRUE(sink_->Lines().empty());
}

TEST_F(QueryTest, DuplicatePathStopsTheProcess) {
  // SetUp() has registered "/query/api" once, so this second Init() hits the duplicate check. It
  // runs in a child process, which leaves the registry of the test process unchanged.
  EXPECT_EXIT(Init(log_.get()), ::testing::ExitedWithCode(1), "url /query/api already exists");
}

}  // namespace
}  // namespace zintra::query
