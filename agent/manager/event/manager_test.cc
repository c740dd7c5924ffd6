#include "agent/manager/event/manager.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/zintrasync/context.h"
#include "test/fakeupstream/fake_upstream.h"
#include "test/util/eventually.h"
#include "test/util/fake_clock.h"
#include "test/util/memory_log.h"
#include "test/util/upstream_env.h"

namespace zintra::event {
namespace {

using ::testing::ElementsAre;
using testutil::Eventually;

// How many log lines contain `msg`.
int Count(const testutil::MemorySink& sink, std::string_view msg) {
  int n = 0;
  for (const std::string& l : sink.Lines()) n += l.find(msg) != std::string::npos ? 1 : 0;
  return n;
}

::remote::EventMsg Msg(const std::string& topic, const std::string& data = "{\"k\":1}") {
  ::remote::EventMsg m;
  m.set_id("agent-1");
  m.set_topic(topic);
  m.set_time("20240102030405");
  m.set_data(data);
  return m;
}

std::vector<std::string> Topics(const ::remote::EventMsgs& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs.msgs()) out.push_back(m.topic());
  return out;
}

// A subscriber queue that is full and never read.
std::shared_ptr<SubQueue> Stalled(EventManager& mgr, const std::string& key,
                                  const std::string& topic) {
  std::shared_ptr<SubQueue> q = mgr.AddSubscribe(key, topic);
  while (q->Put(::local::SubMsg(), absl::ZeroDuration())) {
  }
  return q;
}

// Takes what a subscriber queue holds now.
std::vector<std::string> Drain(SubQueue& q) {
  std::vector<std::string> out;
  while (auto m = q.TryTake()) out.push_back(m->topic());
  return out;
}

// A manager on a fake clock whose upstream is a fake central server (mutual TLS), its send
// worker running on a thread of the fixture. The intervals pass only when a test advances the
// clock (AdvanceUntil); push deadlines and subscriber waits are real time.
class EventManagerTest : public testing::Test {
 protected:
  static constexpr absl::Duration kDelay = absl::Seconds(2);

  void SetUp() override {
    ASSERT_NE(env_.server, nullptr);
    ASSERT_NE(env_.conn, nullptr);
  }

  // Builds the manager; RunWorker() starts its send worker.
  void Make(Settings s = {}) {
    s.upload_delay = kDelay;
    Gauges g;
    g.sub = [this](double v) { sub_gauge_ = v; };
    g.msg = [this](double v) { msg_gauge_ = v; };
    g.drop = [this](double v) { drop_gauge_ = v; };
    std::tie(sink_, log_) = testutil::NewMemoryLogger();
    mgr_ = std::make_unique<EventManager>(conn(), s, *log_, g, clock_);
  }
  void RunWorker() {
    ctx_ = zintrasync::Context::WithCancel(zintrasync::Context::Background());
    worker_ = std::thread([this] { run_status_ = mgr_->Run(ctx_); });
  }
  void Start(Settings s = {}) {
    Make(s);
    RunWorker();
  }
  void Stop() {
    if (!worker_.joinable()) return;
    ctx_->Cancel();
    worker_.join();
  }
  void TearDown() override { Stop(); }

  // Lets upload intervals pass until `cond` holds.
  bool AdvanceUntil(const std::function<bool()>& cond) {
    return Eventually([&] {
      if (cond()) return true;
      clock_.Advance(kDelay);
      return cond();
    });
  }

  testutil::FakeConnProvider& conn() { return *env_.conn; }
  fakeupstream::FakeUpstream& server() { return *env_.server; }
  std::vector<fakeupstream::Call> Pushes() { return server().Calls(fakeupstream::kEventPush); }
  ::remote::EventMsgs Pushed(size_t i) { return Pushes().at(i).Request<::remote::EventMsgs>(); }

  testutil::UpstreamEnv env_ = testutil::StartUpstream();
  testutil::FakeClock clock_;
  std::shared_ptr<testutil::MemorySink> sink_;
  std::shared_ptr<logger::Logger> log_;
  std::unique_ptr<EventManager> mgr_;
  zintrasync::ContextPtr ctx_;
  std::thread worker_;
  absl::Status run_status_;
  std::atomic<double> sub_gauge_{0}, msg_gauge_{0}, drop_gauge_{0};
};

TEST_F(EventManagerTest, PushGoesUpInOneCallThenToTopicAndWildcardSubscribers) {
  Make();
  auto sub_a = mgr_->AddSubscribe("127.0.0.1:1000", "a");
  auto sub_all = mgr_->AddSubscribe("127.0.0.1:1001", "*");
  auto sub_b = mgr_->AddSubscribe("127.0.0.1:1002", "b");
  EXPECT_EQ(sub_gauge_.load(), 3);

  mgr_->PushMsgToServer({Msg("a"), Msg("c")}, 0);
  mgr_->PushMsgToServer({Msg("a", "")}, 2);  // forwarded by a child with hop count 2
  EXPECT_EQ(msg_gauge_.load(), 3);
  RunWorker();

  ASSERT_TRUE(AdvanceUntil([&] { return sub_all->size() == 3; }));
  // Subscribers see the batch only after the upstream push was made.
  std::vector<fakeupstream::Call> calls = Pushes();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].ttl, ElementsAre("3")) << "highest hop count of the batch plus one";
  const ::remote::EventMsgs& req = calls[0].Request<::remote::EventMsgs>();
  ASSERT_EQ(req.msgs_size(), 3);
  const ::remote::EventMsg& first = req.msgs(0);
  EXPECT_EQ(first.id(), "agent-1");
  EXPECT_EQ(first.topic(), "a");
  EXPECT_EQ(first.time(), "20240102030405");
  EXPECT_EQ(first.data(), "{\"k\":1}");
  EXPECT_THAT(Topics(req), ElementsAre("a", "c", "a"));

  auto got = sub_a->TryTake();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id(), "agent-1");
  EXPECT_EQ(got->time(), "20240102030405");
  EXPECT_EQ(got->data(), "{\"k\":1}");
  EXPECT_THAT(Drain(*sub_a), ElementsAre("a"));
  EXPECT_THAT(Drain(*sub_all), ElementsAre("a", "c", "a"));
  EXPECT_TRUE(Drain(*sub_b).empty());
  EXPECT_EQ(msg_gauge_.load(), 0);

  // Own events alone go up with hop count 1.
  mgr_->PushMsgToServer({Msg("b")}, 0);
  ASSERT_TRUE(AdvanceUntil([&] { return sub_b->size() == 1; }));
  ASSERT_EQ(Pushes().size(), 2u);
  EXPECT_THAT(Pushes()[1].ttl, ElementsAre("1"));
}

TEST_F(EventManagerTest, BacklogWaitsForConnectionAndGoesUpInOneBatch) {
  conn().SetAvailable(false);
  Start();
  auto sub = mgr_->AddSubscribe("k", "*");
  for (int i = 0; i < 5; ++i) mgr_->PushMsgToServer({Msg("t" + std::to_string(i))}, 0);
  // The failure is logged after GetConn returns, so wait for the log lines themselves.
  ASSERT_TRUE(AdvanceUntil([&] { return Count(*sink_, "get upstream conn fail") >= 3; }))
      << "GetConn retried";
  EXPECT_EQ(sub->size(), 0u) << "nothing reaches subscribers without a connection";
  EXPECT_EQ(mgr_->QueryMsgs().size(), 5u);

  conn().SetAvailable(true);
  ASSERT_TRUE(AdvanceUntil([&] { return sub->size() == 5; }));
  ASSERT_EQ(Pushes().size(), 1u);
  EXPECT_THAT(Topics(Pushed(0)), ElementsAre("t0", "t1", "t2", "t3", "t4"));
}

TEST_F(EventManagerTest, FailedPushIsCountedDeliveredLocallyAndNotResent) {
  server().InjectError(fakeupstream::kEventPush, grpc::Status(grpc::StatusCode::INTERNAL, "boom"));
  Start();
  auto sub = mgr_->AddSubscribe("k", "x");
  mgr_->PushMsgToServer({Msg("x")}, 0);
  ASSERT_TRUE(AdvanceUntil([&] { return sub->size() == 1; }));
  EXPECT_EQ(conn().Current()->fail_count(), 1);
  EXPECT_EQ(Count(*sink_, "send event fail"), 1);

  mgr_->PushMsgToServer({Msg("y")}, 0);
  ASSERT_TRUE(AdvanceUntil([&] { return Pushes().size() == 2; }));
  EXPECT_THAT(Topics(Pushed(1)), ElementsAre("y"));
}

// A push that did not get through (a broken link, or a proxy above that cut it as it
// restarted) is sent again with the next batch, and the subscribers get it once, then.
TEST_F(EventManagerTest, PushCutOnTheWayIsSentAgainAndDeliveredOnce) {
  Start();
  auto sub = mgr_->AddSubscribe("k", "*");
  size_t pushes = 0;
  for (grpc::StatusCode code : {grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::CANCELLED}) {
    const std::string topic = "cut-" + std::to_string(static_cast<int>(code));
    SCOPED_TRACE(topic);
    server().InjectError(fakeupstream::kEventPush, grpc::Status(code, "cut"));
    mgr_->PushMsgToServer({Msg(topic)}, 0);
    ASSERT_TRUE(AdvanceUntil([&] { return Pushes().size() == pushes + 2; }));
    pushes += 2;
    EXPECT_THAT(Topics(Pushed(pushes - 1)), ElementsAre(topic));
    ASSERT_TRUE(Eventually([&] { return sub->size() == pushes / 2; }));
  }
  EXPECT_EQ(Count(*sink_, "send event fail"), 2);
}

TEST_F(EventManagerTest, DisabledConnectionIsReleasedAndReplacedAtOnce) {
  Start();
  ASSERT_TRUE(Eventually([&] { return conn().InUse() == 1; }));
  std::shared_ptr<upstream::ServerConn> first = conn().Current();

  conn().Disable();
  // Straight to a new connection, without an interval passing: no "get upstream conn fail"
  // wait of 2 x delay.
  ASSERT_TRUE(Eventually([&] { return conn().Uses() == 2 && conn().InUse() == 1; }));
  EXPECT_EQ(first->user_count(), 0);
  EXPECT_NE(conn().Current(), first);
  EXPECT_EQ(conn().Current()->user_count(), 1);
  EXPECT_EQ(Count(*sink_, "get upstream conn fail"), 0);

  auto sub = mgr_->AddSubscribe("k", "z");
  mgr_->PushMsgToServer({Msg("z")}, 0);
  ASSERT_TRUE(AdvanceUntil([&] { return sub->size() == 1; }));
  EXPECT_EQ(Pushes().size(), 1u);
  Stop();
  EXPECT_EQ(conn().InUse(), 0);
  EXPECT_TRUE(run_status_.ok());
  EXPECT_EQ(Count(*sink_, "sendEvent exit with parent cancel"), 1);
}

TEST_F(EventManagerTest, ShutdownSendsLastBatchUnderFreshContext) {
  Start();
  auto sub = mgr_->AddSubscribe("k", "last");
  mgr_->PushMsgToServer({Msg("last"), Msg("last")}, 0);
  ASSERT_TRUE(clock_.WaitForWaiters(1, absl::Seconds(10)));  // no interval passes
  Stop();
  ASSERT_EQ(Pushes().size(), 1u);
  EXPECT_EQ(Pushed(0).msgs_size(), 2);
  EXPECT_EQ(sub->size(), 2u) << "the last batch still reaches subscribers";
}

TEST_F(EventManagerTest, PushCutByShutdownIsSentAgainWithoutBlamingTheConnection) {
  server().Hold(fakeupstream::kEventPush, true);
  Start();
  auto sub = mgr_->AddSubscribe("k", "cut");
  mgr_->PushMsgToServer({Msg("cut")}, 0);
  ASSERT_TRUE(AdvanceUntil([&] { return server().HeldCalls(fakeupstream::kEventPush) == 1; }));
  // The stop cuts the held push; the last send carries the batch again and is answered.
  ctx_->Cancel();
  ASSERT_TRUE(Eventually([&] { return Pushes().size() == 2; }));
  server().Hold(fakeupstream::kEventPush, false);
  Stop();
  EXPECT_THAT(Topics(Pushed(0)), ElementsAre("cut"));
  EXPECT_THAT(Topics(Pushed(1)), ElementsAre("cut"));
  EXPECT_EQ(conn().Current()->fail_count(), 0);
  EXPECT_EQ(Count(*sink_, "send event fail"), 0);
  EXPECT_EQ(sub->size(), 1u) << "delivered once";
}

TEST_F(EventManagerTest, LastPushThatTimesOutIsLoggedAndDeliveredLocally) {
  server().Hold(fakeupstream::kEventPush, true);
  Settings s;
  s.last_send_timeout = absl::Milliseconds(300);
  Start(s);
  auto sub = mgr_->AddSubscribe("k", "last");
  mgr_->PushMsgToServer({Msg("last"), Msg("last")}, 0);
  ASSERT_TRUE(clock_.WaitForWaiters(1, absl::Seconds(10)));
  Stop();
  EXPECT_EQ(server().CallCount(fakeupstream::kEventPush), 1);
  EXPECT_EQ(Count(*sink_, "send event fail"), 1);
  EXPECT_EQ(sub->size(), 2u) << "the batch reaches the subscribers, as after any failed push";
  EXPECT_TRUE(mgr_->QueryMsgs().is_null()) << "not kept for a send that will not come";
}

TEST_F(EventManagerTest, FullSendBufferDropsOldestWithOneLinePerBurst) {
  Settings s;
  s.send_buffer_size = 3;
  conn().SetAvailable(false);
  Start(s);
  for (int i = 0; i < 6; ++i) mgr_->PushMsgToServer({Msg("old" + std::to_string(i))}, 0);
  nlohmann::json msgs = mgr_->QueryMsgs();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0]["topic"], "old3");
  EXPECT_EQ(msgs[2]["topic"], "old5");
  EXPECT_EQ(drop_gauge_.load(), 3);
  EXPECT_EQ(msg_gauge_.load(), 3);
  EXPECT_EQ(Count(*sink_, "event send buffer full, drop oldest events"), 1);

  conn().SetAvailable(true);
  ASSERT_TRUE(AdvanceUntil([&] { return Pushes().size() == 1; }));
  EXPECT_THAT(Topics(Pushed(0)), ElementsAre("old3", "old4", "old5"));

  // A batch larger than the bound keeps its newest events; a new burst logs again.
  conn().SetAvailable(false);
  conn().Disable();
  const int fails = Count(*sink_, "get upstream conn fail");
  ASSERT_TRUE(AdvanceUntil([&] { return Count(*sink_, "get upstream conn fail") > fails; }));
  mgr_->PushMsgToServer({Msg("n0"), Msg("n1"), Msg("n2"), Msg("n3")}, 0);
  mgr_->PushMsgToServer({Msg("n4")}, 0);
  msgs = mgr_->QueryMsgs();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0]["topic"], "n2");
  EXPECT_EQ(drop_gauge_.load(), 5);
  EXPECT_EQ(Count(*sink_, "event send buffer full, drop oldest events"), 2);
}

TEST_F(EventManagerTest, FullSubscriberQueueLosesTheRestOfTheBatchAfterOneWait) {
  Settings s;
  s.buffer_size = 2;
  s.buffer_timeout = absl::Milliseconds(20);
  Make(s);
  auto slow = mgr_->AddSubscribe("slow", "*");
  auto fast = mgr_->AddSubscribe("fast", "t");
  std::atomic<bool> done{false};
  std::atomic<int> fast_got{0};
  std::thread reader([&] {
    while (!done || fast->size() > 0) {
      if (fast->Take(zintrasync::Context::WithTimeout(zintrasync::Context::Background(),
                                                      absl::Milliseconds(10)))) {
        fast_got++;
      }
    }
  });
  std::vector<::local::SubMsg> batch(5);
  for (auto& m : batch) {
    m.set_id("agent-1");
    m.set_topic("t");
  }
  mgr_->PushMsg(batch);
  done = true;
  reader.join();
  EXPECT_EQ(fast_got, 5) << "other subscribers are delayed but lose nothing";
  EXPECT_EQ(slow->size(), 2u);
  EXPECT_EQ(Count(*sink_, "event msg push timeout"), 1) << "one wait, then the batch is skipped";
  EXPECT_EQ(Count(*sink_, "\"topic\":\"*\""), 1) << "logged under the wildcard topic";

  // The next batch tries the slow subscriber again.
  ASSERT_TRUE(slow->TryTake().has_value());
  for (auto& m : batch) m.set_topic("other");
  mgr_->PushMsg(batch);
  EXPECT_EQ(slow->size(), 2u);
  EXPECT_EQ(Count(*sink_, "event msg push timeout"), 2);
}

TEST_F(EventManagerTest, ManyStalledSubscribersNeitherStallTheRelayNorTheShutdown) {
  constexpr int kSubs = 500;
  Settings s;
  s.buffer_size = 1;
  s.buffer_timeout = absl::Milliseconds(1);
  Make(s);
  std::vector<std::shared_ptr<SubQueue>> subs;
  for (int i = 0; i < kSubs; ++i) {
    subs.push_back(Stalled(*mgr_, "127.0.0.1:" + std::to_string(10000 + i), i % 2 ? "t" : "*"));
  }
  std::vector<::local::SubMsg> batch(4);
  for (auto& m : batch) m.set_topic("t");
  mgr_->PushMsg(batch);
  EXPECT_EQ(Count(*sink_, "event msg push timeout"), kSubs) << "one wait per subscriber";

  // At shutdown the last batch waits for no subscriber, whatever buffer_timeout says.
  s.buffer_timeout = absl::Hours(1);
  Start(s);
  for (int i = 0; i < kSubs; ++i) Stalled(*mgr_, "127.0.0.1:" + std::to_string(10000 + i), "t");
  auto reading = mgr_->AddSubscribe("reader", "t");
  mgr_->PushMsgToServer({Msg("t"), Msg("t")}, 0);
  ASSERT_TRUE(clock_.WaitForWaiters(1, absl::Seconds(10)));
  Stop();
  EXPECT_EQ(Pushes().size(), 1u) << "the last batch still went up";
  EXPECT_EQ(reading->size(), 1u) << "a subscriber with room still gets what fits";
  EXPECT_EQ(Count(*sink_, "event msg push timeout"), kSubs + 1);
}

TEST_F(EventManagerTest, SubscriptionsAndQueries) {
  Start();
  auto q1 = mgr_->AddSubscribe("127.0.0.1:5", "a");
  auto q2 = mgr_->AddSubscribe("127.0.0.1:5", "a");
  EXPECT_EQ(q1, q2) << "same key and topic share one queue";
  auto q3 = mgr_->AddSubscribe("127.0.0.1:6", "a");
  auto q4 = mgr_->AddSubscribe("127.0.0.1:5", "*");
  EXPECT_EQ(sub_gauge_.load(), 3);
  EXPECT_EQ(mgr_->QuerySubs(),
            nlohmann::json::parse(R"({"*":["127.0.0.1:5"],"a":["127.0.0.1:5","127.0.0.1:6"]})"));
  mgr_->DelSubscribe("127.0.0.1:5", "a");
  mgr_->DelSubscribe("127.0.0.1:5", "a");  // the second stream on the shared queue
  mgr_->DelSubscribe("nobody", "none");
  mgr_->DelSubscribe("127.0.0.1:6", "a");
  EXPECT_EQ(sub_gauge_.load(), 1);
  EXPECT_EQ(mgr_->QuerySubs(), nlohmann::json::parse(R"({"*":["127.0.0.1:5"]})"));

  EXPECT_TRUE(mgr_->QueryMsgs().is_null());
  ::remote::EventMsg bare;
  bare.set_topic("t");
  mgr_->PushMsgToServer({Msg("x", "{}"), bare}, 0);
  EXPECT_EQ(mgr_->QueryMsgs(), nlohmann::json::parse(R"([
      {"id":"agent-1","topic":"x","time":"20240102030405","data":"e30="},
      {"topic":"t"}])"));
}

TEST(SubQueueTest, NotifyRunsAfterEachAcceptedEventUntilRemoved) {
  SubQueue q(1);
  std::atomic<int> woke{0};
  const uint64_t id = q.AddNotify([&] { woke++; });
  EXPECT_TRUE(q.Put(::local::SubMsg(), absl::ZeroDuration()));
  // The queue holds one event, so this one is refused after 5 ms, and a refused event must not run
  // the callback.
  EXPECT_FALSE(q.Put(::local::SubMsg(), absl::Milliseconds(5))) << "full";
  EXPECT_EQ(woke, 1);
  EXPECT_TRUE(q.Readable().IsReady());
  // Frees the only slot. Without this the last Put would be refused, and woke would stay at 1 even
  // if the callback were still registered.
  ASSERT_TRUE(q.TryTake().has_value());
  q.RemoveNotify(id);
  EXPECT_TRUE(q.Put(::local::SubMsg(), absl::ZeroDuration()));
  EXPECT_EQ(woke, 1);
}

TEST_F(EventManagerTest, ByteBoundDropsOldestLikeTheCountBound) {
  // Each event: id 7 + time 14 + topic 2 + data bytes.
  const std::string data(77, 'x');  // 100 bytes an event
  Settings s;
  s.send_buffer_bytes = 350;
  conn().SetAvailable(false);
  Start(s);
  for (int i = 0; i < 3; ++i) mgr_->PushMsgToServer({Msg("b" + std::to_string(i), data)}, 0);
  EXPECT_EQ(drop_gauge_.load(), 0) << "300 bytes fit";
  // One large event pushes out as many of the oldest as it needs, and only those.
  mgr_->PushMsgToServer({Msg("bL", std::string(177, 'y'))}, 0);  // 200 bytes
  nlohmann::json msgs = mgr_->QueryMsgs();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["topic"], "b2");
  EXPECT_EQ(msgs[1]["topic"], "bL");
  EXPECT_EQ(drop_gauge_.load(), 2);
  EXPECT_EQ(msg_gauge_.load(), 2);
  EXPECT_EQ(Count(*sink_, "event send buffer full, drop oldest events"), 1);

  // The bytes of events sent are no longer counted: after a send the bound has room again.
  conn().SetAvailable(true);
  ASSERT_TRUE(AdvanceUntil([&] { return Pushes().size() == 1; }));
  EXPECT_THAT(Topics(Pushed(0)), ElementsAre("b2", "bL"));
  conn().SetAvailable(false);
  conn().Disable();
  const int fails = Count(*sink_, "get upstream conn fail");
  ASSERT_TRUE(AdvanceUntil([&] { return Count(*sink_, "get upstream conn fail") > fails; }));
  for (int i = 0; i < 3; ++i) mgr_->PushMsgToServer({Msg("c" + std::to_string(i), data)}, 0);
  EXPECT_EQ(mgr_->QueryMsgs().size(), 3u);
  EXPECT_EQ(drop_gauge_.load(), 2);

  // An event larger than the whole bound is dropped by itself; the others stay.
  mgr_->PushMsgToServer({Msg("huge", std::string(400, 'z')), Msg("c3", std::string(50, 'w'))}, 0);
  msgs = mgr_->QueryMsgs();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0]["topic"], "c1");
  EXPECT_EQ(msgs[2]["topic"], "c3");
  EXPECT_EQ(drop_gauge_.load(), 4) << "the large one and c0 (for c3)";
  EXPECT_EQ(Count(*sink_, "event send buffer full, drop oldest events"), 2) << "a new burst";
}

}  // namespace
}  // namespace zintra::event
