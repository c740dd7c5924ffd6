#include "lib/gateway/gateway.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/forker/listener.h"
#include "lib/gateway/testdata/gwtest.grpc.pb.h"
#include "lib/rpcserver/direct.h"
#include "lib/rpcserver/server.h"
#include "nlohmann/json.hpp"
#include "test/util/memory_log.h"
#include "test/util/response_writer.h"

namespace zintra::gateway {
namespace {

using nlohmann::json;

// The unary methods are direct methods as well (rpcserver/direct.h): the gRPC handlers run the
// same bodies.
class GwService : public gwtest::Gw::WithCallbackMethod_Watch<gwtest::Gw::Service> {
 public:
  grpc::Status Echo(grpc::ServerContext* ctx, const gwtest::Req* req, gwtest::Rep* rep) override {
    return DoEcho(rpcserver::Caller(*ctx), *req, rep);
  }
  grpc::Status Level(grpc::ServerContext* ctx, const gwtest::Req* req, gwtest::Req* rep) override {
    return DoLevel(rpcserver::Caller(*ctx), *req, rep);
  }
  grpc::Status Fail(grpc::ServerContext* ctx, const gwtest::Req* req, gwtest::Rep* rep) override {
    return DoFail(rpcserver::Caller(*ctx), *req, rep);
  }
  std::vector<rpcserver::UnaryMethod> UnaryMethods() {
    using rpcserver::Blocking;
    using rpcserver::Caller;
    using rpcserver::MakeUnaryMethod;
    return {
        MakeUnaryMethod<gwtest::Req, gwtest::Rep>(
            "/gwtest.Gw/Echo", Blocking::kNo,
            [this](const Caller& c, const gwtest::Req& req, gwtest::Rep* rep) {
              return DoEcho(c, req, rep);
            }),
        MakeUnaryMethod<gwtest::Req, gwtest::Req>(
            "/gwtest.Gw/Level", Blocking::kNo,
            [this](const Caller& c, const gwtest::Req& req, gwtest::Req* rep) {
              return DoLevel(c, req, rep);
            }),
        MakeUnaryMethod<gwtest::Req, gwtest::Rep>(
            "/gwtest.Gw/Fail", Blocking::kYes,
            [this](const Caller& c, const gwtest::Req& req, gwtest::Rep* rep) {
              return DoFail(c, req, rep);
            }),
    };
  }

  grpc::Status DoEcho(const rpcserver::Caller& caller, const gwtest::Req& req, gwtest::Rep* rep) {
    ++echo_calls;
    *rep->mutable_req() = req;
    for (const auto& [k, v] : caller.client_metadata()) {
      // What the transport adds itself differs between the ways a call comes.
      if (k == "user-agent") continue;
      (*rep->mutable_metadata())[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
    }
    return grpc::Status::OK;
  }
  grpc::Status DoLevel(const rpcserver::Caller&, const gwtest::Req& req, gwtest::Req* rep) {
    *rep = req;
    // An answer that grows past the sender's bound.
    if (req.big() > 0) rep->set_text(std::string(static_cast<size_t>(req.big()), 'x'));
    return grpc::Status::OK;
  }
  // Fails with code `small` and message `text`; "throw" throws.
  grpc::Status DoFail(const rpcserver::Caller&, const gwtest::Req& req, gwtest::Rep*) {
    if (req.text() == "throw") throw std::runtime_error("handler broke");
    return grpc::Status(static_cast<grpc::StatusCode>(req.small()), req.text());
  }
  grpc::ServerWriteReactor<gwtest::Req>* Watch(grpc::CallbackServerContext*,
                                               const gwtest::Req* req) override {
    class Reactor : public grpc::ServerWriteReactor<gwtest::Req> {
     public:
      Reactor(int count, int code) : left_(count), code_(code) {
        StartSendInitialMetadata();
        if (left_ >= 0) Next();
      }
      void OnWriteDone(bool ok) override {
        if (!ok) return Finish(grpc::Status::CANCELLED);
        Next();
      }
      void OnCancel() override {
        if (left_ < 0) Finish(grpc::Status::CANCELLED);
      }
      void OnDone() override { delete this; }

     private:
      void Next() {
        if (left_ == 0) return Finish(grpc::Status(static_cast<grpc::StatusCode>(code_), "ended"));
        msg_.set_small(left_--);
        StartWrite(&msg_);
      }
      int left_;
      const int code_;
      gwtest::Req msg_;
    };
    // Fails before sending anything when asked to.
    if (req->text() == "refuse") {
      class Refuse : public grpc::ServerWriteReactor<gwtest::Req> {
       public:
        Refuse() { Finish(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "miss topic arg")); }
        void OnDone() override { delete this; }
      };
      return new Refuse();
    }
    return new Reactor(req->small(), static_cast<int>(req->big()));
  }

  std::atomic<int> echo_calls{0};
};

// How the gateway reaches the server's methods.
enum class Way { kListener, kInProcess, kDirect };

std::unique_ptr<Gateway> NewGateway(Way way, rpcserver::Server& server, const std::string& target,
                                    int64_t max_send_size = 0) {
  Options gw{target, 1, max_send_size};
  if (way != Way::kListener) gw.server = server.grpc_server();
  if (way == Way::kDirect) gw.direct = &server.direct();
  auto gateway = std::make_unique<Gateway>(gw);
  absl::Status s = gateway->Register({
      {"POST", "/echo", "/gwtest.Gw/Echo", "*"},
      {"GET", "/echo", "/gwtest.Gw/Echo", ""},
      {"PUT", "/level", "/gwtest.Gw/Level", "text"},
      {"POST", "/fail", "/gwtest.Gw/Fail", "*"},
      {"GET", "/watch", "/gwtest.Gw/Watch", ""},
  });
  EXPECT_TRUE(s.ok()) << s;
  return gateway;
}

// Every case runs three times: the gateway calling the server over its listener, through its
// in-process channel, and running the unary methods in place (streams in-process).
class GatewayTest : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    rpcserver::ServerOptions opts;
    opts.max_recv_size = 1;
    opts.max_send_size = 1;
    opts.access_log = [this]() -> const logger::Logger& { return *log_; };
    opts.event_log = opts.access_log;
    auto server = rpcserver::Server::Create(opts, {&service_});
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = std::move(*server);
    server_->direct().Add(service_.UnaryMethods());
    auto listener = forker::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.ok()) << listener.status();
    listener_ = std::move(*listener);
    serve_ = std::thread([this] { (void)server_->Serve(*listener_); });
    gateway_ = NewGateway(GetParam(), *server_, listener_->address());
  }
  bool InProcess() const { return GetParam() != Way::kListener; }
  void TearDown() override {
    server_->StopAccepting();
    serve_.join();
    server_->Shutdown(absl::Now() + absl::Seconds(5));
  }

  // Serves one request; `target` is path plus query.
  void Do(testutil::RecordingWriter& w, const std::string& method, const std::string& target,
          const std::string& body = "", http::Headers headers = {},
          zintrasync::ContextPtr ctx = zintrasync::Context::Background(),
          const std::string& remote_addr = "") {
    http::Request req;
    req.remote_addr = remote_addr;
    req.method = method;
    req.target = target;
    std::vector<std::string> parts = absl::StrSplit(target, absl::MaxSplits('?', 1));
    req.path = parts[0];
    if (parts.size() > 1) {
      req.raw_query = parts[1];
      req.query = http::ParseQuery(parts[1]);
    }
    req.body = body;
    req.headers = std::move(headers);
    req.ctx = std::move(ctx);
    gateway_->Serve(req, w);
  }

  std::pair<std::shared_ptr<testutil::MemorySink>, std::shared_ptr<logger::Logger>> logs_ =
      testutil::NewMemoryLogger();
  std::shared_ptr<testutil::MemorySink> sink_ = logs_.first;
  std::shared_ptr<logger::Logger> log_ = logs_.second;
  GwService service_;  // outlives server_
  std::unique_ptr<rpcserver::Server> server_;
  std::unique_ptr<forker::Listener> listener_;
  std::thread serve_;
  std::unique_ptr<Gateway> gateway_;
};

TEST_P(GatewayTest, UnaryRoutes) {
  const struct {
    const char* name;
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* want;  // expected JSON answer, compared as JSON
  } cases[] = {
      {"whole body", "POST", "/echo", R"({"text":"a","big":"7","nope":1})", 200, nullptr},
      {"single field body", "PUT", "/level", R"("warn")", 200,
       R"({"text":"warn","big":"0","small":0,"data":"","flag":false,"tags":[],"color":"RED",
           "args":{}})"},
      {"precondition", "POST", "/fail", R"({"small":9,"text":"no"})", 400,
       R"({"code":9,"message":"no","details":[]})"},
      {"internal", "POST", "/fail", R"({"small":13,"text":"x"})", 500,
       R"({"code":13,"message":"x","details":[]})"},
      {"plain error", "POST", "/fail", R"({"small":2,"text":"e"})", 500,
       R"({"code":2,"message":"e","details":[]})"},
      {"exhausted", "POST", "/fail", R"({"small":8,"text":"slow"})", 429,
       R"({"code":8,"message":"slow","details":[]})"},
      {"unknown path", "GET", "/nope", "", 404, R"({"code":5,"message":"Not Found","details":[]})"},
      {"wrong method", "DELETE", "/echo", "", 405,
       R"({"code":12,"message":"Method Not Allowed","details":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::RecordingWriter w;
    Do(w, c.method, c.target, c.body);
    EXPECT_EQ(w.status(), c.status) << w.body();
    EXPECT_EQ(w.Header("Content-Type"), "application/json");
    json got = json::parse(w.body(), nullptr, false);
    ASSERT_TRUE(got.is_object()) << w.body();
    if (c.want) {
      EXPECT_EQ(got, json::parse(c.want));
    }
  }
}

TEST_P(GatewayTest, WholeBodyAndQueryReachTheMethod) {
  testutil::RecordingWriter w;
  Do(w, "GET", "/echo?text=q&big=5&tags=a&tags=b&inner.name=n");
  ASSERT_EQ(w.status(), 200) << w.body();
  json rep = json::parse(w.body());
  EXPECT_EQ(rep["req"]["text"], "q");
  EXPECT_EQ(rep["req"]["big"], "5");
  EXPECT_EQ(rep["req"]["tags"], json::parse(R"(["a","b"])"));
  EXPECT_EQ(rep["req"]["inner"]["name"], "n");
}

TEST_P(GatewayTest, BadInputIsRefusedBeforeTheMethodRuns) {
  const struct {
    const char* name;
    const char* target;
    const char* body;
    http::Headers headers;
  } cases[] = {
      {"bad json", "/echo", "{", {}},
      {"bad base64", "/echo", R"({"data":"***"})", {}},
      {"bad query value", "/echo?small=x", "", {}},
      {"bad metadata header", "/echo", "{}", {{"Grpc-Metadata-Grpc-Status", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::RecordingWriter w;
    Do(w, *c.body ? "POST" : "GET", c.target, c.body, c.headers);
    EXPECT_EQ(w.status(), 400) << w.body();
    EXPECT_EQ(json::parse(w.body())["code"], 3);
  }
  EXPECT_EQ(service_.echo_calls.load(), 0);
}

TEST_P(GatewayTest, HeadersBecomeMetadata) {
  testutil::RecordingWriter w;
  Do(w, "POST", "/echo", "{}",
     {{"Grpc-Metadata-Request-Id", "r1"}, {"User-Agent", "tester/1"}, {"X-Private", "p"}});
  ASSERT_EQ(w.status(), 200) << w.body();
  json md = json::parse(w.body())["metadata"];
  EXPECT_EQ(md["request-id"], "r1");
  EXPECT_EQ(md["grpcgateway-user-agent"], "tester/1");
  EXPECT_FALSE(md.contains("x-private"));
  EXPECT_FALSE(md.contains("grpcgateway-x-private"));
}

TEST_P(GatewayTest, TooLargeForTheServerAnswers429) {
  testutil::RecordingWriter w;
  Do(w, "PUT", "/level", json(std::string(2 << 20, 'x')).dump());
  EXPECT_EQ(w.status(), 429) << w.body().substr(0, 200);
}

TEST_P(GatewayTest, StreamingRoute) {
  const struct {
    const char* name;
    const char* target;
    int status;
    int results;
    bool error_line;
  } cases[] = {
      {"clean end", "/watch?small=3", 200, 3, false},
      {"failure after messages", "/watch?small=2&big=14", 200, 2, true},
      {"failure before anything", "/watch?text=refuse", 400, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::RecordingWriter w;
    Do(w, "GET", c.target);
    EXPECT_EQ(w.status(), c.status);
    std::vector<std::string> lines = absl::StrSplit(w.body(), '\n', absl::SkipEmpty());
    int results = 0;
    bool error_line = false;
    for (const std::string& l : lines) {
      json j = json::parse(l);
      if (j.contains("result")) {
        ++results;
        EXPECT_TRUE(j["result"].contains("small"));
      }
      if (j.contains("error")) {
        error_line = true;
        EXPECT_EQ(j["error"]["code"], 14);
        EXPECT_EQ(j["error"]["message"], "ended");
      }
    }
    if (c.status != 200) {
      EXPECT_EQ(json::parse(w.body()), json::parse(R"({"code":9,"message":"miss topic arg",
          "details":[]})"));
      continue;
    }
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(error_line, c.error_line);
  }
}

TEST_P(GatewayTest, StreamEndsWhenTheRequestContextEnds) {
  auto ctx = zintrasync::Context::WithCancel(zintrasync::Context::Background());
  testutil::RecordingWriter w;
  std::thread t([&] { Do(w, "GET", "/watch?small=-1", "", {}, ctx); });
  // The headers are flushed once the server has accepted the stream.
  EXPECT_TRUE(w.WaitFlushed(absl::Seconds(10)));
  ctx->Cancel();
  t.join();
  EXPECT_EQ(w.status(), 200);
}

// A unary call whose request context is already cancelled fails CANCELLED without reaching
// the method, and leaves nothing behind for the next call made from the same thread.
TEST_P(GatewayTest, CancelledUnaryCallThenNextCallOnSameThread) {
  auto ctx = zintrasync::Context::WithCancel(zintrasync::Context::Background());
  ctx->Cancel();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    testutil::RecordingWriter cancelled;
    Do(cancelled, "GET", "/echo?text=a", "", {}, ctx);
    EXPECT_EQ(json::parse(cancelled.body()).value("code", -1), 1) << cancelled.body();
    testutil::RecordingWriter ok;
    Do(ok, "GET", "/echo?text=b", "");
    EXPECT_EQ(ok.status(), 200);
    EXPECT_EQ(json::parse(ok.body())["req"]["text"], "b") << ok.body();
  }
  EXPECT_EQ(service_.echo_calls.load(), 3);
}

// The server's interceptors see a gateway call as a call of the HTTP client: its access line
// names that client (in-process), never an address the client claims in a metadata header.
// Over the listener the transport's peer counts, whatever the metadata says.
TEST_P(GatewayTest, AccessLineNamesTheHttpClient) {
  const struct {
    const char* name;
    const char* remote_addr;
    const char* want_peer;  // in-process
  } cases[] = {
      {"tcp client", "192.0.2.7:4242", "192.0.2.7:4242"},
      {"ipv6 client", "[2001:db8::1]:80", "[2001:db8::1]:80"},
      {"unix socket client", "", "unix:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    testutil::RecordingWriter w;
    Do(w, "POST", "/fail", R"({"small":9,"text":"no"})",
       {{"Grpc-Metadata-X-Gateway-Peer", "10.9.9.9:1"}}, zintrasync::Context::Background(),
       c.remote_addr);
    EXPECT_EQ(w.status(), 400) << w.body();
    ASSERT_TRUE(
        sink_->WaitFor("finished unary call with code FailedPrecondition", absl::Seconds(10)));
    json line;
    for (const json& e : sink_->Entries()) {
      if (e.value("grpc.method", "") == "Fail") line = e;
    }
    ASSERT_TRUE(line.is_object());
    EXPECT_EQ(line["grpc.service"], "gwtest.Gw");
    const std::string peer = line.value("peer.address", "");
    if (InProcess()) {
      EXPECT_EQ(peer, c.want_peer);
    } else {
      EXPECT_TRUE(peer.starts_with("127.0.0.1:")) << peer;
    }
  }
  // The method sees the gateway's value, not the client's.
  testutil::RecordingWriter w;
  Do(w, "POST", "/echo", "{}", {{"Grpc-Metadata-X-Gateway-Peer", "10.9.9.9:1"}},
     zintrasync::Context::Background(), "192.0.2.7:4242");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(json::parse(w.body())["metadata"]["x-gateway-peer"], "192.0.2.7:4242");
}

INSTANTIATE_TEST_SUITE_P(Channel, GatewayTest,
                         ::testing::Values(Way::kListener, Way::kInProcess, Way::kDirect),
                         [](const ::testing::TestParamInfo<Way>& p) {
                           switch (p.param) {
                             case Way::kListener:
                               return "Listener";
                             case Way::kInProcess:
                               return "InProcess";
                             case Way::kDirect:
                               return "Direct";
                           }
                           return "";
                         });

// The log lines of one request with what differs from call to call (times, source) taken out.
// A call the gRPC client gave up before sending it may still reach the runtime, which logs it,
// whenever it comes, as a streaming call of no method; those lines are left out.
std::vector<json> Comparable(const std::vector<json>& entries) {
  std::vector<json> out;
  for (json e : entries) {
    if (e.value("grpc.method", "") == "/") continue;
    for (const char* k : {"ts", "caller", "grpc.start_time", "grpc.time_ms"}) e.erase(k);
    out.push_back(std::move(e));
  }
  return out;
}

// A direct method answers every request with the status, body and log lines (access line and
// recovery line) that the same request gets through a gRPC call in-process.
TEST(GatewayDirectTest, AnswersAsTheGrpcCallDoes) {
  auto [sink, log] = testutil::NewMemoryLogger();
  GwService service;
  rpcserver::ServerOptions opts;
  opts.max_recv_size = 1;
  opts.max_send_size = 1;
  opts.access_log = [log = log]() -> const logger::Logger& { return *log; };
  opts.event_log = opts.access_log;
  auto server = rpcserver::Server::Create(opts, {&service});
  ASSERT_TRUE(server.ok()) << server.status();
  (*server)->direct().Add(service.UnaryMethods());
  // The gateway's own bound on what it sends lies above the server's on what it receives.
  std::unique_ptr<Gateway> grpc = NewGateway(Way::kInProcess, **server, "", 2);
  std::unique_ptr<Gateway> direct = NewGateway(Way::kDirect, **server, "", 2);
  auto cancelled = zintrasync::Context::WithCancel(zintrasync::Context::Background());
  cancelled->Cancel();

  const struct {
    const char* name;
    const char* method;
    const char* target;
    std::string body;
    http::Headers headers;
    zintrasync::ContextPtr ctx;
    // Refused on the client's side: nothing runs and nothing is logged.
    bool client_refusal = false;
  } cases[] = {
      {"whole body and metadata",
       "POST",
       "/echo",
       R"({"text":"a","big":"7","tags":["x"]})",
       {{"Grpc-Metadata-Request-Id", "r1"}, {"User-Agent", "t/1"}, {"X-Gateway-Peer", "1.1.1.1:1"}},
       nullptr},
      {"query", "GET", "/echo?text=q&inner.name=n", "", {}, nullptr},
      {"single field body", "PUT", "/level", R"("warn")", {}, nullptr},
      {"precondition", "POST", "/fail", R"({"small":9,"text":"no"})", {}, nullptr},
      {"internal", "POST", "/fail", R"({"small":13,"text":"x"})", {}, nullptr},
      {"plain error", "POST", "/fail", R"({"small":2,"text":"e"})", {}, nullptr},
      {"exhausted", "POST", "/fail", R"({"small":8,"text":"slow"})", {}, nullptr},
      {"not found code", "POST", "/fail", R"({"small":5,"text":"gone"})", {}, nullptr},
      {"handler throws", "POST", "/fail", R"({"text":"throw"})", {}, nullptr},
      {"request above the server's bound",
       "POST",
       "/echo",
       json{{"tags", {std::string(600 << 10, 'a'), std::string(600 << 10, 'b')}}}.dump(),
       {},
       nullptr},
      {"request above the gateway's bound",
       "PUT",
       "/level",
       json(std::string(2100 << 10, 'x')).dump(),
       {},
       nullptr,
       true},
      {"answer above the server's bound", "PUT", "/level?big=1100000", R"("a")", {}, nullptr},
      {"cancelled before the call", "GET", "/echo?text=c", "", {}, cancelled, true},
      {"bad json", "POST", "/echo", "{", {}, nullptr},
      {"unknown path", "GET", "/nope", "", {}, nullptr},
      {"wrong method", "DELETE", "/echo", "", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.method = c.method;
    req.target = c.target;
    std::vector<std::string> parts = absl::StrSplit(c.target, absl::MaxSplits('?', 1));
    req.path = parts[0];
    if (parts.size() > 1) {
      req.raw_query = parts[1];
      req.query = http::ParseQuery(parts[1]);
    }
    req.body = c.body;
    req.headers = c.headers;
    req.remote_addr = "192.0.2.7:4242";
    req.ctx = c.ctx ? c.ctx : zintrasync::Context::Background();

    struct Result {
      int status;
      std::string body;
      std::vector<json> lines;
    } got[2];
    for (int i = 0; i < 2; ++i) {
      sink->Clear();
      testutil::RecordingWriter w;
      (i == 0 ? grpc : direct)->Serve(req, w);
      got[i] = {w.status(), w.body(), Comparable(sink->Entries())};
    }
    EXPECT_EQ(got[1].status, got[0].status);
    EXPECT_EQ(json::parse(got[1].body, nullptr, false), json::parse(got[0].body, nullptr, false))
        << "direct: " << got[1].body.substr(0, 300) << "\ngrpc: " << got[0].body.substr(0, 300);
    EXPECT_EQ(json(got[1].lines), json(got[0].lines));
    if (c.client_refusal) {
      EXPECT_TRUE(got[1].lines.empty());
    }
  }
  (*server)->Shutdown(absl::Now() + absl::Seconds(5));
}

// A direct method that may block is reported, so that its requests leave the I/O threads.
TEST(GatewayDirectTest, BlockingMethodsAreNamed) {
  auto log = testutil::NewMemoryLogger().second;
  GwService service;
  rpcserver::ServerOptions opts;
  opts.access_log = [log]() -> const logger::Logger& { return *log; };
  opts.event_log = opts.access_log;
  auto server = rpcserver::Server::Create(opts, {&service});
  ASSERT_TRUE(server.ok()) << server.status();
  (*server)->direct().Add(service.UnaryMethods());
  std::unique_ptr<Gateway> direct = NewGateway(Way::kDirect, **server, "");
  std::unique_ptr<Gateway> grpc = NewGateway(Way::kInProcess, **server, "");
  const struct {
    const char* method;
    const char* path;
    bool blocks;
  } cases[] = {
      {"POST", "/fail", true}, {"POST", "/echo", false}, {"GET", "/watch", false},
      {"GET", "/fail", false}, {"GET", "/nope", false},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = c.method;
    req.path = c.path;
    EXPECT_EQ(direct->MayBlock(req), c.blocks) << c.method << " " << c.path;
    EXPECT_FALSE(grpc->MayBlock(req)) << c.method << " " << c.path;
  }
  (*server)->Shutdown(absl::Now());
}

// A server on a unix socket is reached through "unix:<path>".
TEST(GatewayUnixTest, ReachesServerOnUnixSocket) {
  char dir[] = "/tmp/gateway_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/gw.sock";
  auto log = testutil::NewMemoryLogger().second;
  GwService service;
  rpcserver::ServerOptions opts;
  opts.access_log = [&]() -> const logger::Logger& { return *log; };
  opts.event_log = opts.access_log;
  auto server = rpcserver::Server::Create(opts, {&service});
  ASSERT_TRUE(server.ok());
  auto listener = forker::Listener::Listen(path);
  ASSERT_TRUE(listener.ok()) << listener.status();
  std::thread serve([&] { (void)(*server)->Serve(**listener); });
  {
    Gateway gw(Options{"unix:" + path, 0, 0});
    ASSERT_TRUE(gw.Register({{"PUT", "/level", "/gwtest.Gw/Level", "text"}}).ok());
    http::Request req;
    req.method = "PUT";
    req.path = "/level";
    req.body = R"("debug")";
    req.ctx = zintrasync::Context::Background();
    testutil::RecordingWriter w;
    gw.Serve(req, w);
    EXPECT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(json::parse(w.body())["text"], "debug");
  }
  (*server)->StopAccepting();
  serve.join();
  (*server)->Shutdown(absl::Now() + absl::Seconds(5));
  listener->reset();
  rmdir(dir);
}

}  // namespace
}  // namespace zintra::gateway
