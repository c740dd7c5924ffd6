// The simulator against a real proxy server (fake managers, fake central server), mutual TLS
// on loopback.
#include "tools/fleetsim/sim.h"

#include <string>
#include <thread>

#include "agent/rpc/remote/test_env.h"
#include "gtest/gtest.h"
#include "lib/grpcutils/creds.h"
#include "test/certs/testcerts.h"
#include "test/util/eventually.h"

namespace zintra::fleetsim {
namespace {

SimOptions Options(const std::string& target) {
  const testcerts::Certs& certs = testcerts::Get();
  grpcutils::CredsConf cc;
  cc.ca_path = certs.ca_crt;
  cc.cert_path = certs.agent_crt;
  cc.key_path = certs.agent_key;
  cc.name = testcerts::kServerName;
  SimOptions o;
  o.target = target;
  absl::StatusOr<grpcutils::GrpcCreds> creds = grpcutils::GetGrpcCreds(cc);
  if (creds.ok()) o.creds = creds->channel;
  o.args = grpcutils::ClientChannelArgs(cc);
  return o;
}

TEST(FleetSimTest, ChildrenPullReturnAndReport) {
  remoterpc::testing::ProxyEnv env;
  ASSERT_TRUE(env.ok());
  SimOptions o = Options(env.address());
  o.agents = 20;
  o.duration = absl::Seconds(3);
  o.upload_interval = absl::Milliseconds(200);
  ASSERT_TRUE(o.creds);

  // Once every child's stream is open, one task for each.
  std::thread feeder([&] {
    if (!testutil::Eventually([&] { return env.tasks.Addresses().size() == 20; })) return;
    ::remote::TaskRequest t;
    t.set_tid("t-1");
    for (const std::string& a : env.tasks.Addresses()) env.tasks.Queue(a)->Push(t);
  });
  absl::StatusOr<SimReport> r = RunFleet(o, zintrasync::Context::Background());
  feeder.join();
  ASSERT_TRUE(r.ok()) << r.status();
  RecordProperty("report", r->ToJson().dump());
  EXPECT_EQ(r->ping_ok, 20);
  EXPECT_EQ(r->getid_ok, 20);
  EXPECT_EQ(r->pull_open, 20);
  EXPECT_EQ(r->pull_ended, 20);
  EXPECT_EQ(r->tasks, 20);
  EXPECT_EQ(r->return_ok, 20);
  EXPECT_GE(r->status_ok, 20);
  EXPECT_EQ(r->status_fail, 0);
  EXPECT_GT(r->unary_max_ms, 0);
  // What the proxy's managers saw.
  size_t results = 0;
  for (const auto& [batch, ttl] : env.tasks.Results()) {
    results += batch.size();
    EXPECT_EQ(ttl, 1);
  }
  EXPECT_EQ(results, 20u);
  EXPECT_TRUE(testutil::Eventually([&] { return env.tasks.Deleted().size() == 20; }));
}

TEST(FleetSimTest, RefusesUnboundedOrRemoteRuns) {
  const struct {
    std::string target;
    int agents;
    absl::Duration duration;
  } cases[] = {
      {"10.1.2.3:6027", 1, absl::Seconds(1)},
      {"example.com:6027", 1, absl::Seconds(1)},
      {"127.0.0.1", 1, absl::Seconds(1)},
      {"127.0.0.1:6027", 0, absl::Seconds(1)},
      {"127.0.0.1:6027", kMaxAgents + 1, absl::Seconds(1)},
      {"127.0.0.1:6027", 1, absl::Hours(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    SimOptions o = Options(c.target);
    o.agents = c.agents;
    o.duration = c.duration;
    EXPECT_EQ(Validate(o).code(), absl::StatusCode::kInvalidArgument);
  }
  EXPECT_TRUE(Validate(Options("[::1]:6027")).ok());
}

}  // namespace
}  // namespace zintra::fleetsim
