// The access log of calls whose request never arrived whole: a request that cannot be parsed
// and a call the client cancels before its request is in.
#include "lib/rpcserver/interceptors.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/generic/generic_stub.h"
#include "gtest/gtest.h"
#include "lib/rpcserver/server.h"
#include "lib/rpcserver/testdata/echo.grpc.pb.h"
#include "lib/rpcserver/unary.h"
#include "nlohmann/json.hpp"
#include "test/util/memory_log.h"

namespace zintra::rpcserver {
namespace {

using rpcservertest::EchoReply;
using rpcservertest::EchoRequest;

// One method of each kind: synchronous unary, callback unary, callback server streaming.
class EchoService
    : public rpcservertest::Echo::WithCallbackMethod_Stream<
          rpcservertest::Echo::WithCallbackMethod_CallbackEcho<rpcservertest::Echo::Service>> {
 public:
  grpc::Status Echo(grpc::ServerContext*, const EchoRequest* req, EchoReply* rep) override {
    rep->set_text(req->text());
    return grpc::Status::OK;
  }
  grpc::ServerUnaryReactor* CallbackEcho(grpc::CallbackServerContext* ctx, const EchoRequest* req,
                                         EchoReply* rep) override {
    return Unary(ctx, [&] { return Echo(nullptr, req, rep); });
  }
  grpc::ServerWriteReactor<EchoReply>* Stream(grpc::CallbackServerContext*,
                                              const EchoRequest*) override {
    class Done : public grpc::ServerWriteReactor<EchoReply> {
     public:
      Done() { Finish(grpc::Status::OK); }
      void OnDone() override { delete this; }
    };
    return new Done;
  }
};

class RequestFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions opts;
    opts.access_log = [this]() -> const logger::Logger& { return access_; };
    opts.event_log = [this]() -> const logger::Logger& { return events_; };
    auto server = Server::Create(opts, {&service_});
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = std::move(*server);
    auto listener = forker::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.ok()) << listener.status();
    listener_ = std::move(*listener);
    serve_ = std::thread([this] { (void)server_->Serve(*listener_); });
    channel_ = grpc::CreateChannel(listener_->address(), grpc::InsecureChannelCredentials());
    stub_ = std::make_unique<grpc::GenericStub>(channel_);
  }
  void TearDown() override {
    server_->StopAccepting();
    serve_.join();
    server_->Shutdown(absl::Now() + absl::Seconds(5));
  }

  // The access-log line of the first call that ended with `msg`, parsed (null if none came).
  nlohmann::json WaitLine(const std::string& msg) {
    if (!access_sink_->WaitFor("\"msg\":\"" + msg + "\"", absl::Seconds(10))) return nullptr;
    for (const nlohmann::json& e : access_sink_->Entries()) {
      if (e.value("msg", "") == msg) return e;
    }
    return nullptr;
  }

  std::shared_ptr<testutil::MemorySink> access_sink_ = std::make_shared<testutil::MemorySink>();
  std::shared_ptr<testutil::MemorySink> event_sink_ = std::make_shared<testutil::MemorySink>();
  logger::Logger access_{access_sink_, false};
  logger::Logger events_{event_sink_, false};
  EchoService service_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<forker::Listener> listener_;
  std::thread serve_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::GenericStub> stub_;
};

const struct {
  const char* method;
  const char* kind;
} kMethods[] = {
    {"Echo", "unary"},
    {"CallbackEcho", "unary"},
    {"Stream", "streaming"},
};

TEST_F(RequestFailureTest, UnparsableRequestIsInternalNotUnimplemented) {
  for (const auto& m : kMethods) {
    SCOPED_TRACE(m.method);
    access_sink_->Clear();
    // Field 1 announced as 100 bytes long, 2 bytes follow.
    const std::string garbage = "\x0a\x64xy";
    grpc::Slice slice(garbage);
    grpc::ByteBuffer req(&slice, 1), rep;
    grpc::ClientContext ctx;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    grpc::Status status;
    stub_->UnaryCall(&ctx, std::string("/rpcservertest.Echo/") + m.method, grpc::StubOptions(),
                     &req, &rep, [&](grpc::Status s) {
                       std::lock_guard<std::mutex> lock(mu);
                       status = std::move(s);
                       done = true;
                       cv.notify_all();
                     });
    {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
    }
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), kUnparsableRequestMessage);

    const std::string msg = std::string("finished ") + m.kind + " call with code Internal";
    nlohmann::json line = WaitLine(msg);
    ASSERT_TRUE(line.is_object()) << access_sink_->Lines().size();
    EXPECT_EQ(line["level"], "ERROR");
    EXPECT_EQ(line["grpc.method"], m.method);
    EXPECT_EQ(line["error"], std::string("rpc error: code = Internal desc = ") +
                                 std::string(kUnparsableRequestMessage));
  }
  EXPECT_TRUE(event_sink_->Lines().empty()) << "not a handler failure";
}

TEST_F(RequestFailureTest, CallCancelledBeforeItsRequestIsCancelled) {
  for (const auto& m : kMethods) {
    SCOPED_TRACE(m.method);
    access_sink_->Clear();
    // A stream call that sends its headers and no message, then is cancelled.
    grpc::ClientContext ctx;
    grpc::CompletionQueue cq;
    std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call =
        stub_->PrepareCall(&ctx, std::string("/rpcservertest.Echo/") + m.method, &cq);
    call->StartCall(reinterpret_cast<void*>(1));
    void* tag;
    bool ok;
    ASSERT_TRUE(cq.Next(&tag, &ok));
    ASSERT_TRUE(ok);
    ctx.TryCancel();
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }

    const std::string msg = std::string("finished ") + m.kind + " call with code Canceled";
    if (std::string_view(m.method) == "Echo") {
      // On the synchronous API the runtime may not have taken in the cancellation yet when
      // the status goes out (it learns of it on another thread), so the line can say the
      // request was unparsable instead; either way there is exactly one line, never
      // UNIMPLEMENTED.
      ASSERT_TRUE(access_sink_->WaitFor("\"grpc.method\":\"Echo\"", absl::Seconds(10)))
          << testing::PrintToString(access_sink_->Lines());
      nlohmann::json line;
      for (const nlohmann::json& e : access_sink_->Entries()) {
        if (e.value("grpc.method", "") == "Echo") line = e;
      }
      EXPECT_THAT(line.value("msg", ""),
                  testing::AnyOf(msg, "finished unary call with code Internal"));
      continue;
    }
    nlohmann::json line = WaitLine(msg);
    ASSERT_TRUE(line.is_object()) << testing::PrintToString(access_sink_->Lines());
    EXPECT_EQ(line["level"], "INFO");
    EXPECT_EQ(line["grpc.method"], m.method);
  }
}

// The access line's times are RFC 3339 in local time with the whole fraction of the second,
// whatever the fraction, and the line goes out only at a level that is enabled.
TEST(LogCallTest, TimesAndLevel) {
  auto [sink, log] = testutil::NewMemoryLogger();
  const absl::Time base = absl::FromUnixSeconds(1700000000);
  const absl::Duration fractions[] = {
      absl::ZeroDuration(),
      absl::Nanoseconds(1),
      absl::Nanoseconds(999999999),
      absl::Milliseconds(500),
      absl::Microseconds(120),
      absl::Nanoseconds(1) / 4,
      absl::Seconds(-1) + absl::Nanoseconds(30),
  };
  const grpc::Status ok;
  for (absl::Duration f : fractions) {
    SCOPED_TRACE(absl::FormatDuration(f));
    sink->Clear();
    CallRecord call;
    call.method = "/p.S/M";
    call.peer = "127.0.0.1:1";
    call.start = base + f;
    call.end = call.start + absl::Milliseconds(2);
    call.deadline = base + f + absl::Seconds(3);
    call.status = &ok;
    LogCall(*log, call);
    ASSERT_EQ(sink->Entries().size(), 1u);
    const nlohmann::json line = sink->Entries()[0];
    EXPECT_EQ(line["grpc.start_time"],
              absl::FormatTime(absl::RFC3339_full, call.start, absl::LocalTimeZone()));
    EXPECT_EQ(line["grpc.request.deadline"],
              absl::FormatTime(absl::RFC3339_full, *call.deadline, absl::LocalTimeZone()));
    EXPECT_EQ(line["msg"], "finished unary call with code OK");
  }
  ASSERT_TRUE(logger::SetLevel("warn").ok());
  sink->Clear();
  CallRecord call;
  call.method = "/p.S/M";
  call.status = &ok;
  LogCall(*log, call);
  const grpc::Status failed(grpc::StatusCode::INTERNAL, "x");
  call.status = &failed;
  call.unary = false;
  LogCall(*log, call);
  ASSERT_TRUE(logger::SetLevel("info").ok());
  ASSERT_EQ(sink->Entries().size(), 1u);
  EXPECT_EQ(sink->Entries()[0]["msg"], "finished streaming call with code Internal");
}

}  // namespace
}  // namespace zintra::rpcserver
