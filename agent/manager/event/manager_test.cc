#include "agent/manager/event/manager.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "gmock/gmock.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server.h"
#include "grpcpp/server_builder.h"
#include "gtest/gtest.h"
#include "test/util/memory_log.h"
#include "lib/zintrasync/context.h"
#include "pb/remote/event.grpc.pb.h"

namespace zintra::event {
namespace {

using ::testing::ElementsAre;

bool WaitUntil(const std::function<bool()>& cond, absl::Duration limit = absl::Seconds(10)) {
  const absl::Time end = absl::Now() + limit;
  while (!cond()) {
    if (absl::Now() > end) return false;
    absl::SleepFor(absl::Milliseconds(2));
  }
  return true;
}

// How many log lines contain `msg`.
int Count(const testutil::MemorySink& sink, std::string_view msg) {
  int n = 0;
  for (const std::string& l : sink.Lines()) n += l.find(msg) != std::string::npos ? 1 : 0;
  return n;
}

// An upstream Event service on 127.0.0.1 that records every push with its "ttl" metadata.
class FakeEventServer final : public remote::Event::Service {
 public:
  struct Call {
    ::remote::EventMsgs req;
    std::string ttl;
  };

  FakeEventServer() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  ~FakeEventServer() override { server_->Shutdown(absl::ToChronoTime(absl::Now())); }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Decides the answer of each call (in arrival order); OK when unset.
  void SetHandler(std::function<grpc::Status(grpc::ServerContext*, int call)> h) {
    absl::MutexLock lock(&mu_);
    handler_ = std::move(h);
  }
  std::vector<Call> calls() const {
    absl::MutexLock lock(&mu_);
    return calls_;
  }
  size_t started() const { return started_.load(); }

  grpc::Status Push(grpc::ServerContext* ctx, const ::remote::EventMsgs* req,
                    remote::PushEventMsgRep*) override {
    const int n = static_cast<int>(started_.fetch_add(1));
    std::function<grpc::Status(grpc::ServerContext*, int)> h;
    {
      absl::MutexLock lock(&mu_);
      h = handler_;
    }
    grpc::Status st = h ? h(ctx, n) : grpc::Status::OK;
    auto it = ctx->client_metadata().find("ttl");
    absl::MutexLock lock(&mu_);
    if (!ctx->IsCancelled()) {
      calls_.push_back({*req, it == ctx->client_metadata().end()
                                  ? ""
                                  : std::string(it->second.data(), it->second.size())});
    }
    return st;
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::atomic<size_t> started_{0};
  mutable absl::Mutex mu_;
  std::function<grpc::Status(grpc::ServerContext*, int)> handler_ ABSL_GUARDED_BY(mu_);
  std::vector<Call> calls_ ABSL_GUARDED_BY(mu_);
};

// Hands out one connection at a time, or "no avaliable connection" while none is set.
class FakeProvider : public upstream::ConnProvider {
 public:
  static std::shared_ptr<upstream::ServerConn> Dial(const std::string& addr, int64_t max_fail) {
    return std::make_shared<upstream::ServerConn>(
        addr, grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()), max_fail);
  }
  void Set(std::shared_ptr<upstream::ServerConn> c) {
    absl::MutexLock lock(&mu_);
    conn_ = std::move(c);
  }
  int calls() const { return calls_.load(); }

  absl::StatusOr<upstream::ConnUse> GetConn() override {
    calls_.fetch_add(1);
    absl::MutexLock lock(&mu_);
    if (conn_ == nullptr) return absl::UnavailableError("no avaliable connection");
    if (conn_->Disabled()) return absl::UnavailableError("current connection is disabled");
    conn_->AddUser();
    return upstream::ConnUse{conn_, conn_->conn()};
  }

 private:
  absl::Mutex mu_;
  std::shared_ptr<upstream::ServerConn> conn_ ABSL_GUARDED_BY(mu_);
  std::atomic<int> calls_{0};
};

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

// Takes what a subscriber queue holds now.
std::vector<std::string> Drain(SubQueue& q) {
  std::vector<std::string> out;
  while (auto m = q.TryTake()) out.push_back(m->topic());
  return out;
}

// A manager with fast intervals, its send worker running on a thread of the fixture.
class EventManagerTest : public testing::Test {
 protected:
  static Settings Fast() {
    Settings s;
    s.upload_delay = absl::Milliseconds(30);
    return s;
  }

  // Builds the manager; RunWorker() starts its send worker.
  void Make(const Settings& s) {
    Gauges g;
    g.sub = [this](double v) { sub_gauge_ = v; };
    g.msg = [this](double v) { msg_gauge_ = v; };
    g.drop = [this](double v) { drop_gauge_ = v; };
    std::tie(sink_, log_) = testutil::NewMemoryLogger();
    mgr_ = std::make_unique<EventManager>(provider_, s, *log_, g);
  }
  void RunWorker() {
    ctx_ = zintrasync::Context::WithCancel(zintrasync::Context::Background());
    worker_ = std::thread([this] { run_status_ = mgr_->Run(ctx_); });
  }
  void Start(const Settings& s) {
    Make(s);
    RunWorker();
  }
  void Stop() {
    if (!worker_.joinable()) return;
    ctx_->Cancel();
    worker_.join();
  }
  void TearDown() override { Stop(); }

  FakeEventServer server_;
  FakeProvider provider_;
  std::shared_ptr<testutil::MemorySink> sink_;
  std::shared_ptr<logger::Logger> log_;
  std::unique_ptr<EventManager> mgr_;
  zintrasync::ContextPtr ctx_;
  std::thread worker_;
  absl::Status run_status_;
  std::atomic<double> sub_gauge_{0}, msg_gauge_{0}, drop_gauge_{0};
};

TEST_F(EventManagerTest, PushGoesUpInOneCallThenToTopicAndWildcardSubscribers) {
  provider_.Set(FakeProvider::Dial(server_.address(), 3));
  Make(Fast());
  auto sub_a = mgr_->AddSubscribe("127.0.0.1:1000", "a");
  auto sub_all = mgr_->AddSubscribe("127.0.0.1:1001", "*");
  auto sub_b = mgr_->AddSubscribe("127.0.0.1:1002", "b");
  EXPECT_EQ(sub_gauge_.load(), 3);

  mgr_->PushMsgToServer({Msg("a"), Msg("c")}, 0);
  mgr_->PushMsgToServer({Msg("a", "")}, 2);  // forwarded by a child with hop count 2
  EXPECT_EQ(msg_gauge_.load(), 3);
  RunWorker();

  ASSERT_TRUE(WaitUntil([&] { return sub_all->size() == 3; }));
  // Subscribers see the batch only after the upstream push was made.
  std::vector<FakeEventServer::Call> calls = server_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ttl, "3") << "highest hop count of the batch plus one";
  ASSERT_EQ(calls[0].req.msgs_size(), 3);
  const ::remote::EventMsg& first = calls[0].req.msgs(0);
  EXPECT_EQ(first.id(), "agent-1");
  EXPECT_EQ(first.topic(), "a");
  EXPECT_EQ(first.time(), "20240102030405");
  EXPECT_EQ(first.data(), "{\"k\":1}");
  EXPECT_THAT(Topics(calls[0].req), ElementsAre("a", "c", "a"));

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
  ASSERT_TRUE(WaitUntil([&] { return sub_b->size() == 1; }));
  ASSERT_EQ(server_.calls().size(), 2u);
  EXPECT_EQ(server_.calls()[1].ttl, "1");
}

TEST_F(EventManagerTest, BacklogWaitsForConnectionAndGoesUpInOneBatch) {
  Start(Fast());
  auto sub = mgr_->AddSubscribe("k", "*");
  for (int i = 0; i < 5; ++i) mgr_->PushMsgToServer({Msg("t" + std::to_string(i))}, 0);
  // The failure is logged after GetConn returns, so wait for the log lines themselves.
  ASSERT_TRUE(WaitUntil([&] { return Count(*sink_, "get upstream conn fail") >= 3; }))
      << "GetConn retried";
  EXPECT_EQ(sub->size(), 0u) << "nothing reaches subscribers without a connection";
  EXPECT_EQ(mgr_->QueryMsgs().size(), 5u);

  provider_.Set(FakeProvider::Dial(server_.address(), 3));
  ASSERT_TRUE(WaitUntil([&] { return sub->size() == 5; }));
  ASSERT_EQ(server_.calls().size(), 1u);
  EXPECT_THAT(Topics(server_.calls()[0].req), ElementsAre("t0", "t1", "t2", "t3", "t4"));
}

TEST_F(EventManagerTest, FailedPushIsCountedDeliveredLocallyAndNotResent) {
  server_.SetHandler(
      [](grpc::ServerContext*, int) { return grpc::Status(grpc::StatusCode::INTERNAL, "boom"); });
  auto conn = FakeProvider::Dial(server_.address(), 3);
  provider_.Set(conn);
  Start(Fast());
  auto sub = mgr_->AddSubscribe("k", "x");
  mgr_->PushMsgToServer({Msg("x")}, 0);
  ASSERT_TRUE(WaitUntil([&] { return sub->size() == 1; }));
  EXPECT_EQ(conn->fail_count(), 1);
  EXPECT_EQ(Count(*sink_, "send event fail"), 1);

  server_.SetHandler(nullptr);
  mgr_->PushMsgToServer({Msg("y")}, 0);
  ASSERT_TRUE(WaitUntil([&] { return server_.calls().size() == 2; }));
  EXPECT_THAT(Topics(server_.calls()[1].req), ElementsAre("y"));
}

TEST_F(EventManagerTest, DisabledConnectionIsReleasedAndReplacedAtOnce) {
  FakeEventServer second;
  auto first_conn = FakeProvider::Dial(server_.address(), 3);
  provider_.Set(first_conn);
  Settings s = Fast();
  s.upload_delay = absl::Milliseconds(100);
  Start(s);
  ASSERT_TRUE(WaitUntil([&] { return first_conn->user_count() == 1; }));

  auto second_conn = FakeProvider::Dial(second.address(), 3);
  provider_.Set(second_conn);
  first_conn->Disable();
  ASSERT_TRUE(WaitUntil([&] { return second_conn->user_count() == 1; }));
  EXPECT_EQ(first_conn->user_count(), 0);
  // Straight to the new connection: no "get upstream conn fail" wait of 2 x delay.
  EXPECT_EQ(provider_.calls(), 2);

  mgr_->PushMsgToServer({Msg("z")}, 0);
  ASSERT_TRUE(WaitUntil([&] { return second.calls().size() == 1; }));
  EXPECT_TRUE(server_.calls().empty());
  Stop();
  EXPECT_EQ(second_conn->user_count(), 0);
  EXPECT_TRUE(run_status_.ok());
  EXPECT_EQ(Count(*sink_, "sendEvent exit with parent cancel"), 1);
}

TEST_F(EventManagerTest, ShutdownSendsLastBatchUnderFreshContext) {
  provider_.Set(FakeProvider::Dial(server_.address(), 3));
  Settings s = Fast();
  s.upload_delay = absl::Hours(1);
  Start(s);
  auto sub = mgr_->AddSubscribe("k", "last");
  mgr_->PushMsgToServer({Msg("last"), Msg("last")}, 0);
  Stop();
  ASSERT_EQ(server_.calls().size(), 1u);
  EXPECT_EQ(server_.calls()[0].req.msgs_size(), 2);
  EXPECT_EQ(sub->size(), 2u) << "the last batch still reaches subscribers";
}

TEST_F(EventManagerTest, PushCutByShutdownIsSentAgainWithoutBlamingTheConnection) {
  // The first push hangs until the client gives up on it.
  server_.SetHandler([](grpc::ServerContext* ctx, int call) {
    if (call == 0) {
      while (!ctx->IsCancelled()) absl::SleepFor(absl::Milliseconds(2));
    }
    return grpc::Status::OK;
  });
  auto conn = FakeProvider::Dial(server_.address(), 3);
  provider_.Set(conn);
  Start(Fast());
  auto sub = mgr_->AddSubscribe("k", "cut");
  mgr_->PushMsgToServer({Msg("cut")}, 0);
  ASSERT_TRUE(WaitUntil([&] { return server_.started() == 1; }));
  Stop();
  ASSERT_EQ(server_.calls().size(), 1u);
  EXPECT_THAT(Topics(server_.calls()[0].req), ElementsAre("cut"));
  EXPECT_EQ(conn->fail_count(), 0);
  EXPECT_EQ(sub->size(), 1u) << "delivered once";
}

TEST_F(EventManagerTest, FullSendBufferDropsOldestWithOneLinePerBurst) {
  Settings s = Fast();
  s.send_buffer_size = 3;
  Start(s);
  for (int i = 0; i < 6; ++i) mgr_->PushMsgToServer({Msg("old" + std::to_string(i))}, 0);
  nlohmann::json msgs = mgr_->QueryMsgs();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0]["topic"], "old3");
  EXPECT_EQ(msgs[2]["topic"], "old5");
  EXPECT_EQ(drop_gauge_.load(), 3);
  EXPECT_EQ(msg_gauge_.load(), 3);
  EXPECT_EQ(Count(*sink_, "event send buffer full, drop oldest events"), 1);

  auto conn = FakeProvider::Dial(server_.address(), 3);
  provider_.Set(conn);
  ASSERT_TRUE(WaitUntil([&] { return server_.calls().size() == 1; }));
  EXPECT_THAT(Topics(server_.calls()[0].req), ElementsAre("old3", "old4", "old5"));

  // A batch larger than the bound keeps its newest events; a new burst logs again.
  provider_.Set(nullptr);
  conn->Disable();
  const int fails = Count(*sink_, "get upstream conn fail");
  ASSERT_TRUE(WaitUntil([&] { return Count(*sink_, "get upstream conn fail") > fails; }));
  mgr_->PushMsgToServer({Msg("n0"), Msg("n1"), Msg("n2"), Msg("n3")}, 0);
  mgr_->PushMsgToServer({Msg("n4")}, 0);
  msgs = mgr_->QueryMsgs();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0]["topic"], "n2");
  EXPECT_EQ(drop_gauge_.load(), 5);
  EXPECT_EQ(Count(*sink_, "event send buffer full, drop oldest events"), 2);
}

TEST_F(EventManagerTest, FullSubscriberQueueDropsAfterBoundedWait) {
  Settings s = Fast();
  s.buffer_size = 2;
  s.buffer_timeout = absl::Milliseconds(20);
  Start(s);
  auto slow = mgr_->AddSubscribe("slow", "*");
  auto fast = mgr_->AddSubscribe("fast", "t");
  std::atomic<bool> done{false};
  std::atomic<int> fast_got{0};
  std::thread reader([&] {
    while (!done || fast->size() > 0) {
      if (fast->TryTake()) fast_got++;
      absl::SleepFor(absl::Milliseconds(1));
    }
  });
  std::vector<::local::SubMsg> batch(5);
  for (auto& m : batch) {
    m.set_id("agent-1");
    m.set_topic("t");
  }
  const absl::Time start = absl::Now();
  mgr_->PushMsg(batch);
  const absl::Duration took = absl::Now() - start;
  done = true;
  reader.join();
  EXPECT_EQ(fast_got, 5) << "other subscribers are delayed but lose nothing";
  EXPECT_EQ(slow->size(), 2u);
  EXPECT_EQ(Count(*sink_, "event msg push timeout"), 3);
  EXPECT_EQ(Count(*sink_, "\"topic\":\"*\""), 3) << "logged under the wildcard topic";
  EXPECT_GE(took, absl::Milliseconds(60));
}

TEST_F(EventManagerTest, SubscriptionsAndQueries) {
  Start(Fast());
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
  EXPECT_FALSE(q.Put(::local::SubMsg(), absl::Milliseconds(5))) << "full";
  EXPECT_EQ(woke, 1);
  EXPECT_TRUE(q.Readable().IsReady());
  ASSERT_TRUE(q.TryTake().has_value());
  q.RemoveNotify(id);
  EXPECT_TRUE(q.Put(::local::SubMsg(), absl::ZeroDuration()));
  EXPECT_EQ(woke, 1);
}

}  // namespace
}  // namespace zintra::event
