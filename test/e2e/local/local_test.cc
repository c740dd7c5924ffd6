// The local server's routes over real sockets: HTTP/1.1, gRPC and HTTP/2 in clear text.
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/gateway/convert.h"
#include "lib/query/query.h"
#include "lib/version/version.h"
#include "nlohmann/json.hpp"
#include "test/e2e/local/fixture.h"
#include "test/util/eventually.h"
#include "test/util/http_client.h"

namespace zintra::e2e {
namespace {

using testutil::HttpDo;
using testutil::HttpResponse;
using testutil::HttpStream;

using nlohmann::json;

// Exceptions are turned off: malformed text yields a discarded value, which equals no expected
// document, so a whole-body comparison fails as an ordinary expectation instead of a throw ending
// the test.
json Json(const std::string& text) { return json::parse(text, nullptr, false); }

// The error body that the routes answer with: code is the gRPC status number, not the HTTP status,
// and details is an empty array. ErrorJson(9, ...) is FAILED_PRECONDITION and is expected beside
// HTTP 400.
json ErrorJson(int code, const std::string& message) {
  return json{{"code", code}, {"message", message}, {"details", json::array()}};
}

// One step of a scripted HTTP exchange.
struct Step {
  const char* name;
  const char* method;
  const char* target;
  const char* body;
  // The HTTP status of the answer; a gRPC code, where there is one, is inside want.
  int status;
  // Compared with the entire parsed body, so an extra or missing member in the answer fails the
  // step.
  json want;
};

// Runs the steps in order against one server, so a step sees the state left by those before it;
// that is how a script can follow a refused PUT with a GET proving nothing changed. A mismatch is
// recorded and the script goes on.
void RunSteps(const std::string& address, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    HttpResponse r = HttpDo(address, s.method, s.target, s.body);
    EXPECT_EQ(r.status, s.status) << r.body;
    // Checked for refusals as well as successes: errors must be JSON too.
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(Json(r.body), s.want) << r.body;
  }
}

// Two kinds of refusal are told apart by code. A body that is not JSON, such as a bare warn, fails
// before the method runs and gives 3 (INVALID_ARGUMENT); a well-formed value that the method
// rejects, such as "verbose" or -1, gives 9. Limits are read back as strings because the protobuf
// JSON mapping writes 64-bit integers that way, while input may be a number or a string.
TEST_F(LocalServerTest, StatusRoutesOverHttp) {
  // A fatal assertion inside Start returns from Start alone; the wrapper makes it end the test as
  // well, before anything uses a server that did not come up.
  ASSERT_NO_FATAL_FAILURE(Start());
  RunSteps(
      address_,
      {
          {"version", "GET", "/version", "", 200, {{"version", version::GetVersion()}}},
          {"level", "GET", "/log/level", "", 200, {{"level", "info"}}},
          {"set warn", "PUT", "/log/level", R"("warn")", 200, {{"level", "warn"}}},
          {"level is warn", "GET", "/log/level", "", 200, {{"level", "warn"}}},
          {"unknown level", "PUT", "/log/level", R"("verbose")", 400,
           ErrorJson(9, "unknown log level: verbose")},
          {"level unchanged", "GET", "/log/level", "", 200, {{"level", "warn"}}},
          {"level not json", "PUT", "/log/level", "warn", 400,
           ErrorJson(3, "invalid request body: bad json")},
          {"default limits",
           "GET",
           "/limit",
           "",
           200,
           {{"qps", "20000"}, {"bandwidth", "1000000000"}}},
          {"negative qps", "PUT", "/limit/qps", "-1", 400, ErrorJson(9, "qps must greater then 0")},
          {"qps unchanged",
           "GET",
           "/limit",
           "",
           200,
           {{"qps", "20000"}, {"bandwidth", "1000000000"}}},
          {"qps as string", "PUT", "/limit/qps", R"("300")", 200, {{"qps", "300"}}},
          {"qps unlimited", "PUT", "/limit/qps", "0", 200, {{"qps", "0"}}},
          {"bandwidth", "PUT", "/limit/bandwidth", "5000", 200, {{"bandwidth", "5000"}}},
          {"negative bandwidth", "PUT", "/limit/bandwidth", "-5", 400,
           ErrorJson(9, "bandwidth must greater then 0")},
          {"limits now", "GET", "/limit", "", 200, {{"qps", "0"}, {"bandwidth", "5000"}}},
      });
  // Asks the logger itself, to show that the route changed the real level and not just the value
  // it reports. The last accepted level was warn; both later attempts were refused.
  EXPECT_EQ(logger::GetLevel(), "warn");
}

// With no limiters behind the server, reading and setting limits must give an error answer rather
// than bring the process down. INTERNAL is code 13, which becomes HTTP 500.
TEST_F(LocalServerTest, LimitsWithoutProxyAnswerInternal) {
  ASSERT_NO_FATAL_FAILURE(Start({.limiters = false}));
  for (const auto& [method, target, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/limit", ""}, {"PUT", "/limit/qps", "5"}, {"PUT", "/limit/bandwidth", "5"}}) {
    SCOPED_TRACE(target);
    HttpResponse r = HttpDo(address_, method, target, body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(Json(r.body)["code"], 13);
  }
  // A ClientContext serves a single call, so a new one is made for every gRPC call in these tests.
  grpc::ClientContext ctx;
  ::local::Limit limit;
  EXPECT_EQ(status_->GetLimit(&ctx, {}, &limit).error_code(), grpc::StatusCode::INTERNAL);
  // The failure is a logged call, and the server runs on.
  EXPECT_TRUE(access_sink_->WaitFor("finished unary call with code Internal", absl::Seconds(5)));
  // A route that needs no limiter still works after the four failed calls.
  EXPECT_EQ(HttpDo(address_, "GET", "/version").status, 200);
}

// The same service as over HTTP, called directly, so the status codes and messages are seen before
// any translation to HTTP.
TEST_F(LocalServerTest, StatusCallsOverGrpc) {
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    grpc::ClientContext ctx;
    ::local::Version v;
    ASSERT_TRUE(status_->GetVersion(&ctx, {}, &v).ok());
    EXPECT_EQ(v.version(), version::GetVersion());
  }
  const struct {
    const char* level;
    grpc::StatusCode code;
    const char* message;
    // The level read back after the call. A refused call must leave the earlier one: "Info" is
    // rejected because names are case-sensitive, so the level stays at the "debug" set by the
    // first case. The order of the cases therefore matters.
    const char* after;
  } cases[] = {
      {"debug", grpc::StatusCode::OK, "", "debug"},
      {"Info", grpc::StatusCode::FAILED_PRECONDITION, "unknown log level: Info", "debug"},
      {"error", grpc::StatusCode::OK, "", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    grpc::ClientContext ctx;
    ::local::LogLevel req, rep;
    req.set_level(c.level);
    grpc::Status s = status_->SetLogLevel(&ctx, req, &rep);
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.message);
    // The reply has a meaning only when the call succeeded.
    if (s.ok()) {
      EXPECT_EQ(rep.level(), c.level);
    }
    grpc::ClientContext get_ctx;
    ASSERT_TRUE(status_->GetLogLevel(&get_ctx, {}, &rep).ok());
    EXPECT_EQ(rep.level(), c.after);
  }
  {
    grpc::ClientContext ctx;
    ::local::QPS req, rep;
    req.set_qps(-1);
    EXPECT_EQ(status_->SetQPSLimit(&ctx, req, &rep).error_code(),
              grpc::StatusCode::FAILED_PRECONDITION);
    // Read from the limiter rather than through the service: the refused -1 must leave the default
    // of 20000 in force.
    EXPECT_EQ(qps_->GetQPS(), 20000);
  }
  {
    grpc::ClientContext ctx;
    ::local::Bandwidth req, rep;
    // Zero is a valid limit; negative values are the ones refused.
    req.set_bandwidth(0);
    ASSERT_TRUE(status_->SetBandwidthLimit(&ctx, req, &rep).ok());
    EXPECT_EQ(rep.bandwidth(), 0);
  }
}

TEST_F(LocalServerTest, PushValidation) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string json_data = absl::Base64Escape(R"({"k":1})");
  const struct {
    const char* name;
    std::string topic;
    std::string data;   // raw bytes
    const char* error;  // empty: accepted
  } cases[] = {
      {"star", "*", "", "topic can not be *"},
      {"star with spaces", " * ", "", "topic can not be *"},
      {"empty topic", "", "", "topic can not be empty"},
      {"blank topic", " \t ", "", "topic can not be empty"},
      {"data not json", "t", "not json", "event data is not a valid json str"},
      {"no data", "t", "", ""},
      {"spaces kept", " a ", R"({"k":1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext ctx;
    ::local::PushMsg req;
    ::local::PushMsgRep rep;
    req.set_topic(c.topic);
    req.set_data(c.data);
    grpc::Status g = event_->Push(&ctx, req, &rep);
    json body = {{"topic", c.topic}, {"data", absl::Base64Escape(c.data)}};
    HttpResponse h = HttpDo(address_, "POST", "/event", body.dump());
    if (*c.error == '\0') {
      EXPECT_TRUE(g.ok()) << g.error_message();
      EXPECT_EQ(h.status, 200) << h.body;
      EXPECT_EQ(Json(h.body), json::object());
      continue;
    }
    EXPECT_EQ(g.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_THAT(g.error_message(), ::testing::StartsWith(c.error));
    EXPECT_EQ(h.status, 500);
    EXPECT_THAT(Json(h.body)["message"].get<std::string>(), ::testing::StartsWith(c.error));
  }
  // Bad base64 never reaches the method; an unknown field is ignored.
  HttpResponse bad = HttpDo(address_, "POST", "/event", R"({"topic":"t","data":"%%%"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Json(bad.body)["code"], 3);
  HttpResponse extra = HttpDo(address_, "POST", "/event",
                              R"({"topic":"t","nope":[1,2],"data":")" + json_data + "\"}");
  EXPECT_EQ(extra.status, 200) << extra.body;

  // Every accepted push reached the upstream with the topic as sent.
  ASSERT_TRUE(upstream_->WaitForCalls(fakeupstream::kEventPush, 1, absl::Seconds(10)));
  std::vector<std::string> topics;
  testutil::Eventually([&] {
    topics.clear();
    for (const auto& msgs : upstream_->Requests<remote::EventMsgs>(fakeupstream::kEventPush)) {
      for (const auto& m : msgs.msgs()) topics.push_back(m.topic());
    }
    return topics.size() >= 5;
  });
  EXPECT_THAT(topics, ::testing::UnorderedElementsAre("t", "t", " a ", " a ", "t"));
}

TEST_F(LocalServerTest, PushWithoutAgentIdIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Cleared while the server is running, so the refusal shows that the id is looked up at the time
  // of the push.
  agentid::SetID("");
  HttpResponse r = HttpDo(address_, "POST", "/event", R"({"topic":"t"})");
  EXPECT_EQ(r.status, 500);
  // Code 2 is UNKNOWN, hence the 500 above.
  EXPECT_EQ(Json(r.body), ErrorJson(2, "agent id not set, event push disabled"));
}

// Follows one event along both its paths: up to the remote service and out to five local
// subscribers. All of them must be in place before the push, or they could miss the event.
TEST_F(LocalServerTest, EventReachesUpstreamAndSubscribers) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Subscribers: HTTP and gRPC, of the topic and of every topic; two HTTP subscribers of the
  // same topic (one gateway connection) each get their own copy.
  HttpStream http_topic(address_, "/event?topic=deploy");
  HttpStream http_topic2(address_, "/event?topic=deploy");
  HttpStream http_all(address_, "/event?topic=*");
  ASSERT_EQ(http_topic.status(), 200);
  ASSERT_EQ(http_topic2.status(), 200);
  ASSERT_EQ(http_all.status(), 200);
  // The length of a subscription is not known in advance, so the body has to be sent in chunks.
  EXPECT_EQ(http_topic.head().headers.at("transfer-encoding"), "chunked");

  grpc::ClientContext topic_ctx, all_ctx;
  ::local::Topic t1, t_all;
  t1.set_topic("deploy");
  t_all.set_topic("*");
  auto grpc_topic = event_->Subscribe(&topic_ctx, t1);
  auto grpc_all = event_->Subscribe(&all_ctx, t_all);
  // Subscribe returns before the server has answered. Waiting for the initial metadata of both
  // calls keeps the push from overtaking them, which could leave the reads below waiting for an
  // event already gone.
  grpc_topic->WaitForInitialMetadata();
  grpc_all->WaitForInitialMetadata();

  const std::string data = R"({"version":"2"})";
  HttpResponse push = HttpDo(address_, "POST", "/event",
                             json{{"topic", "deploy"}, {"data", absl::Base64Escape(data)}}.dump());
  ASSERT_EQ(push.status, 200) << push.body;

  // One Event.Push upstream carrying exactly this event.
  ASSERT_TRUE(upstream_->WaitForCalls(fakeupstream::kEventPush, 1, absl::Seconds(10)));
  auto pushes = upstream_->Requests<remote::EventMsgs>(fakeupstream::kEventPush);
  ASSERT_EQ(pushes.size(), 1u);
  ASSERT_EQ(pushes[0].msgs_size(), 1);
  const remote::EventMsg& up = pushes[0].msgs(0);
  EXPECT_EQ(up.id(), "agent-e2e");
  EXPECT_EQ(up.topic(), "deploy");
  EXPECT_EQ(up.data(), data);
  // The value depends on the clock, so just its length is checked here; the HTTP subscribers must
  // then show the identical string.
  EXPECT_EQ(up.time().size(), 14u);

  for (HttpStream* s : {&http_topic, &http_topic2, &http_all}) {
    std::optional<std::string> line = s->ReadLine();
    ASSERT_TRUE(line.has_value());
    // The gateway writes one JSON object per line and wraps the streamed message in "result"; an
    // error would come under "error" instead.
    json msg = Json(*line)["result"];
    EXPECT_EQ(msg["id"], "agent-e2e");
    EXPECT_EQ(msg["topic"], "deploy");
    EXPECT_EQ(msg["time"], up.time());
    // Base64 over HTTP, while the gRPC readers below get the raw bytes.
    EXPECT_EQ(msg["data"], absl::Base64Escape(data));
  }
  for (auto* reader : {grpc_topic.get(), grpc_all.get()}) {
    ::local::SubMsg msg;
    ASSERT_TRUE(reader->Read(&msg));
    EXPECT_EQ(msg.topic(), "deploy");
    EXPECT_EQ(msg.data(), data);
  }
  // These streams have no end of their own; cancelling closes them from the client's side, which
  // the server then logs.
  topic_ctx.TryCancel();
  all_ctx.TryCancel();
  EXPECT_TRUE(log_sink_->WaitFor("client sub over", absl::Seconds(5)));
}

TEST_F(LocalServerTest, SubscribeWithoutTopic) {
  ASSERT_NO_FATAL_FAILURE(Start());
  grpc::ClientContext ctx;
  auto reader = event_->Subscribe(&ctx, {});
  ::local::SubMsg msg;
  // The call ends without a message, so Read returns false. The reason is available from Finish
  // alone.
  EXPECT_FALSE(reader->Read(&msg));
  grpc::Status s = reader->Finish();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "miss topic arg");

  HttpResponse r = HttpDo(address_, "GET", "/event");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json(r.body), ErrorJson(9, "miss topic arg"));
}

TEST_F(LocalServerTest, GatewayCallsAreLoggedLikeGrpcCalls) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(HttpDo(address_, "GET", "/version").status, 200);
  // The log entry may be written after the client already has its answer, so it is waited for.
  ASSERT_TRUE(access_sink_->WaitFor("finished unary call with code OK", absl::Seconds(5)));
  json line;
  for (const json& e : access_sink_->Entries()) {
    // Keeps the last matching entry; the fields checked below identify the call.
    if (e["msg"] == "finished unary call with code OK") line = e;
  }
  EXPECT_EQ(line["grpc.service"], "local.Status");
  EXPECT_EQ(line["grpc.method"], "GetVersion");
  // The client's port varies from run to run, so the check stops at the colon.
  EXPECT_THAT(line["peer.address"].get<std::string>(), ::testing::StartsWith("127.0.0.1:"));
}

// Every unary route answers an HTTP client what a gRPC client of its method gets, mapped to
// HTTP, and leaves the same access line (but for the caller's port): the gateway runs the
// method in place, through the server's own middleware.
using GrpcCall = std::function<std::pair<grpc::Status, std::string>(grpc::ClientContext*)>;
using S = ::local::Status::Stub;
using E = ::local::Event::Stub;

// A call of a typed stub method: its status and its answer as the gateway writes it.
template <typename Stub, typename Req, typename Rep>
GrpcCall Call(Stub* stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Rep*),
              Req req) {
  return [stub, method, req](grpc::ClientContext* ctx) {
    Rep rep;
    grpc::Status status = (stub->*method)(ctx, req, &rep);
    absl::StatusOr<std::string> answer = gateway::MessageToJson(rep);
    return std::make_pair(status, answer.ok() ? *answer : std::string());
  };
}

TEST_F(LocalServerTest, EveryRouteAnswersAsItsGrpcCall) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ::local::Status::Stub* st = status_.get();
  ::local::Event::Stub* ev = event_.get();
  auto level = [](const char* l) {
    ::local::LogLevel m;
    m.set_level(l);
    return m;
  };
  auto qps = [](int64_t n) {
    ::local::QPS m;
    m.set_qps(n);
    return m;
  };
  auto bandwidth = [](int64_t n) {
    ::local::Bandwidth m;
    m.set_bandwidth(n);
    return m;
  };
  auto push = [](const char* topic, const std::string& data) {
    ::local::PushMsg m;
    m.set_topic(topic);
    m.set_data(data);
    return m;
  };
  auto push_body = [](const char* topic, const std::string& data) {
    return json{{"topic", topic}, {"data", absl::Base64Escape(data)}}.dump();
  };
  const struct {
    const char* name;
    const char* method;
    const char* target;
    std::string body;
    testutil::HeaderList headers;
    GrpcCall grpc;
    std::vector<std::pair<std::string, std::string>> metadata;
  } cases[] = {
      {"version", "GET", "/version", "", {}, Call(st, &S::GetVersion, ::local::VerReq()), {}},
      {"get level",
       "GET",
       "/log/level",
       "",
       {},
       Call(st, &S::GetLogLevel, ::local::LogLevelReq()),
       {}},
      {"set level",
       "PUT",
       "/log/level",
       R"("info")",
       {},
       Call(st, &S::SetLogLevel, level("info")),
       {}},
      {"unknown level",
       "PUT",
       "/log/level",
       R"("verbose")",
       {},
       Call(st, &S::SetLogLevel, level("verbose")),
       {}},
      {"get limit", "GET", "/limit", "", {}, Call(st, &S::GetLimit, ::local::LimitReq()), {}},
      {"set qps", "PUT", "/limit/qps", "300", {}, Call(st, &S::SetQPSLimit, qps(300)), {}},
      {"negative qps", "PUT", "/limit/qps", "-1", {}, Call(st, &S::SetQPSLimit, qps(-1)), {}},
      {"set bandwidth",
       "PUT",
       "/limit/bandwidth",
       "5000",
       {},
       Call(st, &S::SetBandwidthLimit, bandwidth(5000)),
       {}},
      {"push",
       "POST",
       "/event",
       push_body("t", R"({"k":1})"),
       {},
       Call(ev, &E::Push, push("t", R"({"k":1})")),
       {}},
      {"push star",
       "POST",
       "/event",
       push_body("*", ""),
       {},
       Call(ev, &E::Push, push("*", "")),
       {}},
      {"push not json",
       "POST",
       "/event",
       push_body("t", "nope"),
       {},
       Call(ev, &E::Push, push("t", "nope")),
       {}},
      {"push past the hop limit",
       "POST",
       "/event",
       push_body("t", ""),
       {{"Grpc-Metadata-Ttl", "9"}},
       Call(ev, &E::Push, push("t", "")),
       {{"ttl", "9"}}},
  };
  auto comparable = [](const std::vector<json>& entries) {
    std::vector<json> out;
    for (json e : entries) {
      for (const char* k : {"ts", "caller", "grpc.start_time", "grpc.time_ms"}) e.erase(k);
      const std::string peer = e.value("peer.address", "");
      EXPECT_TRUE(peer.starts_with("127.0.0.1:")) << peer;
      e.erase("peer.address");
      out.push_back(std::move(e));
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    access_sink_->Clear();
    HttpResponse h = HttpDo(address_, c.method, c.target, c.body, c.headers);
    ASSERT_TRUE(access_sink_->WaitFor("finished unary call", absl::Seconds(5)));
    const std::vector<json> http_lines = comparable(access_sink_->Entries());

    access_sink_->Clear();
    grpc::ClientContext ctx;
    for (const auto& [k, v] : c.metadata) ctx.AddMetadata(k, v);
    auto [status, answer] = c.grpc(&ctx);
    ASSERT_TRUE(access_sink_->WaitFor("finished unary call", absl::Seconds(5)));
    const std::vector<json> grpc_lines = comparable(access_sink_->Entries());

    const int code = static_cast<int>(status.error_code());
    EXPECT_EQ(h.status, gateway::HttpStatusFromCode(code)) << h.body;
    EXPECT_EQ(Json(h.body),
              Json(status.ok() ? answer : gateway::ErrorBody(code, status.error_message())));
    EXPECT_EQ(json(http_lines), json(grpc_lines));
    ASSERT_EQ(http_lines.size(), 1u);
  }
}

TEST_F(LocalServerTest, Http2InClearText) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string base = "http://" + address_;
  const struct {
    const char* name;
    std::string args;
    const char* want_body;
  } cases[] = {
      {"prior knowledge", "--http2-prior-knowledge " + base + "/version", nullptr},
      {"upgrade", "--http2 " + base + "/version", nullptr},
      {"prior knowledge put",
       "--http2-prior-knowledge -X PUT --data '\"error\"' " + base + "/log/level",
       R"({"level":"error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::CurlResult r = testutil::RunCurl(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(absl::EndsWith(r.out, "\n2 200")) << r.out;
    std::string body = r.out.substr(0, r.out.rfind('\n'));
    if (c.want_body) {
      EXPECT_EQ(Json(body), Json(c.want_body));
    } else {
      EXPECT_EQ(Json(body), json({{"version", version::GetVersion()}}));
    }
  }
}

TEST_F(LocalServerTest, OtherRoutesAndDebugMode) {
  // The handler registry outlives a single server, so it is emptied before the test and again
  // after it, to keep handlers from leaking between tests.
  query::ResetForTest();
  query::RegisterQueryHandler("/e2e/answer", "a test query", [](const http::QueryParams&) {
    return absl::StatusOr<std::optional<json>>(json{{"answer", 42}});
  });
  // Two servers run one after the other in the same fixture, which is why each round ends with
  // Stop. The query and metrics routes must behave the same in both; the profiling page exists in
  // debug mode alone.
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    ASSERT_NO_FATAL_FAILURE(Start({.debug = debug}));
    HttpResponse q = HttpDo(address_, "GET", "/query/e2e/answer");
    EXPECT_EQ(q.status, 200);
    EXPECT_EQ(Json(q.body), json({{"answer", 42}}));
    HttpResponse m = HttpDo(address_, "GET", "/metrics");
    EXPECT_EQ(m.status, 200);
    EXPECT_THAT(m.body, ::testing::HasSubstr("process_resident_memory_bytes"));
    HttpResponse p = HttpDo(address_, "GET", "/debug/pprof/");
    if (debug) {
      EXPECT_EQ(p.status, 200);
      EXPECT_THAT(p.body, ::testing::HasSubstr("goroutine"));
    } else {
      EXPECT_EQ(p.status, 404);
      // An unknown route answers in the same JSON form as a failed call: code 5 is NOT_FOUND,
      // paired with 404.
      EXPECT_EQ(Json(p.body), ErrorJson(5, "Not Found"));
    }
    Stop();
  }
  query::ResetForTest();
}

}  // namespace
}  // namespace zintra::e2e
