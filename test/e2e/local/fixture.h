// A local server on 127.0.0.1:0 with everything it works on: an event manager whose upstream
// is a fake central server (plain text, testutil::StartUpstream), and, unless asked otherwise,
// the proxy's limiters.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "agent/conf/conf.h"
#include "agent/lib/agentid/agentid.h"
#include "agent/manager/event/manager.h"
#include "agent/rpc/local/server.h"
#include "grpcpp/create_channel.h"
#include "gtest/gtest.h"
#include "lib/limit/bandwidth.h"
#include "lib/limit/qps.h"
#include "pb/local/local_event.grpc.pb.h"
#include "pb/local/status.grpc.pb.h"
#include "test/fakeupstream/fake_upstream.h"
#include "test/util/fake_conn.h"
#include "test/util/memory_log.h"
#include "test/util/upstream_env.h"

namespace zintra::e2e {

// Runs an event manager and a local RPC server in the test process, each on its own thread with
// its own cancellable context, and gives tests gRPC stubs to call the server. Setup only fixes the
// agent ID and log level; a test calls Start itself, so it can choose the limits and timeouts
// first. Start builds from the fake upstream towards the clients, and Stop takes down the clients,
// the server and then the event thread. The upstream, the event manager and the log sinks outlive
// Stop, so a test can still inspect them.
struct ServerSetup {
  bool debug = false;
  bool limiters = true;
  int64_t max_recv_size = 1;     // MB
  int64_t shutdown_timeout = 2;  // seconds
};

class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agentid::SetID("agent-e2e");
    ASSERT_TRUE(logger::SetLevel("info").ok());
  }
  void TearDown() override { Stop(); }

  // A failed ASSERT here returns from Start only, so the calling test continues. Starting again
  // needs a Stop first: assigning to a std::thread that is still joinable terminates the process.
  void Start(ServerSetup s = {}) {
    testutil::UpstreamEnv env = testutil::StartUpstream(/*tls=*/false);
    ASSERT_NE(env.server, nullptr);
    upstream_ = std::move(env.server);
    conn_ = std::move(env.conn);
    event::Settings es;
    es.upload_delay = absl::Milliseconds(100);
    events_ = std::make_unique<event::EventManager>(*conn_, es, *log_);
    events_ctx_ = zintrasync::Context::WithCancel(zintrasync::Context::Background());
    events_thread_ = std::thread([this] { (void)events_->Run(events_ctx_); });

    conf_.rpc.local.address = "127.0.0.1:0";
    conf_.rpc.local.max_recv_size = s.max_recv_size;
    conf_.core.debug = s.debug;
    conf_.core.shutdown_timeout = s.shutdown_timeout;
    local::LocalDeps deps{.conf = conf_, .events = *events_, .log = *log_, .access_log = *access_};
    if (s.limiters) {
      qps_ = std::move(*limit::NewQPSLimiter(20000));
      limit::SpeedSource no_interfaces;
      // Reports success with an empty list, so the limiter gets no interfaces from the host
      // running the test.
      no_interfaces.interfaces = [] {
        return absl::StatusOr<std::vector<limit::NetInterface>>(std::vector<limit::NetInterface>{});
      };
      bandwidth_ = std::move(*limit::NewBandwidthLimiter(5000000000, 50, no_interfaces));
      deps.qps = qps_.get();
      deps.bandwidth = bandwidth_.get();
    }
    server_ = std::make_unique<local::LocalRPCServer>(deps);
    ASSERT_TRUE(server_->Init(nullptr).ok());
    // Port 0 lets the system pick a port, so the address to dial is read back from the listener
    // after Init.
    address_ = server_->listener()->address();
    run_ctx_ = zintrasync::Context::WithCancel(zintrasync::Context::Background());
    run_ = std::thread([this] { run_result_ = server_->Run(run_ctx_); });

    channel_ = grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
    status_ = ::local::Status::NewStub(channel_);
    event_ = ::local::Event::NewStub(channel_);
  }

  // Ends the server's run as the run frame does; the time it took.
  absl::Duration Stop() {
    // Only cancelling and joining the server's run is timed, not the resets below. The joinable
    // checks make a repeated call harmless, as when TearDown follows a test's own Stop; it then
    // returns nearly zero.
    absl::Time start = absl::Now();
    if (run_.joinable()) {
      run_ctx_->Cancel();
      run_.join();
    }
    absl::Duration took = absl::Now() - start;
    status_.reset();
    event_.reset();
    channel_.reset();
    server_.reset();
    // Ended after the server is destroyed, because the server was given a reference to this event
    // manager.
    if (events_thread_.joinable()) {
      events_ctx_->Cancel();
      events_thread_.join();
    }
    return took;
  }

  std::shared_ptr<testutil::MemorySink> log_sink_ = std::make_shared<testutil::MemorySink>();
  std::shared_ptr<testutil::MemorySink> access_sink_ = std::make_shared<testutil::MemorySink>();
  std::shared_ptr<logger::Logger> log_ = std::make_shared<logger::Logger>(log_sink_, false);
  std::shared_ptr<logger::Logger> access_ = std::make_shared<logger::Logger>(access_sink_, false);

  std::unique_ptr<fakeupstream::FakeUpstream> upstream_;
  std::unique_ptr<testutil::FakeConnProvider> conn_;
  std::unique_ptr<event::EventManager> events_;
  zintrasync::ContextPtr events_ctx_;
  std::thread events_thread_;
  std::unique_ptr<limit::QPSLimiter> qps_;
  std::unique_ptr<limit::BandwidthLimiter> bandwidth_;
  conf::ConfYaml conf_;
  std::unique_ptr<local::LocalRPCServer> server_;
  std::string address_;
  zintrasync::ContextPtr run_ctx_;
  std::thread run_;
  // Written by the run_ thread, so read it only after Stop has joined that thread.
  absl::Status run_result_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::local::Status::Stub> status_;
  std::unique_ptr<::local::Event::Stub> event_;
};

}  // namespace zintra::e2e
