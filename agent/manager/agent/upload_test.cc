// The agent manager's workers against the fake central server over mutual TLS, driven by a
// fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/lib/agentid/agentid.h"
#include "agent/manager/agent/manager.h"
#include "lib/version/version.h"
#include "test/util/eventually.h"
#include "test/util/fake_clock.h"
#include "test/util/memory_log.h"
#include "test/util/upstream_env.h"

namespace zintra::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace fu = fakeupstream;

::remote::AgentStatus Status(const std::string& id, std::vector<std::string> children = {}) {
  ::remote::AgentStatus s;
  s.set_id(id);
  s.set_state("RUNNING");
  s.set_version("1.0.0");
  for (const std::string& c : children) s.add_children(c);
  return s;
}

std::vector<std::string> Ids(const ::remote::AgentsStatus& batch) {
  std::vector<std::string> out;
  for (const auto& s : batch.agents()) out.push_back(s.id());
  return out;
}

class UploadTest : public ::testing::Test {
 protected:
  UploadTest() {
    agentid::SetID("");
    settings_.upload_delay = absl::Seconds(1);
    settings_.upload_interval = absl::Seconds(3);
    settings_.id_sync_interval = absl::Seconds(2);
    settings_.remote_address = "127.0.0.1:7001";
    psm_.UpdateState(state::State::kRunning);
  }
  ~UploadTest() override {
    Stop();
    agentid::SetID("");
  }

  void Create(Gauges gauges = {}, zintrasync::WorkerGroup::Worker update = nullptr) {
    ASSERT_NE(env_.server, nullptr);
    mgr_ = std::make_unique<AgentManager>(
        *env_.conn, psm_, [this] { return local_ip_(); }, settings_, clock_, *log_,
        std::move(gauges), std::move(update));
  }
  void Start() {
    if (mgr_ == nullptr) Create();
    ASSERT_NE(mgr_, nullptr);
    thread_ = std::thread([this] { result_ = mgr_->Run(ctx_); });
  }
  void Stop() {
    ctx_->Cancel();
    if (thread_.joinable()) thread_.join();
  }

  // Moves the fake clock on a second at a time until `cond` holds, giving the workers a
  // moment of real time after each step.
  bool DriveUntil(const std::function<bool()>& cond, int max_steps = 60) {
    for (int i = 0; i < max_steps; ++i) {
      if (testutil::Eventually(cond, absl::Milliseconds(100))) return true;
      clock_.Advance(absl::Seconds(1));
    }
    return cond();
  }

  std::vector<::remote::AgentsStatus> Sent() const {
    return env_.server->Requests<::remote::AgentsStatus>(fu::kSendStatus);
  }
  // Whether some batch sent holds this agent's own status with exactly `children`.
  bool SentOwn(const std::string& id, const std::vector<std::string>& children) const {
    for (const auto& batch : Sent()) {
      for (const auto& s : batch.agents()) {
        if (s.id() == id &&
            std::vector<std::string>(s.children().begin(), s.children().end()) == children) {
          return true;
        }
      }
    }
    return false;
  }

  testutil::UpstreamEnv env_ = testutil::StartUpstream();
  state::ProcessStateManager psm_{{"zintra-agent"}, [](const std::string&) {}};
  testutil::FakeClock clock_;
  Settings settings_;
  std::function<absl::StatusOr<std::string>()> local_ip_ = [] {
    return absl::StatusOr<std::string>("192.0.2.7");
  };
  std::shared_ptr<testutil::MemorySink> sink_ = std::make_shared<testutil::MemorySink>();
  std::shared_ptr<logger::Logger> log_ = std::make_shared<logger::Logger>(sink_, false);
  std::unique_ptr<AgentManager> mgr_;
  zintrasync::ContextPtr ctx_ = zintrasync::Context::WithCancel(zintrasync::Context::Background());
  std::thread thread_;
  absl::Status result_;
};

TEST_F(UploadTest, AsksForIDThenUploadsWhatWaited) {
  std::atomic<int> ip_calls{0};
  local_ip_ = [&]() -> absl::StatusOr<std::string> {
    if (ip_calls++ == 0) return absl::InternalError("no interface");
    return std::string("192.0.2.7");
  };
  env_.server->InjectError(fu::kGetID, grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy"));
  env_.server->SetAssignIDs({"", "agent-9"});
  // Without an id, child statuses wait in the queue.
  Create();
  ASSERT_TRUE(mgr_->UploadAgentStatus("10.0.0.3:41000", {Status("child-1")}, 0).ok());
  Start();

  // Local IP failure, then GetID failure, then an empty id, then the id.
  ASSERT_TRUE(DriveUntil([] { return agentid::GetID() == "agent-9"; }));
  EXPECT_TRUE(sink_->Contains("get local ip fail"));
  EXPECT_TRUE(sink_->Contains("GetID fail"));
  EXPECT_TRUE(sink_->Contains("change agent id"));
  EXPECT_TRUE(sink_->Contains("manageAgentStatus get empty agent id, nothing to do"));
  EXPECT_EQ(env_.conn->Current()->fail_count(), 1);
  const std::vector<fu::Call> asks = env_.server->Calls(fu::kGetID);
  ASSERT_EQ(asks.size(), 3u);
  for (const fu::Call& c : asks) {
    EXPECT_EQ(c.Request<::remote::AgentIP>().local(), "192.0.2.7");
    EXPECT_EQ(c.Request<::remote::AgentIP>().remote(), "");
    EXPECT_THAT(c.ttl, IsEmpty());  // own GetID calls carry no hop count
  }

  ASSERT_TRUE(DriveUntil([&] { return SentOwn("agent-9", {"child-1"}); }));
  const std::vector<::remote::AgentsStatus> sent = Sent();
  EXPECT_EQ(sent[0].id(), "agent-9");
  EXPECT_EQ(sent[0].agents(0).id(), "child-1");  // waited since before the id was known
  for (const auto& s : sent.back().agents()) {
    if (s.id() != "agent-9") continue;
    EXPECT_EQ(s.state(), "RUNNING");
    EXPECT_EQ(s.version(), version::GetVersion());
    EXPECT_EQ(s.addr(), "127.0.0.1:7001");
  }
  EXPECT_THAT(env_.server->Calls(fu::kSendStatus)[0].ttl, ElementsAre("1"));
  // The id worker has ended.
  EXPECT_EQ(env_.server->CallCount(fu::kGetID), 3);
  Stop();
  EXPECT_TRUE(result_.ok()) << result_;
  EXPECT_EQ(env_.conn->InUse(), 0);
}

TEST_F(UploadTest, RelaysChildrenWithHopCountUntilTheyAgeOut) {
  agentid::SetID("proxy-1");
  Create();
  ASSERT_TRUE(mgr_->UploadAgentStatus("10.0.0.2:5000",
                                      {Status("child-a", {"grand-b"}), Status("grand-b")}, 1)
                  .ok());
  ASSERT_TRUE(mgr_->UploadAgentStatus("10.0.0.3:5000", {Status("child-c")}, 3).ok());
  EXPECT_THAT(mgr_->GetConnAgentIDs(),
              (std::map<std::string, std::vector<std::string>>{
                  {"10.0.0.2:5000", {"child-a", "grand-b"}}, {"10.0.0.3:5000", {"child-c"}}}));
  Start();

  ASSERT_TRUE(DriveUntil([&] { return SentOwn("proxy-1", {"child-a", "grand-b", "child-c"}); }));
  // The batch with the children's records carries the largest of their hop counts plus one.
  const std::vector<fu::Call> calls = env_.server->Calls(fu::kSendStatus);
  bool relayed = false;
  for (const fu::Call& c : calls) {
    const auto ids = Ids(c.Request<::remote::AgentsStatus>());
    if (std::find(ids.begin(), ids.end(), "child-c") == ids.end()) continue;
    relayed = true;
    EXPECT_THAT(c.ttl, ElementsAre("4"));
    for (const auto& s : c.Request<::remote::AgentsStatus>().agents()) {
      if (s.id() == "child-a") {
        EXPECT_THAT(s.children(), ElementsAre("grand-b"));
      }
    }
  }
  EXPECT_TRUE(relayed);

  // Silent for more than three upload intervals: gone from the routes and the own status.
  ASSERT_TRUE(DriveUntil([&] { return SentOwn("proxy-1", {}); }));
  EXPECT_THAT(mgr_->GetConnAgentIDs(), IsEmpty());
  EXPECT_THAT(env_.server->Calls(fu::kSendStatus).back().ttl, ElementsAre("1"));
}

TEST_F(UploadTest, FailedUploadIsCountedAndSentAgain) {
  agentid::SetID("agent-1");
  env_.server->InjectError(fu::kSendStatus, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  Create();
  ASSERT_TRUE(mgr_->UploadAgentStatus("10.0.0.2:5000", {Status("child-a")}, 0).ok());
  Start();
  ASSERT_TRUE(testutil::Eventually([&] { return mgr_->GetUploadQueue().size() == 2; }));

  ASSERT_TRUE(DriveUntil([&] { return env_.server->CallCount(fu::kSendStatus) >= 2; }));
  const std::vector<::remote::AgentsStatus> sent = Sent();
  const std::vector<std::string> first = Ids(sent[0]);
  EXPECT_THAT(first, ::testing::UnorderedElementsAre("child-a", "agent-1"));
  // The failed batch leads the next one, in its order.
  const std::vector<std::string> second = Ids(sent[1]);
  ASSERT_GE(second.size(), first.size());
  EXPECT_EQ(std::vector<std::string>(second.begin(), second.begin() + first.size()), first);
  EXPECT_TRUE(sink_->Contains("SendStatus fail"));
  EXPECT_EQ(env_.conn->Current()->fail_count(), 1);
}

TEST_F(UploadTest, LastBatchAtShutdownArrives) {
  agentid::SetID("agent-1");
  Start();
  ASSERT_TRUE(mgr_->UploadAgentStatus("10.0.0.2:5000", {Status("child-a")}, 2).ok());
  ASSERT_TRUE(testutil::Eventually([&] { return mgr_->GetUploadQueue().size() == 2; }));
  // The clock never moves: only the send at shutdown can deliver the queue.
  Stop();
  EXPECT_TRUE(result_.ok()) << result_;
  const std::vector<fu::Call> calls = env_.server->Calls(fu::kSendStatus);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(Ids(calls[0].Request<::remote::AgentsStatus>()),
              ::testing::UnorderedElementsAre("child-a", "agent-1"));
  EXPECT_THAT(calls[0].ttl, ElementsAre("3"));
  EXPECT_TRUE(sink_->Contains("uploadStatus exit with parent cancel"));
  EXPECT_TRUE(sink_->Contains("manageAgentStatus exit with parent cancel"));
  EXPECT_FALSE(sink_->Contains("syncAgentID"));  // with an id, no id worker
  EXPECT_EQ(env_.conn->InUse(), 0);
  EXPECT_THAT(mgr_->GetUploadQueue(), IsEmpty());
}

TEST_F(UploadTest, BatchCutByShutdownIsSentAgain) {
  agentid::SetID("agent-1");
  env_.server->Hold(fu::kSendStatus, true);
  Start();
  ASSERT_TRUE(DriveUntil([&] { return env_.server->HeldCalls(fu::kSendStatus) == 1; }));
  ctx_->Cancel();
  // The cut call is not the upstream's fault; its batch goes again in the last send.
  ASSERT_TRUE(env_.server->WaitForCalls(fu::kSendStatus, 2, absl::Seconds(10)));
  env_.server->Hold(fu::kSendStatus, false);
  Stop();
  const std::vector<::remote::AgentsStatus> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  const std::vector<std::string> cut = Ids(sent[0]);
  const std::vector<std::string> last = Ids(sent[1]);
  ASSERT_GE(last.size(), cut.size());
  EXPECT_EQ(std::vector<std::string>(last.begin(), last.begin() + cut.size()), cut);
  EXPECT_EQ(env_.conn->Current()->fail_count(), 0);
  EXPECT_FALSE(sink_->Contains("SendStatus fail"));
  EXPECT_EQ(env_.conn->InUse(), 0);
}

TEST_F(UploadTest, WaitsForAConnectionAndMovesOffADisabledOne) {
  agentid::SetID("agent-1");
  env_.conn->SetAvailable(false);
  Start();
  ASSERT_TRUE(DriveUntil([&] { return sink_->Contains("get upstream conn fail"); }));
  env_.conn->SetAvailable(true);
  ASSERT_TRUE(DriveUntil([&] { return env_.server->CallCount(fu::kSendStatus) >= 1; }));
  const std::shared_ptr<upstream::ServerConn> first = env_.conn->Current();

  env_.conn->Disable();
  ASSERT_TRUE(DriveUntil([&] {
    return env_.conn->Current() != first && env_.server->CallCount(fu::kSendStatus) >= 2;
  }));
  EXPECT_EQ(first->user_count(), 0);  // released when it was disabled
  Stop();
  EXPECT_EQ(env_.conn->InUse(), 0);
}

TEST_F(UploadTest, FullQueueLogsOncePerBurst) {
  agentid::SetID("agent-1");
  settings_.upload_queue_size = 2;
  std::atomic<double> queue{-1};
  std::atomic<double> drops{-1};
  Gauges g;
  g.upload_queue = [&](double v) { queue = v; };
  g.upload_drop = [&](double v) { drops = v; };
  Create(g);
  const auto burst_lines = [&] {
    int n = 0;
    for (const std::string& l : sink_->Lines()) {
      if (l.find("agent status upload queue full") != std::string::npos) ++n;
    }
    return n;
  };
  ASSERT_TRUE(mgr_->UploadAgentStatus("10.0.0.2:5000", {Status("a"), Status("b")}, 0).ok());
  ASSERT_TRUE(mgr_->UploadAgentStatus("10.0.0.2:5000", {Status("c")}, 0).ok());
  EXPECT_EQ(burst_lines(), 1);
  Start();  // the first pass queues the own status: "a" and "b" are gone
  ASSERT_TRUE(testutil::Eventually([&] {
    const std::vector<::remote::AgentStatus> q = mgr_->GetUploadQueue();
    return !q.empty() && q.back().id() == "agent-1";
  }));
  ASSERT_TRUE(DriveUntil([&] { return env_.server->CallCount(fu::kSendStatus) >= 1; }));
  EXPECT_EQ(Ids(Sent()[0]), (std::vector<std::string>{"c", "agent-1"}));
  EXPECT_EQ(drops.load(), 2);
  EXPECT_TRUE(testutil::Eventually([&] { return queue.load() == 0; }));
  EXPECT_EQ(burst_lines(), 1);

  // The send ended the burst: the next overflow is logged again.
  ASSERT_TRUE(
      mgr_->UploadAgentStatus("10.0.0.2:5000", {Status("d"), Status("e"), Status("f")}, 0).ok());
  EXPECT_EQ(burst_lines(), 2);
  EXPECT_GE(drops.load(), 3);
}

TEST_F(UploadTest, FailingWorkerStopsTheOthers) {
  agentid::SetID("agent-1");
  Create({}, [](const zintrasync::ContextPtr&) { return absl::InternalError("update broke"); });
  Start();
  thread_.join();  // returns without the run context being cancelled
  EXPECT_EQ(result_.message(), "update broke");
  EXPECT_TRUE(sink_->Contains("uploadStatus exit with parent cancel"));
  EXPECT_EQ(env_.conn->InUse(), 0);
}

}  // namespace
}  // namespace zintra::agent
