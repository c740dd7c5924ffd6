#include "test/fakeupstream/fake_upstream.h"

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "gtest/gtest.h"
#include "lib/grpcutils/addr.h"
#include "lib/grpcutils/creds.h"
#include "pb/remote/agent.grpc.pb.h"
#include "pb/remote/config.grpc.pb.h"
#include "pb/remote/file.grpc.pb.h"
#include "pb/remote/task.grpc.pb.h"
#include "test/certs/testcerts.h"

namespace zintra::fakeupstream {
namespace {

// Upper bound for waits that should succeed. A passing test does not sit it out, so it can be
// generous.
constexpr absl::Duration kWait = absl::Seconds(10);

// GoogleTest builds a new fixture for each test, so call counts start at zero and exact totals can
// be asserted.
class FakeUpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const testcerts::Certs& certs = testcerts::Get();
    Options options;
    options.ca_path = certs.ca_crt;
    options.cert_path = certs.server_crt;
    options.key_path = certs.server_key;
    auto fake = FakeUpstream::Start(options);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests use fake_ and
    // channel_ without checking them.
    ASSERT_TRUE(fake.ok()) << fake.status();
    fake_ = std::move(*fake);
    grpcutils::CredsConf conf;
    conf.ca_path = certs.ca_crt;
    conf.cert_path = certs.agent_crt;
    conf.key_path = certs.agent_key;
    conf.name = testcerts::kServerName;
    auto creds = grpcutils::GetGrpcCreds(conf);
    ASSERT_TRUE(creds.ok()) << creds.status();
    channel_ = grpc::CreateCustomChannel(fake_->address(), creds->channel,
                                         grpcutils::ClientChannelArgs(conf));
  }

  std::unique_ptr<FakeUpstream> fake_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(FakeUpstreamTest, AgentAnswersAndRecords) {
  fake_->SetAssignIDs({"id-1", "id-2"});
  fake_->SetServers({"127.0.0.1:1", "[::1]:2"});
  auto stub = remote::Agent::NewStub(channel_);

  std::vector<std::string> got;
  // Three calls against two ids: the fake drops the front id while another follows it, so the last
  // id repeats.
  for (int i = 0; i < 3; ++i) {
    grpc::ClientContext cc;
    cc.AddMetadata("ttl", "2");
    remote::AgentIP req;
    req.set_local("10.0.0.1");
    remote::AgentID rep;
    ASSERT_TRUE(stub->GetID(&cc, req, &rep).ok());
    got.push_back(rep.id());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"id-1", "id-2", "id-2"}));

  grpc::ClientContext cc;
  remote::ServerAddr addr;
  ASSERT_TRUE(stub->GetServer(&cc, remote::AgentID(), &addr).ok());
  EXPECT_EQ(std::vector<std::string>(addr.server().begin(), addr.server().end()),
            (std::vector<std::string>{"127.0.0.1:1", "[::1]:2"}));

  // The fake logs a call before answering it, so the records are complete once the replies are in.
  const std::vector<Call> calls = fake_->Calls(kGetID);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].ttl, std::vector<std::string>{"2"});
  EXPECT_EQ(calls[0].Request<remote::AgentIP>().local(), "10.0.0.1");
  auto peer_addr = grpcutils::PeerToAddr(calls[0].peer);
  ASSERT_TRUE(peer_addr.ok()) << calls[0].peer;
  auto ip_port = grpcutils::SplitIPPort(*peer_addr);
  ASSERT_TRUE(ip_port.ok()) << *peer_addr;
  EXPECT_EQ(ip_port->first, "127.0.0.1");
  EXPECT_NE(std::find(calls[0].peer_identity.begin(), calls[0].peer_identity.end(), "zintra-agent"),
            calls[0].peer_identity.end());
  EXPECT_TRUE(fake_->Calls(kGetServer)[0].ttl.empty());
}

TEST_F(FakeUpstreamTest, ObserverSeesCallsAndAssignerAnswersGetID) {
  std::vector<std::string> seen;  // written under the fake's lock, read after the calls
  fake_->SetCallObserver([&seen](const Call& c) { seen.push_back(c.method); });
  fake_->SetAssignIDs({"from-list"});
  fake_->SetIDAssigner([](const remote::AgentIP& req) { return "for-" + req.local(); });
  fake_->InjectError(kPing, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  auto stub = remote::Agent::NewStub(channel_);
  grpc::ClientContext c1;
  remote::PingRep pong;
  EXPECT_FALSE(stub->Ping(&c1, remote::AgentID(), &pong).ok());
  grpc::ClientContext c2;
  remote::AgentIP req;
  req.set_local("10.0.0.9");
  remote::AgentID rep;
  ASSERT_TRUE(stub->GetID(&c2, req, &rep).ok());
  EXPECT_EQ(rep.id(), "for-10.0.0.9");
  // A failing call is observed too, as it is recorded.
  EXPECT_EQ(seen, (std::vector<std::string>{kPing, kGetID}));

  fake_->SetCallObserver(nullptr);
  fake_->SetIDAssigner(nullptr);
  grpc::ClientContext c3;
  ASSERT_TRUE(stub->GetID(&c3, req, &rep).ok());
  EXPECT_EQ(rep.id(), "from-list");
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(FakeUpstreamTest, InjectedErrorsAndRefusedPing) {
  auto stub = remote::Agent::NewStub(channel_);
  auto ping = [&] {
    grpc::ClientContext cc;
    remote::PingRep rep;
    return stub->Ping(&cc, remote::AgentID(), &rep).error_code();
  };
  // Injections for a method queue up and are used in order: two UNAVAILABLE, then one
  // FAILED_PRECONDITION, then normal answers.
  fake_->InjectError(kPing, {grpc::StatusCode::UNAVAILABLE, "down"}, 2);
  fake_->InjectError(kPing, {grpc::StatusCode::FAILED_PRECONDITION, "busy"}, 1);
  EXPECT_EQ(ping(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(ping(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(ping(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(ping(), grpc::StatusCode::OK);
  fake_->RefusePing(true);
  EXPECT_EQ(ping(), grpc::StatusCode::PERMISSION_DENIED);
  fake_->RefusePing(false);
  // A count of -1 is not used up, so the error repeats until ClearErrors.
  fake_->InjectError(kPing, {grpc::StatusCode::INTERNAL, "always"}, -1);
  EXPECT_EQ(ping(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(ping(), grpc::StatusCode::INTERNAL);
  fake_->ClearErrors();
  EXPECT_EQ(ping(), grpc::StatusCode::OK);
  // Failed calls are counted as well: four pings before the refusal, one refused, two INTERNAL and
  // one after ClearErrors make 8.
  EXPECT_EQ(fake_->CallCount(kPing), 8);
}

TEST_F(FakeUpstreamTest, HoldUntilReleasedOrDeadline) {
  auto stub = remote::Agent::NewStub(channel_);
  fake_->SetAssignIDs({"late"});
  fake_->Hold(kGetID, true);

  grpc::ClientContext expiring;
  // Nothing answers a held call, so the client's own 200 ms deadline has to end it.
  expiring.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  remote::AgentID rep;
  EXPECT_EQ(stub->GetID(&expiring, remote::AgentIP(), &rep).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);

  grpc::Status status;
  // status and rep are declared earlier, so they outlive the thread that writes them even if an
  // assertion returns early and the jthread joins in its destructor.
  std::jthread caller([&] {
    grpc::ClientContext cc;
    status = stub->GetID(&cc, remote::AgentIP(), &rep);
  });
  // The expired call counts too, so the wait is for two. A call is counted and parked under one
  // lock, so the release below finds this one parked.
  ASSERT_TRUE(fake_->WaitForCalls(kGetID, 2, kWait));
  fake_->Hold(kGetID, false);
  caller.join();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(rep.id(), "late");
}

TEST_F(FakeUpstreamTest, ConfigAnswers) {
  remote::ConfigVersion version;
  version.set_md5("v1");
  version.set_time("20240101000000");
  remote::ConfigItem item;
  item.set_system("sys");
  item.set_name("a");
  item.set_md5("m1");
  fake_->SetConfig(version, {item});
  auto stub = remote::Config::NewStub(channel_);

  grpc::ClientContext c1;
  remote::ConfigVersion got_version;
  ASSERT_TRUE(stub->GetVersion(&c1, remote::AgentID(), &got_version).ok());
  EXPECT_EQ(got_version.md5(), "v1");
  grpc::ClientContext c2;
  remote::ConfigIndex index;
  ASSERT_TRUE(stub->GetIndex(&c2, got_version, &index).ok());
  ASSERT_EQ(index.md5s_size(), 1);
  grpc::ClientContext c3;
  remote::ConfigRequest req;
  // An unknown md5 is skipped rather than failing the request, so two md5s give one item.
  req.add_md5s("unknown");
  req.add_md5s("m1");
  remote::ConfigResponse rep;
  ASSERT_TRUE(stub->GetConfig(&c3, req, &rep).ok());
  ASSERT_EQ(rep.config_size(), 1);
  EXPECT_EQ(rep.config(0).name(), "a");
  grpc::ClientContext c4;
  remote::ConfigVersion other;
  other.set_md5("v0");
  EXPECT_EQ(stub->GetIndex(&c4, other, &index).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(FakeUpstreamTest, FileStreams) {
  const std::string content(1000, 'x');
  auto spec = [&](int fail_after, bool stall) {
    FileSpec s;
    s.content = content;
    s.chunk_size = 300;
    s.fail_after = fail_after;
    s.stall = stall;
    return s;
  };
  fake_->AddFile("zintra://s/f.1000.md5", spec(-1, false));
  fake_->AddFile("zintra://s/broken", spec(2, false));
  fake_->AddFile("zintra://s/stall", spec(1, true));
  auto stub = remote::File::NewStub(channel_);
  auto get = [&](const std::string& path, std::vector<size_t>* sizes,
                 absl::Duration timeout = kWait) {
    grpc::ClientContext cc;
    cc.set_deadline(absl::ToChronoTime(absl::Now() + timeout));
    remote::FilePath req;
    req.set_path(path);
    auto reader = stub->Get(&cc, req);
    remote::FileContent chunk;
    while (reader->Read(&chunk)) sizes->push_back(chunk.chunk().size());
    return reader->Finish().error_code();
  };
  const struct {
    const char* path;
    absl::Duration timeout;
    grpc::StatusCode code;
    std::vector<size_t> sizes;
  } cases[] = {
      {"zintra://s/f.1000.md5", kWait, grpc::StatusCode::OK, {300, 300, 300, 100}},
      {"zintra://s/broken", kWait, grpc::StatusCode::UNAVAILABLE, {300, 300}},
      {"zintra://s/stall", absl::Milliseconds(300), grpc::StatusCode::DEADLINE_EXCEEDED, {300}},
      {"zintra://s/none", kWait, grpc::StatusCode::NOT_FOUND, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<size_t> sizes;
    EXPECT_EQ(get(c.path, &sizes, c.timeout), c.code);
    EXPECT_EQ(sizes, c.sizes);
  }

  // A stalled stream, let go, sends the rest of its file and ends well.
  grpc::ClientContext cc;
  cc.set_deadline(absl::ToChronoTime(absl::Now() + kWait));
  remote::FilePath req;
  req.set_path("zintra://s/stall");
  auto reader = stub->Get(&cc, req);
  remote::FileContent chunk;
  ASSERT_TRUE(reader->Read(&chunk));
  fake_->ResumeStalledFiles();
  size_t got = chunk.chunk().size();
  while (reader->Read(&chunk)) got += chunk.chunk().size();
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(got, content.size());
}

TEST_F(FakeUpstreamTest, PullDeliversTasksAndEnds) {
  remote::TaskRequest early;
  early.set_tid("t0");
  fake_->PushTask(early);  // before any stream: kept until one opens
  remote::TaskRequest for_b;
  for_b.set_tid("tb");
  fake_->PushTask(for_b, "agent-b");

  auto stub = remote::Task::NewStub(channel_);
  grpc::ClientContext cc;
  remote::AgentID id;
  id.set_id("agent-a");
  auto reader = stub->Pull(&cc, id);
  remote::TaskRequest task;
  ASSERT_TRUE(reader->Read(&task));
  EXPECT_EQ(task.tid(), "t0");
  ASSERT_TRUE(fake_->WaitForPullStreams(1, kWait));

  remote::TaskRequest live;
  live.set_tid("t1");
  (*live.mutable_args())["cmd"] = "true";
  fake_->PushTask(live);
  ASSERT_TRUE(reader->Read(&task));
  EXPECT_EQ(task.tid(), "t1");
  EXPECT_EQ(task.args().at("cmd"), "true");

  fake_->EndPullStreams({grpc::StatusCode::UNAVAILABLE, "bye"});
  EXPECT_FALSE(reader->Read(&task));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  // A stream leaves the list of open pulls when its end is requested, before its status goes out,
  // so no wait is needed here.
  EXPECT_EQ(fake_->OpenPullStreams(), 0);
  // Deliveries are recorded when a write completes, and Finish is held back until then, so both
  // tasks are on record once the client has the status.
  ASSERT_EQ(fake_->DeliveredTasks().size(), 2u);  // "tb" still waits for agent-b
}

// Shutdown ends open streams and held calls instead of waiting for the clients.
TEST_F(FakeUpstreamTest, ShutdownWithLiveClients) {
  fake_->Hold(kPing, true);
  auto agent = remote::Agent::NewStub(channel_);
  auto task = remote::Task::NewStub(channel_);
  grpc::Status ping_status;
  grpc::Status pull_status;
  std::jthread pinger([&] {
    grpc::ClientContext cc;
    remote::PingRep rep;
    ping_status = agent->Ping(&cc, remote::AgentID(), &rep);
  });
  std::jthread puller([&] {
    grpc::ClientContext cc;
    auto reader = task->Pull(&cc, remote::AgentID());
    remote::TaskRequest t;
    while (reader->Read(&t)) {
    }
    pull_status = reader->Finish();
  });
  // Both calls must have reached the server before Shutdown; otherwise the test would exercise a
  // failed connection instead of calls in progress.
  ASSERT_TRUE(fake_->WaitForPullStreams(1, kWait));
  ASSERT_TRUE(fake_->WaitForCalls(kPing, 1, kWait));
  const absl::Time start = absl::Now();
  fake_->Shutdown();
  pinger.join();
  puller.join();
  // Neither client sets a deadline, so only the fake can end these calls. The bound leaves room
  // above the one second that Impl::Shutdown grants the server.
  EXPECT_LT(absl::Now() - start, absl::Seconds(5));
  EXPECT_EQ(ping_status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(pull_status.error_code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace zintra::fakeupstream
