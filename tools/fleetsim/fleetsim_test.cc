#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "test/certs/testcerts.h"
#include "test/fakeupstream/fake_upstream.h"
#include "tools/fleetsim/fleet.h"
#include "tools/fleetsim/options.h"
#include "tools/fleetsim/stats.h"
#include "tools/fleetsim/system.h"

namespace zintra::fleetsim {
namespace {

namespace fu = fakeupstream;
constexpr absl::Duration kWait = absl::Seconds(30);

TEST(LoopbackTargetTest, OnlyLoopbackIsDialled) {
  const struct {
    const char* target;
    const char* uri;  // nullptr: refused
  } cases[] = {
      {"127.0.0.1:7000", "ipv4:127.0.0.1:7000"},
      {"127.9.8.7:1", "ipv4:127.9.8.7:1"},
      {"localhost:65535", "ipv4:127.0.0.1:65535"},
      {"[::1]:7000", "ipv6:[::1]:7000"},
      {"10.0.0.1:7000", nullptr},
      {"128.0.0.1:7000", nullptr},
      {"0.0.0.0:7000", nullptr},
      {"[::]:7000", nullptr},
      {"[::ffff:10.0.0.1]:7000", nullptr},
      {"::1:7000", nullptr},
      {"example.com:7000", nullptr},
      {"localhost.example.com:7000", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:0", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"127.1:80", nullptr},
      {"[::1]7000", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto uri = LoopbackTarget(c.target);
    if (c.uri == nullptr) {
      EXPECT_FALSE(uri.ok()) << *uri;
    } else {
      ASSERT_TRUE(uri.ok()) << uri.status();
      EXPECT_EQ(*uri, c.uri);
    }
  }
}

TEST(ParseOptionsTest, ValuesAreChecked) {
  Options defaults;
  defaults.server_name = "zintra-center";
  defaults.certs_script = "/nonexistent/make-certs.sh";
  auto ok = ParseOptions({"--target", "localhost:9", "--children", "10000", "--duration", "0.5",
                          "--expect-tasks", "10000", "--proxy-pid", "42", "--json"},
                         defaults);
  ASSERT_TRUE(ok.ok()) << ok.status();
  EXPECT_EQ(ok->target_uri, "ipv4:127.0.0.1:9");
  EXPECT_EQ(ok->children, 10000);
  EXPECT_EQ(ok->duration, absl::Milliseconds(500));
  EXPECT_EQ(ok->expect_tasks, 10000);
  EXPECT_EQ(ok->proxy_pid, 42);
  EXPECT_TRUE(ok->json);

  const std::vector<std::vector<std::string>> bad = {
      {},                                                   // no target
      {"--target", "192.168.1.1:9"},                        // not loopback
      {"--target", "localhost:9", "--children", "0"},       // no child
      {"--target", "localhost:9", "--children", "100001"},  // beyond the bound
      {"--target", "localhost:9", "--duration", "0"},
      {"--target", "localhost:9", "--duration", "nan"},
      {"--target", "localhost:9", "--duration", "-1"},
      {"--target", "localhost:9", "--upload-interval", "x"},
      {"--target", "localhost:9", "--bogus"},
      {"--target", "localhost:9", "stray"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(absl::StrCat(args.size(), " args"));
    EXPECT_FALSE(ParseOptions(args, defaults).ok());
  }
}

TEST(ProcStatusTest, ParsesRssAndThreads) {
  auto s = ParseProcStatus("Name:\tx\nVmRSS:\t   12345 kB\nThreads:\t7\n");
  ASSERT_TRUE(s.ok()) << s.status();
  EXPECT_EQ(s->rss_kb, 12345);
  EXPECT_EQ(s->threads, 7);
  EXPECT_FALSE(ParseProcStatus("Threads:\t7\n").ok());
  EXPECT_FALSE(ParseProcStatus("VmRSS:\tlots kB\nThreads:\t7\n").ok());
  auto self = ReadProcStatus(0);
  ASSERT_TRUE(self.ok()) << self.status();
  EXPECT_GT(self->threads, 0);
}

TEST(SummarizeTest, NearestRank) {
  std::vector<float> us;
  for (int i = 100; i >= 1; --i) us.push_back(static_cast<float>(i * 1000));
  const Latency l = Summarize(&us);
  EXPECT_EQ(l.count, 100);
  EXPECT_DOUBLE_EQ(l.p50_ms, 50);
  EXPECT_DOUBLE_EQ(l.p99_ms, 99);
  EXPECT_DOUBLE_EQ(l.max_ms, 100);
  std::vector<float> none;
  EXPECT_EQ(Summarize(&none).count, 0);
}

TEST(CompareToBaselineTest, RatiosOfCommonEntries) {
  Report now;
  now.latency["/remote.Agent/Ping"] = {10, 2.0, 8.0, 9.0};
  now.latency["/remote.Task/Return"] = {10, 1.0, 1.0, 1.0};  // not in the baseline
  now.task_turnaround = {10, 3.0, 3.0, 3.0};
  const nlohmann::json base = {
      {"latency", {{"/remote.Agent/Ping", {{"p50_ms", 1.0}, {"p99_ms", 2.0}}}}},
      {"task_turnaround", {{"p50_ms", 0.0}, {"p99_ms", 1.5}}}};  // p50 0: no ratio
  auto r = CompareToBaseline(now, base);
  ASSERT_TRUE(r.ok()) << r.status();
  const nlohmann::json want = {{"/remote.Agent/Ping", {{"p50", 2.0}, {"p99", 4.0}}},
                               {"task_turnaround", {{"p99", 2.0}}}};
  EXPECT_EQ(*r, want) << r->dump();
  EXPECT_FALSE(CompareToBaseline(now, nlohmann::json::array()).ok());
  EXPECT_FALSE(CompareToBaseline(now, {{"latency", 3}}).ok());
}

// A fleet against the in-process fake central server with the test certificates.
class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const testcerts::Certs& certs = testcerts::Get();
    fu::Options o;
    o.ca_path = certs.ca_crt;
    o.cert_path = certs.server_crt;
    o.key_path = certs.server_key;
    auto fake = fu::FakeUpstream::Start(o);
    ASSERT_TRUE(fake.ok()) << fake.status();
    fake_ = std::move(*fake);
    certs_.ca = certs.ca_crt;
    certs_.cert = certs.agent_crt;
    certs_.key = certs.agent_key;
    options_.target = fake_->address();
    options_.target_uri = *LoopbackTarget(fake_->address());
    options_.server_name = testcerts::kServerName;
    options_.duration = kWait;
    options_.retry_wait = absl::Milliseconds(20);
    options_.connect_rate = 0;
    options_.settle = absl::ZeroDuration();
  }

  // Runs the fleet on a thread of its own; Join() returns its report.
  void Start() {
    auto fleet = Fleet::Create(options_, certs_);
    ASSERT_TRUE(fleet.ok()) << fleet.status();
    fleet_ = std::move(*fleet);
    runner_ = std::thread([this] { report_ = fleet_->Run(); });
  }
  const Report& Join() {
    runner_.join();
    return report_;
  }
  void TearDown() override {
    if (runner_.joinable()) {
      fleet_->Stop();
      runner_.join();
    }
  }

  static remote::TaskRequest Task(const std::string& tid, const std::string& id) {
    remote::TaskRequest t;
    t.set_tid(tid);
    t.add_ids(id);
    t.set_module("ping");
    return t;
  }

  std::unique_ptr<fu::FakeUpstream> fake_;
  CertSet certs_;
  Options options_;
  std::unique_ptr<Fleet> fleet_;
  std::thread runner_;
  Report report_;
};

// One task to every child: all connect over connections of their own, every task comes back,
// nothing fails, and the fleet costs no thread per child.
TEST_F(FleetTest, OneTaskToAllChildren) {
  constexpr int kChildren = 200;
  options_.children = kChildren;
  options_.expect_tasks = kChildren;
  auto before = ReadProcStatus(0);
  ASSERT_TRUE(before.ok()) << before.status();
  Start();
  ASSERT_TRUE(fake_->WaitForPullStreams(kChildren, kWait));
  ASSERT_TRUE(fake_->WaitForCalls(fu::kSendStatus, kChildren, kWait));
  auto connected = ReadProcStatus(0);
  ASSERT_TRUE(connected.ok()) << connected.status();
  for (int i = 0; i < kChildren; ++i) {
    const std::string id = absl::StrCat("fleetsim-", i);
    fake_->PushTask(Task(absl::StrCat("t", i), id), id);
  }
  const Report& r = Join();

  EXPECT_TRUE(r.expect_reached);
  EXPECT_EQ(r.connected, kChildren);
  EXPECT_EQ(r.ready, kChildren);
  EXPECT_EQ(r.pulls_started, kChildren);
  EXPECT_EQ(r.pulls_ended, 0);
  EXPECT_EQ(r.tasks_received, kChildren);
  EXPECT_EQ(r.results_returned, kChildren);
  EXPECT_TRUE(r.failures.empty()) << r.ToJson().dump();
  EXPECT_EQ(r.task_turnaround.count, kChildren);
  EXPECT_GE(r.first_arrival_to_last_return_ms, r.returns_spread_ms);
  for (const char* m : {fu::kPing, fu::kGetID, fu::kSendStatus, fu::kTaskReturn}) {
    ASSERT_EQ(r.latency.count(m), 1u) << m;
    EXPECT_EQ(r.latency.at(m).count, kChildren) << m;
  }
  // Thread growth well below one per child: gRPC's pools grow with load and with the number of
  // cores (about 30 threads on 16 cores here), never with the number of channels.
  EXPECT_LT(connected->threads - before->threads, kChildren / 2)
      << before->threads << " -> " << connected->threads;

  // Every child on its own connection, under its own id; hop counts as an agent sends them.
  std::set<std::string> peers;
  for (const fu::Call& c : fake_->Calls(fu::kPing)) {
    peers.insert(c.peer);
    EXPECT_TRUE(c.ttl.empty());
  }
  EXPECT_EQ(peers.size(), static_cast<size_t>(kChildren));
  std::set<std::string> pull_ids;
  for (const auto& p : fake_->Requests<remote::AgentID>(fu::kTaskPull)) pull_ids.insert(p.id());
  EXPECT_EQ(pull_ids.size(), static_cast<size_t>(kChildren));
  std::set<std::string> returned;
  for (const fu::Call& c : fake_->Calls(fu::kTaskReturn)) {
    EXPECT_EQ(c.ttl, std::vector<std::string>{"1"});
    for (const auto& res : c.Request<remote::TaskResults>().results()) {
      EXPECT_EQ(res.tid(), absl::StrCat("t", res.id().substr(sizeof("fleetsim-") - 1)));
      returned.insert(res.id());
    }
  }
  EXPECT_EQ(returned.size(), static_cast<size_t>(kChildren));
  for (const fu::Call& c : fake_->Calls(fu::kSendStatus)) {
    EXPECT_EQ(c.ttl, std::vector<std::string>{"1"});
    const auto& st = c.Request<remote::AgentsStatus>();
    ASSERT_EQ(st.agents_size(), 1);
    EXPECT_EQ(st.agents(0).id(), st.id());
    EXPECT_EQ(st.agents(0).state(), "RUNNING");
  }
}

// Refused pings, failed returns and ended streams are counted by code and tried again; every
// child also fetches a file, and the run ends once results and files are all in.
TEST_F(FleetTest, FailuresAreCountedAndRetried) {
  constexpr int kChildren = 10;
  const std::string file = "zintra://sys/f.txt.11.md5";
  fu::FileSpec spec;
  spec.content = "hello world";
  spec.chunk_size = 4;
  fake_->AddFile(file, spec);
  fake_->InjectError(fu::kPing, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), 2);
  fake_->InjectError(fu::kTaskReturn,
                     grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "slow down"), 3);
  options_.children = kChildren;
  options_.file = file;
  options_.expect_tasks = kChildren;
  options_.proxy_pid = static_cast<int>(getpid());
  Start();
  ASSERT_TRUE(fake_->WaitForPullStreams(kChildren, kWait));
  fake_->EndPullStreams(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  ASSERT_TRUE(fake_->WaitForCalls(fu::kTaskPull, 2 * kChildren, kWait));
  ASSERT_TRUE(fake_->WaitForPullStreams(kChildren, kWait));
  for (int i = 0; i < kChildren; ++i) {
    const std::string id = absl::StrCat("fleetsim-", i);
    fake_->PushTask(Task(absl::StrCat("t", i), id), id);
  }
  // The run ends by itself once every result is in and every file fetched.
  const Report& r = Join();

  EXPECT_TRUE(r.expect_reached);
  EXPECT_EQ(r.connected, kChildren);
  EXPECT_EQ(r.pulls_started, 2 * kChildren);
  EXPECT_EQ(r.pulls_ended, kChildren);
  EXPECT_EQ(r.results_returned, kChildren);
  EXPECT_EQ(r.file_bytes, kChildren * static_cast<int64_t>(spec.content.size()));
  EXPECT_EQ(r.file_get.count, kChildren);
  const std::map<std::string, std::map<std::string, int64_t>> want = {
      {fu::kPing, {{"UNAVAILABLE", 2}}},
      {fu::kTaskPull, {{"UNAVAILABLE", kChildren}}},
      {fu::kTaskReturn, {{"RESOURCE_EXHAUSTED", 3}}},
  };
  EXPECT_EQ(r.failures, want) << r.ToJson().dump();
  EXPECT_EQ(fake_->CallCount(fu::kTaskReturn), kChildren + 3);
  // The process sampled as the proxy is this one: both samples taken.
  ASSERT_TRUE(r.proxy.has_value());
  EXPECT_TRUE(r.proxy->connected.has_value());
  EXPECT_GT(r.proxy->before.threads, 0);
  const nlohmann::json j = r.ToJson();
  EXPECT_EQ(j["files"]["ok"], kChildren);
  EXPECT_EQ(j["proxy"]["pid"], getpid());
}

}  // namespace
}  // namespace zintra::fleetsim
