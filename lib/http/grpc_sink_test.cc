// A real gRPC server behind MuxServer: connections classified as gRPC are handed to it with
// the bytes already read, next to HTTP/1.1 and HTTP/2 requests on the same port.
#include <gmock/gmock.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "lib/forker/listener.h"
#include "lib/http/server.h"
#include "test/util/eventually.h"
#include "test/util/http_client.h"

namespace zintra::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Answers every call with "echo:" + the request and the caller's peer text.
class EchoService : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      explicit Reactor(std::string peer) : peer_(std::move(peer)) { StartRead(&in_); }
      void OnReadDone(bool ok) override {
        if (!ok) return Finish(grpc::Status::OK);
        std::vector<grpc::Slice> slices;
        (void)in_.Dump(&slices);
        std::string text = "echo:";
        for (const auto& s : slices)
          text.append(reinterpret_cast<const char*>(s.begin()), s.size());
        text += " peer=" + peer_;
        grpc::Slice slice(text);
        out_ = grpc::ByteBuffer(&slice, 1);
        StartWrite(&out_);
      }
      void OnWriteDone(bool) override { Finish(grpc::Status::OK); }
      void OnDone() override { delete this; }

     private:
      const std::string peer_;
      grpc::ByteBuffer in_;
      grpc::ByteBuffer out_;
    };
    return new Reactor(ctx->peer());
  }
};

std::string Call(grpc::GenericStub& stub, const std::string& text, grpc::Status* status) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  // A client-side connect attempt that fails before it reaches the server (seen rarely on a
  // loaded machine, connect() itself failing) is retried instead of failing the call.
  ctx.set_wait_for_ready(true);
  grpc::Slice slice(text);
  grpc::ByteBuffer req(&slice, 1);
  grpc::ByteBuffer resp;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  stub.UnaryCall(&ctx, "/test.Echo/Call", grpc::StubOptions(), &req, &resp, [&](grpc::Status s) {
    std::lock_guard<std::mutex> lock(mu);
    *status = std::move(s);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done; });
  std::vector<grpc::Slice> slices;
  std::string out;
  if (status->ok() && resp.Dump(&slices).ok()) {
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return out;
}

class GrpcSinkTest : public ::testing::Test {
 protected:
  // Long enough that a loaded machine never cuts a gRPC client still exchanging SETTINGS;
  // the idle-channel test shortens it.
  virtual absl::Duration ClassifyTimeout() const { return absl::Seconds(5); }

  void SetUp() override {
    builder_.RegisterCallbackGenericService(&service_);
    acceptor_ = builder_.experimental().AddExternalConnectionAcceptor(
        grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
        grpc::InsecureServerCredentials());
    grpc_server_ = builder_.BuildAndStart();
    ASSERT_NE(grpc_server_, nullptr);
    auto listener = forker::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.ok());
    listener_ = std::move(*listener);
    port_ = listener_->port();
    ServerOptions opts;
    opts.classify_timeout = ClassifyTimeout();
    mux_ = std::make_unique<MuxServer>(
        [](const Request& req, ResponseWriter& w) {
          w.Write(absl::StrCat("http ", req.proto_major, " ", req.path));
        },
        [acceptor = acceptor_](int fd, std::string already_read) {
          grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
          p.fd = fd;
          grpc::Slice slice(already_read);
          p.read_buffer = grpc::ByteBuffer(&slice, 1);
          acceptor->HandleNewConnection(&p);
        },
        opts);
    ASSERT_TRUE(mux_->Start(listener_.get()).ok());
  }
  void TearDown() override {
    // The documented order: no connection reaches gRPC after StopAccepting.
    mux_->StopAccepting();
    grpc_server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    EXPECT_TRUE(mux_->Shutdown(absl::Now() + absl::Seconds(5)).ok());
  }
  std::shared_ptr<grpc::Channel> NewChannel() {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    return grpc::CreateCustomChannel(absl::StrCat("127.0.0.1:", port_),
                                     grpc::InsecureChannelCredentials(), args);
  }

  EchoService service_;
  grpc::ServerBuilder builder_;
  std::shared_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<grpc::Server> grpc_server_;
  std::unique_ptr<forker::Listener> listener_;
  int port_ = 0;
  std::unique_ptr<MuxServer> mux_;
};

TEST_F(GrpcSinkTest, RealGrpcServerServesHandedInConnections) {
  const int port = port_;
  // Several clients, each on a connection of its own, several calls each.
  std::vector<std::thread> clients;
  std::mutex mu;
  std::vector<std::string> failures;
  for (int c = 0; c < 3; ++c) {
    clients.emplace_back([&, c] {
      grpc::GenericStub stub(NewChannel());
      for (int i = 0; i < 5; ++i) {
        grpc::Status status;
        std::string text = absl::StrCat("c", c, "i", i);
        std::string got = Call(stub, text, &status);
        if (!status.ok() || got.rfind("echo:" + text + " peer=ipv4:127.0.0.1:", 0) != 0) {
          std::lock_guard<std::mutex> lock(mu);
          failures.push_back(absl::StrCat(text, ": ", status.error_message(), " ", got));
        }
      }
    });
  }
  // HTTP on the same port meanwhile.
  testutil::RawClient h1(port);
  ASSERT_TRUE(h1.Send("GET /plain HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_THAT(h1.ReadResponse(), HasSubstr("\r\n\r\nhttp 1 /plain"));
  if (testutil::HaveCurl()) {
    testutil::CurlResult r =
        testutil::RunCurl(absl::StrCat("--http2-prior-knowledge http://127.0.0.1:", port, "/h2"));
    EXPECT_EQ(r.out, "http 2 /h2\n2 200");
  }
  for (auto& t : clients) t.join();
  EXPECT_THAT(failures, ::testing::IsEmpty());
}

// A channel that connects and stays silent is handed over at the time-out, kept short here.
class IdleGrpcSinkTest : public GrpcSinkTest {
 protected:
  absl::Duration ClassifyTimeout() const override { return absl::Milliseconds(300); }
};

TEST_F(IdleGrpcSinkTest, ChannelConnectedAheadOfItsFirstCallIsKept) {
  std::shared_ptr<grpc::Channel> channel = NewChannel();
  ASSERT_TRUE(
      channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5)));
  // Past the classification time-out the silent connection belongs to gRPC, still open.
  ASSERT_TRUE(testutil::Eventually([&] { return mux_->ConnectionCount() == 0; }));
  EXPECT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
  grpc::GenericStub stub(channel);
  grpc::Status status;
  EXPECT_THAT(Call(stub, "late", &status), StartsWith("echo:late"));
  EXPECT_TRUE(status.ok()) << status.error_message();
}

}  // namespace
}  // namespace zintra::http
