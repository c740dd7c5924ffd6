// The proxy server's unary methods over real gRPC with mutual TLS: answered, forwarded to the
// fake central server, or handed to the fake managers.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "agent/rpc/remote/test_env.h"
#include "gmock/gmock.h"
#include "grpcpp/client_context.h"
#include "gtest/gtest.h"
#include "pb/remote/agent.grpc.pb.h"
#include "pb/remote/config.grpc.pb.h"
#include "pb/remote/event.grpc.pb.h"
#include "pb/remote/task.grpc.pb.h"
#include "test/certs/testcerts.h"
#include "test/fakeupstream/fake_upstream.h"
#include "test/util/eventually.h"

namespace zintra::remoterpc::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A client context with a deadline and, unless empty, the "ttl" metadata.
std::unique_ptr<grpc::ClientContext> Ctx(const std::string& ttl = "") {
  auto cc = std::make_unique<grpc::ClientContext>();
  cc->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  if (!ttl.empty()) cc->AddMetadata("ttl", ttl);
  return cc;
}

class RemoteServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok());
    channel_ = env_.NewChannel();
    agent_ = ::remote::Agent::NewStub(channel_);
  }

  ProxyEnv env_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::remote::Agent::Stub> agent_;
};

TEST_F(RemoteServerTest, PingRefusesOnlyThisAgentsOwnID) {
  const struct {
    std::string id;
    bool refused;
  } cases[] = {{"proxy-1", true}, {"", false}, {"child-7", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ::remote::AgentID req;
    req.set_id(c.id);
    ::remote::PingRep rep;
    // Ping is never refused for its hop count.
    grpc::Status s = agent_->Ping(Ctx("5").get(), req, &rep);
    if (c.refused) {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
      EXPECT_EQ(s.error_message(), "connect LOOP");
    } else {
      EXPECT_TRUE(s.ok()) << s.error_message();
    }
  }
  EXPECT_TRUE(env_.sink->Contains("connect loop"));
}

TEST_F(RemoteServerTest, CallsAtTheHopLimitAreRefusedBeforeAnyManager) {
  auto config = ::remote::Config::NewStub(channel_);
  auto events = ::remote::Event::NewStub(channel_);
  auto task = ::remote::Task::NewStub(channel_);
  const struct {
    const char* name;
    std::function<grpc::Status(grpc::ClientContext*)> call;
  } cases[] = {
      {"GetID",
       [&](grpc::ClientContext* cc) {
         ::remote::AgentID rep;
         return agent_->GetID(cc, ::remote::AgentIP(), &rep);
       }},
      {"GetServer",
       [&](grpc::ClientContext* cc) {
         ::remote::ServerAddr rep;
         return agent_->GetServer(cc, ::remote::AgentID(), &rep);
       }},
      {"SendStatus",
       [&](grpc::ClientContext* cc) {
         ::remote::AgentsStatus req;
         req.add_agents()->set_id("c");
         ::remote::SendStatusRep rep;
         return agent_->SendStatus(cc, req, &rep);
       }},
      {"GetVersion",
       [&](grpc::ClientContext* cc) {
         ::remote::ConfigVersion rep;
         return config->GetVersion(cc, ::remote::AgentID(), &rep);
       }},
      {"GetConfig",
       [&](grpc::ClientContext* cc) {
         ::remote::ConfigResponse rep;
         return config->GetConfig(cc, ::remote::ConfigRequest(), &rep);
       }},
      {"Event.Push",
       [&](grpc::ClientContext* cc) {
         ::remote::PushEventMsgRep rep;
         return events->Push(cc, ::remote::EventMsgs(), &rep);
       }},
      {"Task.Return",
       [&](grpc::ClientContext* cc) {
         ::remote::TaskReturnRep rep;
         return task->Return(cc, ::remote::TaskResults(), &rep);
       }},
      {"Task.Feedback",
       [&](grpc::ClientContext* cc) {
         ::remote::TaskFeedbackRep rep;
         return task->Feedback(cc, ::remote::TaskIDs(), &rep);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status s = c.call(Ctx("5").get());
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(s.error_message(), "ttl 5 reach max 5, loop");
    s = c.call(Ctx("x").get());
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_THAT(s.error_message(), HasSubstr("not a valid integer"));
  }
  EXPECT_EQ(env_.managers.Calls(), 0u);
  EXPECT_TRUE(env_.tasks.Results().empty());
  EXPECT_TRUE(env_.tasks.FeedbackCalls().empty());
  EXPECT_EQ(env_.up.server->CallCount(fakeupstream::kGetID), 0);
  EXPECT_EQ(env_.up.server->CallCount(fakeupstream::kGetServer), 0);
}

TEST_F(RemoteServerTest, GetIDIsForwardedWithCallerIPAndRaisedHopCount) {
  env_.up.server->SetAssignIDs({"child-1"});
  const struct {
    std::string ttl;
    std::string remote;  // as the child sends it
    std::string want_remote;
    std::string want_ttl;
  } cases[] = {
      {"4", "", "127.0.0.1", "5"},
      {"", "", "127.0.0.1", "1"},
      {"-3", "10.9.8.7", "10.9.8.7", "-2"},  // already filled: unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl + "/" + c.remote);
    env_.up.server->ClearCalls();
    ::remote::AgentIP req;
    req.set_local("192.0.2.1");
    req.set_remote(c.remote);
    ::remote::AgentID rep;
    grpc::Status s = agent_->GetID(Ctx(c.ttl).get(), req, &rep);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(rep.id(), "child-1");
    auto calls = env_.up.server->Calls(fakeupstream::kGetID);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_THAT(calls[0].ttl, ElementsAre(c.want_ttl));
    const auto& fwd = calls[0].Request<::remote::AgentIP>();
    EXPECT_EQ(fwd.local(), "192.0.2.1");
    EXPECT_EQ(fwd.remote(), c.want_remote);
  }
  EXPECT_EQ(env_.up.conn->InUse(), 0);
}

TEST_F(RemoteServerTest, GetServerPassesUpstreamAnswersAndErrorsThrough) {
  env_.up.server->SetServers({"127.0.0.1:1", "127.0.0.1:2"});
  ::remote::AgentID req;
  req.set_id("child-1");
  ::remote::ServerAddr rep;
  ASSERT_TRUE(agent_->GetServer(Ctx().get(), req, &rep).ok());
  EXPECT_THAT(rep.server(), ElementsAre("127.0.0.1:1", "127.0.0.1:2"));
  EXPECT_THAT(env_.up.server->Calls(fakeupstream::kGetServer).at(0).ttl, ElementsAre("1"));

  env_.up.server->InjectError(fakeupstream::kGetServer,
                              grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "go away"));
  grpc::Status s = agent_->GetServer(Ctx().get(), req, &rep);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(s.error_message(), "go away");
  // The upstream's refusal of a child's call does not count against the proxy's link.
  EXPECT_EQ(env_.up.conn->Current()->fail_count(), 0);

  env_.up.conn->SetAvailable(false);
  s = agent_->GetServer(Ctx().get(), req, &rep);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(s.error_message(), StartsWith("proxy upstream is disabled: "));
  ::remote::AgentID id;
  s = agent_->GetID(Ctx().get(), ::remote::AgentIP(), &id);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(env_.up.conn->InUse(), 0);
}

TEST_F(RemoteServerTest, ForwardedCallIsCancelledWithTheChildsCall) {
  env_.up.server->Hold(fakeupstream::kGetID, true);
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
  ::remote::AgentID rep;
  grpc::Status s = agent_->GetID(&cc, ::remote::AgentIP(), &rep);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The upstream call ends too and its connection use is released.
  EXPECT_TRUE(testutil::Eventually([&] { return env_.up.conn->InUse() == 0; }));
  EXPECT_TRUE(
      testutil::Eventually([&] { return env_.up.server->HeldCalls(fakeupstream::kGetID) == 0; }));
}

TEST_F(RemoteServerTest, QueuedCallsReachTheManagersWithHopCountAndAddress) {
  ::remote::AgentsStatus st;
  st.set_id("ignored");
  st.add_agents()->set_id("child-1");
  st.add_agents()->set_id("grandchild-1");
  ::remote::SendStatusRep st_rep;
  ASSERT_TRUE(agent_->SendStatus(Ctx("2").get(), st, &st_rep).ok());
  auto status_calls = env_.managers.StatusCalls();
  ASSERT_EQ(status_calls.size(), 1u);
  EXPECT_THAT(status_calls[0].addr, StartsWith("127.0.0.1:"));
  EXPECT_EQ(status_calls[0].ttl, 2);
  ASSERT_EQ(status_calls[0].statuses.size(), 2u);
  EXPECT_EQ(status_calls[0].statuses[1].id(), "grandchild-1");

  env_.managers.FailStatus(absl::InvalidArgumentError("agent status needed"));
  grpc::Status s = agent_->SendStatus(Ctx().get(), ::remote::AgentsStatus(), &st_rep);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "agent status needed");

  auto events = ::remote::Event::NewStub(channel_);
  ::remote::EventMsgs msgs;
  msgs.add_msgs()->set_topic("t1");
  ::remote::PushEventMsgRep ev_rep;
  ASSERT_TRUE(events->Push(Ctx("3").get(), msgs, &ev_rep).ok());
  auto pushed = env_.managers.Events();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].first.at(0).topic(), "t1");
  EXPECT_EQ(pushed[0].second, 3);

  auto task = ::remote::Task::NewStub(channel_);
  ::remote::TaskResults results;
  results.add_results()->set_tid("t-1");
  ::remote::TaskReturnRep ret_rep;
  ASSERT_TRUE(task->Return(Ctx("1").get(), results, &ret_rep).ok());
  ::remote::TaskIDs ids;
  ids.add_ids()->set_tid("t-2");
  ::remote::TaskFeedbackRep fb_rep;
  ASSERT_TRUE(task->Feedback(Ctx().get(), ids, &fb_rep).ok());
  auto returned = env_.tasks.Results();
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned[0].first.at(0).tid(), "t-1");
  EXPECT_EQ(returned[0].second, 1);
  auto fed = env_.tasks.FeedbackCalls();
  ASSERT_EQ(fed.size(), 1u);
  EXPECT_EQ(fed[0].first.at(0).tid(), "t-2");
  EXPECT_EQ(fed[0].second, 0);
}

TEST_F(RemoteServerTest, AThrowingManagerFailsTheCallNotTheProxy) {
  env_.managers.ThrowOnStatus();
  ::remote::SendStatusRep rep;
  grpc::Status s = agent_->SendStatus(Ctx().get(), ::remote::AgentsStatus(), &rep);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(env_.sink->Contains("recover from grpc handler failure"));
  ::remote::PingRep ping;
  EXPECT_TRUE(agent_->Ping(Ctx().get(), ::remote::AgentID(), &ping).ok());
}

TEST_F(RemoteServerTest, ConfigIsServedByTheConfigManager) {
  auto config = ::remote::Config::NewStub(channel_);
  ::remote::AgentID id;
  id.set_id("child-1");
  ::remote::ConfigVersion v;
  ASSERT_TRUE(config->GetVersion(Ctx("1").get(), id, &v).ok());
  EXPECT_EQ(v.md5(), "v-child-1");
  ::remote::ConfigIndex index;
  ASSERT_TRUE(config->GetIndex(Ctx("2").get(), v, &index).ok());
  EXPECT_THAT(index.md5s(), ElementsAre("v-child-1-a"));
  ::remote::ConfigRequest req;
  req.add_md5s("m1");
  req.add_md5s("m2");
  ::remote::ConfigResponse rep;
  ASSERT_TRUE(config->GetConfig(Ctx("3").get(), req, &rep).ok());
  ASSERT_EQ(rep.config_size(), 2);
  EXPECT_EQ(rep.config(1).md5(), "m2");
  EXPECT_THAT(env_.managers.ConfigCalls(),
              ElementsAre("version child-1 1", "index v-child-1 2", "config 2 3"));

  env_.managers.FailConfig(absl::NotFoundError("config not found"));
  grpc::Status s = config->GetVersion(Ctx().get(), id, &v);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "config not found");
}

TEST(RemoteServerLimitTest, SecondUnaryCallInTheSameSecondIsRefused) {
  ProxyEnv env(ProxyOptions{.qps = 1});
  ASSERT_TRUE(env.ok());
  auto agent = ::remote::Agent::NewStub(env.NewChannel());
  ::remote::PingRep rep;
  ASSERT_TRUE(agent->Ping(Ctx().get(), ::remote::AgentID(), &rep).ok());
  ::remote::SendStatusRep st_rep;
  grpc::Status s = agent->SendStatus(Ctx().get(), ::remote::AgentsStatus(), &st_rep);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_THAT(s.error_message(), HasSubstr("/remote.Agent/SendStatus"));
  EXPECT_THAT(s.error_message(), HasSubstr("retry later"));
  EXPECT_TRUE(env.managers.StatusCalls().empty());  // the handler did not run
  // The refusal is in the access log.
  EXPECT_TRUE(env.sink->Contains("ResourceExhausted"));
}

// event.max_data_size holds for a child's events as for a local publisher's: the same status
// and text, and a batch with one oversized event is refused whole.
TEST(RemoteServerLimitTest, EventDataOverTheLimitIsRefused) {
  constexpr size_t kLimit = 1000;
  ProxyEnv env(ProxyOptions{.max_data_size = kLimit});
  ASSERT_TRUE(env.ok());
  auto events = ::remote::Event::NewStub(env.NewChannel());
  const std::string too_large = "event data too large: 1001 bytes, the limit is 1000 bytes";
  const struct {
    const char* name;
    std::vector<size_t> sizes;
    bool accepted;
  } cases[] = {
      {"at the limit", {kLimit}, true},
      {"one byte over", {kLimit + 1}, false},
      {"one over in a batch", {10, kLimit + 1, 10}, false},
      {"batch within the limit", {kLimit, kLimit, 0}, true},
  };
  size_t pushed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::remote::EventMsgs msgs;
    for (size_t n : c.sizes) {
      ::remote::EventMsg* m = msgs.add_msgs();
      m->set_topic("big");
      m->set_data(std::string(n, 'a'));
    }
    ::remote::PushEventMsgRep rep;
    grpc::Status s = events->Push(Ctx("1").get(), msgs, &rep);
    if (c.accepted) {
      EXPECT_TRUE(s.ok()) << s.error_message();
      ++pushed;
    } else {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(s.error_message(), too_large);
    }
    EXPECT_EQ(env.managers.Events().size(), pushed);
  }
}

TEST(RemoteServerInitTest, InheritedListenerAndBadSettings) {
  ProxyEnv env;
  ASSERT_TRUE(env.ok());
  conf::ConfYaml c;
  c.rpc.remote.address = "127.0.0.1:0";
  c.rpc.remote.cert_path = "/nonexistent/proxy.crt";
  c.rpc.remote.key_path = "/nonexistent/proxy.key";
  c.rpc.remote.ca_path = "/nonexistent/ca.crt";
  RemoteDeps deps{.conf = c,
                  .up = *env.up.conn,
                  .agents = env.managers,
                  .events = env.managers,
                  .config = env.managers,
                  .tasks = env.tasks,
                  .files = env.files,
                  .log = *env.log,
                  .access_log = *env.log};
  RemoteRPCServer tls(deps);
  absl::Status s = tls.Init(nullptr);
  EXPECT_THAT(std::string(s.message()), StartsWith("init tls config fail: "));

  // A hot-restart successor serves on the socket it inherited.
  c.rpc.remote.cert_path = testcerts::Get().proxy_crt;
  c.rpc.remote.key_path = testcerts::Get().proxy_key;
  c.rpc.remote.ca_path = testcerts::Get().ca_crt;
  c.rpc.remote.iface_percent = 100;
  c.rpc.remote.max_speed = 0;
  absl::StatusOr<std::unique_ptr<forker::Listener>> inherited =
      forker::Listener::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(inherited.ok());
  const std::string inherited_addr = (*inherited)->address();
  {
    RemoteRPCServer successor(deps);
    ASSERT_TRUE(successor.Init(std::move(*inherited)).ok());
    EXPECT_EQ(successor.listener()->address(), inherited_addr);
    EXPECT_TRUE(env.sink->Contains("reuse parent remote listener"));
    auto ctx = zintrasync::Context::WithCancel(zintrasync::Context::Background());
    std::thread run([&] { EXPECT_TRUE(successor.Run(ctx).ok()); });
    auto stub = ::remote::Agent::NewStub(env.NewChannelTo(inherited_addr));
    ::remote::PingRep rep;
    EXPECT_TRUE(stub->Ping(Ctx().get(), ::remote::AgentID(), &rep).ok());
    ctx->Cancel();
    run.join();
  }

  c.rpc.remote.address = "127.0.0.1:notaport";
  RemoteRPCServer listen(deps);
  s = listen.Init(nullptr);
  EXPECT_THAT(std::string(s.message()),
              StartsWith("listen remote address 127.0.0.1:notaport fail"));
}

}  // namespace
}  // namespace zintra::remoterpc::testing
