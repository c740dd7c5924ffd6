#include "lib/rpcserver/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/generic/generic_stub.h"
#include "gtest/gtest.h"
#include "lib/rpcserver/relay_io.h"
#include "lib/rpcserver/testdata/echo.grpc.pb.h"
#include "lib/rpcserver/unary.h"
#include "nlohmann/json.hpp"
#include "test/util/eventually.h"
#include "test/util/h2_frames.h"
#include "test/util/http_client.h"
#include "test/util/memory_log.h"

namespace zintra::rpcserver {
namespace {

using rpcservertest::EchoReply;
using rpcservertest::EchoRequest;

// Waits for the line whose message starts with `msg`; returns it parsed (null if none came).
nlohmann::json WaitLine(const testutil::MemorySink& sink, std::string_view msg) {
  if (!sink.WaitFor("\"msg\":\"" + std::string(msg), absl::Seconds(10))) return nullptr;
  for (const nlohmann::json& e : sink.Entries()) {
    if (e.value("msg", "").starts_with(msg)) return e;
  }
  return nullptr;
}

// The raw text of that line (to check the key order).
std::string RawLine(const testutil::MemorySink& sink, std::string_view msg) {
  for (const std::string& l : sink.Lines()) {
    if (l.find("\"msg\":\"" + std::string(msg)) != std::string::npos) return l;
  }
  return "";
}

class EchoService
    : public rpcservertest::Echo::WithCallbackMethod_Stream<
          rpcservertest::Echo::WithCallbackMethod_CallbackEcho<rpcservertest::Echo::Service>> {
 public:
  grpc::ServerUnaryReactor* CallbackEcho(grpc::CallbackServerContext* ctx, const EchoRequest* req,
                                         EchoReply* rep) override {
    // Unary() runs the body before it returns, so capturing the parameters by reference is enough.
    // Echo() ignores its context, which is why null will do.
    return Unary(ctx, [&] {
      grpc::Status s = Echo(nullptr, req, rep);
      return s;
    });
  }

  grpc::Status Echo(grpc::ServerContext*, const EchoRequest* req, EchoReply* rep) override {
    // The request chooses the outcome: throw_error wins over fail, and fail wins over the plain
    // echo. The exception leaves through the runtime when called as Echo and through Unary()'s
    // catch when called as CallbackEcho.
    if (req->throw_error()) throw std::runtime_error("boom");
    if (req->fail()) return grpc::Status(static_cast<grpc::StatusCode>(req->code()), req->text());
    rep->set_text(req->text());
    rep->set_payload(req->payload());
    return grpc::Status::OK;
  }

  // Sends `count` replies and finishes; a negative count holds the stream open until the call
  // is cancelled, -1 after sending the initial metadata, below without answering at all.
  grpc::ServerWriteReactor<EchoReply>* Stream(grpc::CallbackServerContext*,
                                              const EchoRequest* req) override {
    ++streams;
    class Reactor : public grpc::ServerWriteReactor<EchoReply> {
     public:
      explicit Reactor(int count) : left_(count) {
        if (left_ >= 0) {
          Next();
        } else if (left_ == -1) {
          StartSendInitialMetadata();
        }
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
        if (left_ == 0) return Finish(grpc::Status::OK);
        --left_;
        reply_.set_text("r");
        StartWrite(&reply_);
      }
      int left_;
      EchoReply reply_;
    };
    return new Reactor(req->count());
  }

  std::atomic<int> streams{0};  // Stream calls begun
};

class ServerTest : public ::testing::Test {
 protected:
  // Can be called again within a test once the previous server was stopped and its thread joined.
  // The options are taken by value, so the loggers set here do not reach the caller's copy.
  void Start(ServerOptions opts = {}) {
    opts.access_log = [this]() -> const logger::Logger& { return access_; };
    opts.event_log = [this]() -> const logger::Logger& { return events_; };
    auto server = Server::Create(opts, {&service_});
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = std::move(*server);
    // Port 0 lets the system pick a free port; clients take the real one from
    // listener_->address().
    auto listener = forker::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.ok()) << listener.status();
    listener_ = std::move(*listener);
    // serve_result_ is written on this thread and may be read only after serve_ has been joined.
    serve_ = std::thread([this] { serve_result_ = server_->Serve(*listener_); });
    grpc::ChannelArguments args;
    // -1 lifts the client's own receive limit, leaving the server's limits as the ones under test.
    args.SetMaxReceiveMessageSize(-1);
    channel_ =
        grpc::CreateCustomChannel(listener_->address(), grpc::InsecureChannelCredentials(), args);
    stub_ = rpcservertest::Echo::NewStub(channel_);
  }
  void TearDown() override {
    // Null after a test has stopped the server itself. Such a test has already joined serve_, and
    // joining a thread twice throws.
    if (server_) {
      server_->StopAccepting();
      serve_.join();
      EXPECT_TRUE(serve_result_.ok()) << serve_result_;
      server_->Shutdown(absl::Now() + absl::Seconds(5));
    }
  }

  grpc::Status Call(const EchoRequest& req, EchoReply* rep, bool with_deadline = false) {
    grpc::ClientContext ctx;
    // An hour is far beyond any test's run time: the deadline is there to be logged, not to
    // expire.
    if (with_deadline) ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::hours(1));
    return stub_->Echo(&ctx, req, rep);
  }

  std::shared_ptr<testutil::MemorySink> access_sink_ = std::make_shared<testutil::MemorySink>();
  std::shared_ptr<testutil::MemorySink> event_sink_ = std::make_shared<testutil::MemorySink>();
  logger::Logger access_{access_sink_, false};
  logger::Logger events_{event_sink_, false};
  EchoService service_;  // outlives server_
  std::unique_ptr<Server> server_;
  std::unique_ptr<forker::Listener> listener_;
  std::thread serve_;
  absl::Status serve_result_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<rpcservertest::Echo::Stub> stub_;
};

TEST_F(ServerTest, AccessLogLinePerUnaryCall) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The last two rows differ on purpose: a handler that returns UNKNOWN keeps that code, while one
  // that throws is reported as Internal, although the runtime first turns the exception into
  // UNKNOWN too.
  const struct {
    const char* name;
    bool fail;
    grpc::StatusCode code;
    bool throw_error;
    const char* want_code;
    const char* want_level;
  } cases[] = {
      {"ok", false, grpc::StatusCode::OK, false, "OK", "INFO"},
      {"not_found", true, grpc::StatusCode::NOT_FOUND, false, "NotFound", "INFO"},
      {"precondition", true, grpc::StatusCode::FAILED_PRECONDITION, false, "FailedPrecondition",
       "WARN"},
      {"unavailable", true, grpc::StatusCode::UNAVAILABLE, false, "Unavailable", "WARN"},
      {"unknown", true, grpc::StatusCode::UNKNOWN, false, "Unknown", "ERROR"},
      {"thrown", false, grpc::StatusCode::OK, true, "Internal", "ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round waited for its own line, so after clearing, the sink holds just this
    // call's output.
    access_sink_->Clear();
    EchoRequest req;
    // The name travels as the request text and comes back as the status message, which gives the
    // "desc = " part of the error checked below.
    req.set_text(c.name);
    req.set_fail(c.fail);
    req.set_code(static_cast<int>(c.code));
    req.set_throw_error(c.throw_error);
    EchoReply rep;
    grpc::Status s = Call(req, &rep);
    EXPECT_EQ(CodeName(s.error_code()), c.want_code);

    const std::string msg = std::string("finished unary call with code ") + c.want_code;
    nlohmann::json line = WaitLine(*access_sink_, msg);
    ASSERT_TRUE(line.is_object());
    EXPECT_EQ(line["level"], c.want_level);
    EXPECT_EQ(line["msg"], msg);
    EXPECT_EQ(line["system"], "grpc");
    EXPECT_EQ(line["span.kind"], "server");
    EXPECT_EQ(line["grpc.service"], "rpcservertest.Echo");
    EXPECT_EQ(line["grpc.method"], "Echo");
    EXPECT_THAT(line["peer.address"].get<std::string>(), ::testing::StartsWith("127.0.0.1:"));
    EXPECT_EQ(line["grpc.code"], c.want_code);
    EXPECT_TRUE(line["grpc.time_ms"].is_number());
    EXPECT_FALSE(line.contains("grpc.request.deadline"));
    EXPECT_EQ(line.contains("error"), !s.ok());
    // For the thrown case just the presence of the error key is checked, because its text does not
    // come from the request.
    if (c.fail) {
      EXPECT_EQ(line["error"],
                std::string("rpc error: code = ") + c.want_code + " desc = " + c.name);
    }
  }
}

// Uses a failing call with a deadline so that the two optional keys, error and
// grpc.request.deadline, appear in the line as well.
TEST_F(ServerTest, AccessLogFieldOrderWithDeadline) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EchoRequest req;
  req.set_fail(true);
  req.set_code(static_cast<int>(grpc::StatusCode::NOT_FOUND));
  req.set_text("gone");
  EchoReply rep;
  Call(req, &rep, /*with_deadline=*/true);
  // Called for the waiting alone; RawLine() then finds the line already there.
  WaitLine(*access_sink_, "finished unary call");
  std::string raw = RawLine(*access_sink_, "finished unary call");
  const char* keys[] = {"\"level\"",
                        "\"ts\"",
                        "\"msg\"",
                        "\"grpc.start_time\"",
                        "\"grpc.request.deadline\"",
                        "\"system\"",
                        "\"span.kind\"",
                        "\"grpc.service\"",
                        "\"grpc.method\"",
                        "\"peer.address\"",
                        "\"error\"",
                        "\"grpc.code\"",
                        "\"grpc.time_ms\""};
  size_t pos = 0;
  for (const char* k : keys) {
    SCOPED_TRACE(k);
    size_t at = raw.find(k);
    ASSERT_NE(at, std::string::npos) << raw;
    // Adding 1 lets a first key at offset 0 pass against the initial pos of 0. Later keys must lie
    // further right: with "level" at 1 and "ts" at 16, the check is 17 > 1.
    EXPECT_GT(at + 1, pos) << raw;
    pos = at;
  }
}

TEST_F(ServerTest, StreamingCallIsLoggedAsStreaming) {
  ASSERT_NO_FATAL_FAILURE(Start());
  grpc::ClientContext ctx;
  EchoRequest req;
  req.set_count(3);
  auto reader = stub_->Stream(&ctx, req);
  EchoReply rep;
  int n = 0;
  while (reader->Read(&rep)) ++n;
  // Read() returning false means just that no more messages come; whether the stream ended well is
  // known from Finish().
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(n, 3);
  nlohmann::json line = WaitLine(*access_sink_, "finished streaming call with code OK");
  ASSERT_TRUE(line.is_object());
  EXPECT_EQ(line["grpc.method"], "Stream");
}

TEST_F(ServerTest, ThrowingHandlerAnswersInternalAndServerRunsOn) {
  ASSERT_NO_FATAL_FAILURE(Start());
  for (bool callback : {false, true}) {
    SCOPED_TRACE(callback ? "callback handler" : "sync handler");
    // Without this the line from the synchronous round would satisfy the wait in the callback
    // round.
    event_sink_->Clear();
    auto call = [&](const EchoRequest& req, EchoReply* rep) {
      grpc::ClientContext ctx;
      return callback ? stub_->CallbackEcho(&ctx, req, rep) : stub_->Echo(&ctx, req, rep);
    };
    EchoRequest boom;
    boom.set_throw_error(true);
    EchoReply rep;
    EXPECT_EQ(call(boom, &rep).error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_TRUE(WaitLine(*event_sink_, "recover from grpc handler failure").is_object());

    // A normal call on the same channel and handler kind shows that the exception cost one call
    // and not the server.
    EchoRequest ok;
    ok.set_text("still here");
    ASSERT_TRUE(call(ok, &rep).ok());
    EXPECT_EQ(rep.text(), "still here");
  }
}

// The receive limit holds exactly, with and without the guard, which refuses a larger message
// from its length prefix (RESOURCE_EXHAUSTED either way), also at a lower bound of its own
// (max_message); a message of many DATA frames is weighed whole, and the connection serves
// on after a refusal.
TEST_F(ServerTest, MessageSizeLimits) {
  constexpr uint64_t kBound = 100000;  // well beyond one DATA frame
  const struct {
    const char* name;
    bool guard;
    uint64_t max_message;
    size_t size;  // of the whole request message
    grpc::StatusCode want;
  } cases[] = {
      {"under the receive limit", true, 0, kMB / 2, grpc::StatusCode::OK},
      {"at the receive limit", true, 0, kMB, grpc::StatusCode::OK},
      {"over the receive limit", true, 0, kMB + 1, grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"over it, no guard", false, 0, kMB + 1, grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"at the guard's bound", true, kBound, kBound, grpc::StatusCode::OK},
      {"over the guard's bound", true, kBound, kBound + 1, grpc::StatusCode::RESOURCE_EXHAUSTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    server_.reset();
    event_sink_->Clear();
    ServerOptions opts;
    opts.max_recv_size = 1;
    opts.max_send_size = 2;
    opts.guard_connections = c.guard;
    opts.guard.max_message = c.max_message;
    ASSERT_NO_FATAL_FAILURE(Start(opts));
    EchoRequest req;
    req.set_payload(std::string(c.size, 'x'));
    req.set_payload(std::string(2 * c.size - req.ByteSizeLong(), 'x'));  // less tag and length
    ASSERT_EQ(req.ByteSizeLong(), c.size);
    EchoReply rep;
    const grpc::Status s = Call(req, &rep);
    EXPECT_EQ(s.error_code(), c.want) << s.error_message();
    const bool by_guard = c.guard && c.want != grpc::StatusCode::OK;
    if (by_guard) {
      const nlohmann::json line = WaitLine(*event_sink_, "refuse grpc message too large");
      ASSERT_NE(line, nullptr);
      EXPECT_EQ(line.value("size", uint64_t{0}), c.size);
      EXPECT_EQ(line.value("limit", uint64_t{0}),
                c.max_message > 0 ? c.max_message : uint64_t{kMB});
    } else {
      EXPECT_EQ(RawLine(*event_sink_, "refuse grpc message too large"), "");
    }
    req.set_payload("small");
    ASSERT_TRUE(Call(req, &rep).ok());
    EXPECT_EQ(rep.payload(), "small");
    EXPECT_EQ(RawLine(*event_sink_, "close abusive grpc connection"), "");
  }
}

// A gRPC message prefix (uncompressed) for `length` bytes.
std::string Prefix(uint32_t length) {
  std::string p(1, '\0');
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  return p;
}

// The screen finds a message over the bound from its prefix wherever frames and reads split
// it, and tells at the end of the frame that carried the prefix; messages within the bound
// (also over many frames), padding and other streams are left alone, a refused stream is not
// followed further, and a stream is kept only while a message of it is unfinished.
TEST(MessageScreenTest, FindsOversizedMessageFromItsPrefix) {
  using testutil::H2Frame;
  constexpr uint32_t kMax = 1000;
  auto split = [](uint32_t stream, const std::string& data, size_t frame) {
    std::string out;
    for (size_t at = 0; at < data.size(); at += frame) {
      out += H2Frame(0, 0, stream, data.substr(at, frame));
    }
    return out;
  };
  const std::string at_limit = Prefix(kMax) + std::string(kMax, 'x');
  const std::string over = Prefix(kMax + 1);
  const struct {
    const char* name;
    std::string frames;
    std::vector<size_t> refused_at;  // ends of the frames that tell of a refusal
    size_t kept = 0;                 // streams kept at the end
  } cases[] = {
      {"within, one frame", H2Frame(0, 1, 1, at_limit), {}},
      {"within, many frames", split(1, at_limit + Prefix(0), 7) + H2Frame(0, 1, 1, ""), {}},
      {"over", H2Frame(0, 0, 1, over + "abc"), {9 + 8}, 1},
      {"over, ended in its frame", H2Frame(0, 1, 1, over + "abc"), {9 + 8}},
      {"prefix split over frames", split(1, over, 2), {3 * 9 + 5}, 1},
      {"after a message of many frames",
       split(1, at_limit + over, 100),
       {split(1, at_limit + over, 100).size()},
       1},
      {"second message of a frame", H2Frame(0, 0, 3, Prefix(2) + "ab" + over + "c"), {9 + 13}, 1},
      {"padded",
       H2Frame(0, 0x8, 1, "\x04" + Prefix(1) + "a" + std::string(4, '\xff')) +
           H2Frame(0, 0x8, 1, std::string("\x02", 1) + over + "\xff\xff"),
       {9 + 11 + 9 + 8},
       1},
      {"other streams between",
       H2Frame(1, 0x4, 5, "hdrs") + H2Frame(0, 0, 5, Prefix(kMax).substr(0, 3)) +
           H2Frame(0, 1, 7, Prefix(3) + "abc") + H2Frame(0, 0, 5, Prefix(kMax).substr(3) + "z"),
       {},
       1},
      {"refused stream no longer followed",
       H2Frame(0, 0, 1, over) + H2Frame(0, 0, 1, over) + H2Frame(0, 0, 3, over),
       {9 + 5, 3 * 9 + 15},
       2},
      {"reset forgets",
       H2Frame(0, 0, 1, over) + H2Frame(0, 0, 3, "\0") + H2Frame(3, 0, 1, "rst!") +
           H2Frame(1, 0x5, 3, "trls"),
       {9 + 5}},
  };
  for (const auto& c : cases) {
    for (size_t piece : {c.frames.size(), size_t{1}, size_t{7}}) {
      SCOPED_TRACE(absl::StrCat(c.name, ", pieces of ", piece));
      internal::FrameReader frames(0);
      internal::MessageScreen screen(kMax);
      std::vector<size_t> refused_at;
      for (size_t at = 0; at < c.frames.size(); at += piece) {
        const std::string_view fresh = std::string_view(c.frames).substr(at, piece);
        frames.Feed(
            fresh,
            [&](uint8_t type, uint8_t flags, uint32_t stream, size_t length) {
              return screen.Begin(type, flags, stream, length);
            },
            [&](std::string_view p, bool last) {
              if (!screen.Payload(p, last)) return;
              EXPECT_EQ(screen.refused_length(), kMax + 1);
              refused_at.push_back(at + static_cast<size_t>(p.data() + p.size() - fresh.data()));
            });
      }
      EXPECT_EQ(refused_at, c.refused_at);
      EXPECT_EQ(screen.streams(), c.kept);
    }
  }
}

// Asks the reflection service of `channel` for its service list; the raw answer or the error.
absl::StatusOr<std::string> ListServices(const std::shared_ptr<grpc::Channel>& channel) {
  // ServerReflectionRequest{list_services: ""}: field 7, length 0.
  const std::string request("\x3a\x00", 2);
  // Uses the generic stub with hand-made bytes, so no generated reflection client is needed. One
  // operation is outstanding at a time, each followed by its own Next(), so null tags suffice.
  grpc::GenericStub generic(channel);
  grpc::ClientContext ctx;
  grpc::CompletionQueue cq;
  void* tag;
  bool ok;
  auto call = generic.PrepareCall(
      &ctx, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", &cq);
  call->StartCall(nullptr);
  cq.Next(&tag, &ok);
  grpc::Slice slice(request.data(), request.size());
  grpc::ByteBuffer out(&slice, 1);
  // WriteLast also closes the client's sending side, which lets the server end the stream and
  // Finish() below complete.
  call->WriteLast(out, grpc::WriteOptions(), nullptr);
  cq.Next(&tag, &ok);
  grpc::ByteBuffer in;
  call->Read(&in, nullptr);
  // `ok` is false when the stream ended without a message, as it does where the service is not
  // registered. The results of the earlier steps are not examined, because a refused call shows up
  // here.
  const bool read = cq.Next(&tag, &ok) && ok;
  grpc::Status status;
  call->Finish(&status, nullptr);
  cq.Next(&tag, &ok);
  // A completion queue must be shut down and drained before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  if (!read) return absl::UnknownError(status.error_message());
  std::vector<grpc::Slice> slices;
  if (!in.Dump(&slices).ok()) return absl::InternalError("dump");
  std::string answer;
  // A received message may be split over several slices.
  for (const auto& sl : slices) answer.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
  return answer;
}

TEST_F(ServerTest, ReflectionOnlyWhereAsked) {
  for (bool reflection : {true, false}) {
    SCOPED_TRACE(reflection);
    ServerOptions opts;
    opts.reflection = reflection;
    ASSERT_NO_FATAL_FAILURE(Start(opts));
    absl::StatusOr<std::string> answer = ListServices(channel_);
    EXPECT_EQ(answer.ok(), reflection) << answer.status();
    if (reflection) {
      // Protobuf stores strings as plain bytes, so the service name can be searched for without
      // parsing the answer.
      EXPECT_THAT(*answer, ::testing::HasSubstr("rpcservertest.Echo"));
    }
    // Stops this round's server by hand: the next Start() assigns to serve_, and assigning to a
    // thread that is still joinable terminates the process.
    TearDown();
    server_.reset();
  }
}

TEST_F(ServerTest, ConnectionHandedInAfterShutdownIsClosed) {
  ASSERT_NO_FATAL_FAILURE(Start());
  server_->StopAccepting();
  serve_.join();
  server_->Shutdown(absl::Now() + absl::Seconds(5));
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // sv[0] belongs to the server from here on, so the test closes just sv[1]. Were sv[0] left open,
  // the read() below would block instead of returning 0.
  server_->HandleConnection(sv[0], "PRI * HTTP/2.0");
  char buf[16];
  EXPECT_EQ(read(sv[1], buf, sizeof(buf)), 0);  // EOF: the server end was closed
  close(sv[1]);
  server_.reset();
}

TEST_F(ServerTest, ShutdownCancelsOpenStreamAtDeadline) {
  ASSERT_NO_FATAL_FAILURE(Start());
  grpc::ClientContext ctx;
  EchoRequest req;
  // A negative count makes the handler hold the stream until it is cancelled, so it cannot finish
  // within the deadline.
  req.set_count(-1);
  auto reader = stub_->Stream(&ctx, req);
  // Makes sure the handler is running before shutdown begins; otherwise the call might be turned
  // away on arrival instead of being cancelled in flight.
  reader->WaitForInitialMetadata();

  server_->StopAccepting();
  serve_.join();
  absl::Time start = absl::Now();
  EXPECT_FALSE(server_->Shutdown(absl::Now() + absl::Milliseconds(300)));
  // The bound is loose to tolerate slow machines; it shows that the 300 ms deadline, not the
  // client, ended the stream.
  EXPECT_LT(absl::Now() - start, absl::Seconds(5));
  EchoReply rep;
  EXPECT_FALSE(reader->Read(&rep));
  EXPECT_FALSE(reader->Finish().ok());
  server_.reset();
}

TEST_F(ServerTest, ShutdownWithoutCallsIsGraceful) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EchoRequest req;
  EchoReply rep;
  // Opens a real connection and completes a call on it, so the shutdown meets an idle connection
  // rather than none at all.
  ASSERT_TRUE(Call(req, &rep).ok());
  server_->StopAccepting();
  serve_.join();
  EXPECT_TRUE(server_->Shutdown(absl::Now() + absl::Seconds(5)));
  server_.reset();
}

// Two servers accept on one socket, as a hot-restart predecessor and its successor do. The
// first one stops while clients call in a tight loop: the drain moves them to the second one
// before the cut, so no call fails.
TEST_F(ServerTest, DrainMovesBusyClientsBeforeShutdown) {
  ServerOptions opts;
  // With an age of 1 s, connections are told to go away after at most about 1.1 s. That is well
  // inside both the 5 s deadline and the 3 s bound checked below.
  opts.max_connection_age = absl::Seconds(1);
  ASSERT_NO_FATAL_FAILURE(Start(opts));
  // Start() set the loggers in its own copy of the options, so the successor needs them set here.
  opts.access_log = [this]() -> const logger::Logger& { return access_; };
  opts.event_log = opts.access_log;
  auto successor = Server::Create(opts, {&service_});
  ASSERT_TRUE(successor.ok());
  // Both accept loops now share listener_, so a new connection may land on either server. Stopping
  // the first loop leaves the socket open for this one.
  std::thread successor_serve([&] { (void)(*successor)->Serve(*listener_); });

  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&] {
      auto stub = rpcservertest::Echo::NewStub(
          grpc::CreateChannel(listener_->address(), grpc::InsecureChannelCredentials()));
      while (!stop) {
        grpc::ClientContext ctx;
        EchoRequest req;
        EchoReply rep;
        (stub->Echo(&ctx, req, &rep).ok() ? ok : failed)++;
      }
    });
  }
  // Waits until the clients are busy, with 100 successful calls, before stopping the first server;
  // the time limit keeps a broken setup from hanging.
  absl::Time until = absl::Now() + absl::Seconds(10);
  while (ok < 100 && absl::Now() < until) absl::SleepFor(absl::Milliseconds(1));

  server_->StopAccepting();
  serve_.join();
  const absl::Time start = absl::Now();
  EXPECT_TRUE(server_->Shutdown(absl::Now() + absl::Seconds(5)));
  EXPECT_LT(absl::Now() - start, absl::Seconds(3));
  // The first server is down by now, so the calls counted beyond this value were answered by the
  // successor.
  const int after = ok;
  until = absl::Now() + absl::Seconds(10);
  while (ok < after + 100 && absl::Now() < until) absl::SleepFor(absl::Milliseconds(1));
  stop = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(failed.load(), 0) << ok.load() << " succeeded";
  EXPECT_GT(ok.load(), after);

  (*successor)->StopAccepting();
  // The successor uses listener_ and service_, which belong to the fixture, so its thread must end
  // within the test.
  successor_serve.join();
  (*successor)->Shutdown(absl::Now() + absl::Seconds(5));
  server_.reset();
}

}  // namespace
}  // namespace zintra::rpcserver

namespace zintra::rpcserver {
namespace {

// The relay thread exists only while the guard has connections (and `idle_exit` after the
// last): a connection handed in after it ended starts another that relays as the first did.
TEST(ConnGuardTest, RelayThreadEndsWhenIdleAndComesBack) {
  GuardLimits limits;
  limits.idle_exit = absl::Milliseconds(50);
  absl::StatusOr<std::unique_ptr<ConnGuard>> guard =
      ConnGuard::Create(limits, []() -> const logger::Logger& { return logger::StderrLogger(); });
  ASSERT_TRUE(guard.ok()) << guard.status();
  EXPECT_FALSE((*guard)->relaying());
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    int client[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client), 0);
    const int grpc_end = (*guard)->Wrap(client[1], preface);
    ASSERT_GE(grpc_end, 0);
    EXPECT_TRUE((*guard)->relaying());
    std::string got;
    char buf[64];
    while (got.size() < preface.size()) {
      pollfd p = {grpc_end, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1);
      const ssize_t n = read(grpc_end, buf, sizeof(buf));
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, preface);
    close(client[0]);
    close(grpc_end);
    EXPECT_TRUE(testutil::Eventually([&] { return !(*guard)->relaying(); }));
  }
}

// Clear-text connections run through the guard: a client that cancels more streams than its
// bucket allows is disconnected (the server serves on), one within it is not, also when what
// it sends is held back for resetting fast.
TEST_F(ServerTest, GuardEndsConnectionsThatResetTooManyStreams) {
  const struct {
    const char* name;
    int burst;
    int hold;
    bool refused;
  } cases[] = {{"within the bucket", 1000, 100, false},
               {"within the bucket, held back", 1000, 3, false},
               {"beyond it", 5, 100, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    server_.reset();
    event_sink_->Clear();
    ServerOptions opts;
    opts.guard.reset_burst = c.burst;
    opts.guard.reset_hold = c.hold;
    opts.guard.reset_rate = 0.1;
    ASSERT_NO_FATAL_FAILURE(Start(opts));
    for (int i = 0; i < 20; ++i) {
      grpc::ClientContext ctx;
      EchoRequest req;
      req.set_count(-1);  // held open until cancelled
      auto reader = stub_->Stream(&ctx, req);
      reader->WaitForInitialMetadata();
      ctx.TryCancel();  // RST_STREAM
      reader->Finish();
    }
    const absl::Duration wait = absl::Seconds(c.refused ? 10 : 1);
    EXPECT_EQ(event_sink_->WaitFor("close abusive grpc connection", wait), c.refused);
    EchoRequest req;
    req.set_text("after");
    EchoReply rep;
    EXPECT_TRUE(Call(req, &rep).ok());
    EXPECT_EQ(rep.text(), "after");
  }
}

}  // namespace
}  // namespace zintra::rpcserver

namespace zintra::rpcserver {
namespace {

struct FrameHead {
  uint8_t type;
  uint8_t flags;
  uint32_t stream;
};

// The heads of the whole frames in `bytes` (what a server sends: no preface).
std::vector<FrameHead> FrameHeads(const std::string& bytes) {
  std::vector<FrameHead> out;
  for (size_t at = 0; at + 9 <= bytes.size();) {
    const auto* h = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    const size_t len = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
    if (at + 9 + len > bytes.size()) break;
    out.push_back(
        {h[3], h[4],
         ((uint32_t{h[5]} << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8]) &
             0x7fffffffu});
    at += 9 + len;
  }
  return out;
}

bool Ends(const FrameHead& f) { return f.type == 0x3 || (f.type <= 0x1 && (f.flags & 0x1) != 0); }

// A clear-text client that opens more streams than the server allows (it never took in the
// server's SETTINGS, so the runtime itself would take them all) has the streams beyond the
// limit, and what follows them, passed on only as earlier ones are answered in what it was
// sent; one whose streams are never answered is cut after the stall time.
TEST_F(ServerTest, GuardReadsNothingMoreWhileClientHasTooManyOpenStreams) {
  using testutil::H2Frame;
  using testutil::HpackLiteral;
  constexpr int kLimit = 4;
  constexpr int kHeld = kLimit + 2;
  const struct {
    const char* name;
    std::string timeout;  // grpc-timeout of the held streams; none: held until cancelled
  } cases[] = {{"held streams end at their deadline", "300m"}, {"held streams never end", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    server_.reset();
    ServerOptions opts;
    opts.max_concurrent_streams = kLimit;
    opts.guard.stall_timeout = absl::Seconds(1);
    ASSERT_NO_FATAL_FAILURE(Start(opts));
    auto head = [](const std::string& method, const std::string& timeout) {
      std::string b;
      for (const auto& [n, v] : std::vector<std::pair<std::string, std::string>>{
               {":method", "POST"},
               {":scheme", "http"},
               {":path", "/rpcservertest.Echo/" + method},
               {":authority", "127.0.0.1"},
               {"content-type", "application/grpc"},
               {"te", "trailers"}}) {
        b += HpackLiteral(n, v, false);
      }
      if (!timeout.empty()) b += HpackLiteral("grpc-timeout", timeout, false);
      return b;
    };
    // EchoRequest{count: -2}: a stream held open, unanswered, until cancelled.
    const std::string held_req = std::string("\x10\xfe\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11);
    const std::string held_msg = std::string(1, '\0') + std::string("\0\0\0", 3) +
                                 static_cast<char>(held_req.size()) + held_req;
    const int before = service_.streams.load();
    testutil::RawClient client(listener_->port());
    ASSERT_TRUE(client.connected());
    std::string frames = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + H2Frame(0x4, 0, 0, "");
    for (uint32_t id = 1; id < 2 * kHeld; id += 2) {
      frames += H2Frame(0x1, 0x4, id, head("Stream", c.timeout)) + H2Frame(0x0, 0x1, id, held_msg);
    }
    // Behind the held streams: passed on only once enough of them have ended.
    constexpr uint32_t kEcho = 2 * kHeld + 1;
    frames +=
        H2Frame(0x1, 0x4, kEcho, head("Echo", "")) + H2Frame(0x0, 0x1, kEcho, std::string(5, '\0'));
    ASSERT_TRUE(client.Send(frames));
    const std::string got = client.ReadUntil(
        [&](const std::string& b) {
          for (const FrameHead& f : FrameHeads(b)) {
            if (f.stream == kEcho && Ends(f)) return true;
          }
          return false;
        },
        absl::Seconds(10));
    int ended_first = 0;  // held streams ended before the echo's first frame
    bool echo_answered = false;
    for (const FrameHead& f : FrameHeads(got)) {
      if (f.stream == kEcho) {
        echo_answered = true;
        break;
      }
      if (f.stream != 0 && Ends(f)) ++ended_first;
    }
    if (c.timeout.empty()) {
      EXPECT_FALSE(echo_answered);
      EXPECT_TRUE(client.closed());
      EXPECT_EQ(service_.streams.load() - before, kLimit);  // gRPC never saw the others
    } else {
      EXPECT_TRUE(echo_answered);
      // Two ended to let the last two held streams in, a third for the echo.
      EXPECT_GE(ended_first, kHeld - kLimit + 1);
      // The last held stream went in with the echo, whose handler may run first.
      EXPECT_TRUE(testutil::Eventually([&] { return service_.streams.load() - before == kHeld; }))
          << service_.streams.load() - before;
    }
  }
}

// What a client that is not gRPC's own sees of a message refused from its prefix: RST_STREAM
// (ENHANCE_YOUR_CALM) on that stream, and after it at most gRPC's own late end of the stream;
// the rest of the message, sent on regardless, is dropped by gRPC, and calls before and after
// it on the connection are served. A client with more refused streams than the guard keeps
// is disconnected.
TEST_F(ServerTest, GuardRefusesOversizedMessageWithReset) {
  using testutil::H2Frame;
  using testutil::HpackLiteral;
  constexpr uint32_t kBound = 1000;
  const struct {
    const char* name;
    uint32_t refused;  // streams with an oversized message
    bool cut;
  } cases[] = {{"one refused", 1, false},
               {"too many refused", ConnGuard::kMaxRefusedStreams + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    server_.reset();
    event_sink_->Clear();
    ServerOptions opts;
    opts.guard.max_message = kBound;
    ASSERT_NO_FATAL_FAILURE(Start(opts));
    std::string head;
    for (const auto& [n, v] :
         std::vector<std::pair<std::string, std::string>>{{":method", "POST"},
                                                          {":scheme", "http"},
                                                          {":path", "/rpcservertest.Echo/Echo"},
                                                          {":authority", "127.0.0.1"},
                                                          {"content-type", "application/grpc"},
                                                          {"te", "trailers"}}) {
      head += HpackLiteral(n, v, false);
    }
    const std::string over = std::string("\0\0\0\x03\xe9", 5);  // 1001 bytes
    const std::string echo = std::string("\0\0\0\0\x04", 5) + "\x0a\x02ok";
    auto call = [&](uint32_t id) { return H2Frame(0x1, 0x4, id, head) + H2Frame(0, 1, id, echo); };
    std::string frames =
        std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + H2Frame(0x4, 0, 0, "") + call(1);
    uint32_t id = 3;
    for (uint32_t i = 0; i < c.refused; ++i, id += 2) {
      frames += H2Frame(0x1, 0x4, id, head) + H2Frame(0, 0, id, over + std::string(100, 'x'));
    }
    if (!c.cut) frames += H2Frame(0, 1, 3, std::string(901, 'x'));  // the rest of the message
    const uint32_t last = id;
    frames += call(last);
    testutil::RawClient client(listener_->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(frames));
    const std::string got = client.ReadUntil(
        [&](const std::string& b) {
          // gRPC may finish the two good calls in either order: wait for both.
          bool first = false;
          bool final = false;
          for (const FrameHead& f : FrameHeads(b)) {
            if (f.type == 0x7) return true;  // GOAWAY
            first = first || (f.stream == 1 && Ends(f));
            final = final || (f.stream == last && Ends(f));
          }
          return first && final;
        },
        absl::Seconds(20));
    if (c.cut) {
      EXPECT_TRUE(client.WaitClosed());
      EXPECT_TRUE(
          event_sink_->WaitFor("too many refused or unfinished messages", absl::Seconds(5)));
      continue;
    }
    std::vector<std::pair<FrameHead, std::string>> refused;  // the frames on stream 3
    bool first_answered = false;
    bool last_answered = false;
    for (size_t at = 0; at + 9 <= got.size();) {
      const auto* h = reinterpret_cast<const uint8_t*>(got.data() + at);
      const size_t len = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
      const FrameHead f = FrameHeads(got.substr(at, 9 + len)).front();
      if (f.stream == 3) refused.emplace_back(f, got.substr(at + 9, len));
      first_answered = first_answered || (f.stream == 1 && Ends(f));
      last_answered = last_answered || (f.stream == last && Ends(f));
      at += 9 + len;
    }
    EXPECT_TRUE(first_answered);
    EXPECT_TRUE(last_answered);
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused[0].first.type, 0x3);
    EXPECT_EQ(refused[0].second, std::string("\0\0\0\x0b", 4));
    for (size_t i = 1; i < refused.size(); ++i) {
      EXPECT_TRUE(refused[i].first.type == 0x3 ||
                  (refused[i].first.type == 0x1 && (refused[i].first.flags & 0x1) != 0))
          << "frame " << i << " of type " << int{refused[i].first.type};
    }
    EXPECT_FALSE(client.closed());
  }
}

}  // namespace
}  // namespace zintra::rpcserver
