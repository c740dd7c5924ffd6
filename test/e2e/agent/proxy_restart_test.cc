// A proxy agent hot-restarted while simulated children (the fleetsim library, in this process)
// keep sending it statuses, events and results: every one the proxy acknowledged reaches
// the central server, and every child is back on the successor and receives the next task.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "lib/daemonize/daemonize.h"
#include "nlohmann/json.hpp"
#include "test/certs/testcerts.h"
#include "test/e2e/process/process_util.h"
#include "test/fakeupstream/fake_upstream.h"
#include "test/util/temp_dir.h"
#include "test/util/upstream_env.h"
#include "tools/fleetsim/arrivals.h"
#include "tools/fleetsim/fleet.h"
#include "tools/fleetsim/options.h"

namespace zintra::e2e {
namespace {

namespace fu = fakeupstream;

constexpr int kChildren = 16;
constexpr int kRestarts = 3;

std::string ChildID(int i) { return absl::StrCat("fleetsim-", i); }

class ProxyRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::UpstreamEnv env = testutil::StartUpstream();
    ASSERT_NE(env.server, nullptr);
    server_ = std::move(env.server);
    server_->SetAssignIDs({"proxy-a"});
    // A configuration without items: its syncs succeed and never weigh on the connection.
    remote::ConfigVersion version;
    version.set_md5("d41d8cd98f00b204e9800998ecf8427e");
    version.set_time("20261219000000");
    server_->SetConfig(version, {});
    const testcerts::Certs& certs = testcerts::Get();
    std::filesystem::create_directories(root_ + "/conf");
    // Short intervals: the children report five times a second, the proxy uploads every
    // second, so a cut that loses anything shows within one restart. The two listeners are
    // handed over by their configured addresses, which must therefore differ.
    std::ofstream(root_ + "/conf/agent.yml") << absl::StrCat(
        "core: {restart_timeout: 20, shutdown_timeout: 3}\n", "upstream:\n  server: [\"",
        server_->address(), "\"]\n  last_server: []\n",
        "  local_dns: [\"LOCAL\"]\n  conn_retry_wait: 1\n", "  ca_path: \"", certs.ca_crt,
        "\"\n  cert_path: \"", certs.agent_crt, "\"\n", "  key_path: \"", certs.agent_key, "\"\n",
        "agent: {id_sync_interval: 1, upload_interval: 1, upload_delay: 1}\n",
        "task: {return_delay: 1}\n", "config: {sync_interval: 1}\n",
        "rpc:\n  local: {address: \"127.0.0.1:0\"}\n  controller: {address: \"\"}\n",
        "  remote: {address: \"127.0.0.2:0\", ca_path: \"", certs.ca_crt, "\", cert_path: \"",
        certs.proxy_crt, "\", key_path: \"", certs.proxy_key, "\"}\n");
  }

  void TearDown() override {
    if (runner_.joinable()) {
      fleet_->Stop();
      runner_.join();
    }
    for (pid_t p : cleanup_) {
      if (!Gone(p)) kill(p, SIGKILL);
      WaitExit(p, absl::Seconds(5));
    }
  }

  std::string Logs() { return ReadFile(root_ + "/out.log") + ReadFile(root_ + "/stderr.log"); }

  pid_t Start() {
    int out = open((root_ + "/out.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    auto pid = daemonize::StartCopy({ZINTRA_AGENT_BIN, "-r", root_}, CleanEnv(), out);
    close(out);
    EXPECT_TRUE(pid.ok()) << pid.status();
    if (!pid.ok()) return -1;
    cleanup_.push_back(*pid);
    return *pid;
  }

  // The proxy's two ports: the local one answers HTTP on 127.0.0.1, the other serves children
  // on 127.0.0.2.
  bool FindPorts(pid_t pid) {
    return Eventually([&] {
      std::vector<int> ports = ListeningPorts(pid);
      if (ports.size() < 2) return false;
      for (int p : ports) {
        std::optional<std::string> got = HttpGet(p, "/version");
        if (got.has_value() && absl::StartsWith(*got, "HTTP/1.1 200")) {
          local_port_ = p;
        } else {
          remote_port_ = p;
        }
      }
      return local_port_ != 0 && remote_port_ != 0;
    });
  }

  // Children with an open pull stream on the proxy serving now ("/task/agents").
  int PullingChildren() {
    std::optional<std::string> got = HttpGet(local_port_, "/query/task/agents");
    if (!got.has_value()) return -1;
    const size_t body = got->find("\r\n\r\n");
    if (body == std::string::npos) return -1;
    nlohmann::json j = nlohmann::json::parse(got->substr(body + 4), nullptr, false);
    return j.is_array() ? static_cast<int>(j.size()) : 0;
  }

  // Pushes `tid` to every child on the proxy's pull stream and waits until each child's
  // result has reached the central server.
  bool TaskReachesEveryChild(const std::string& tid) {
    remote::TaskRequest task;
    task.set_tid(tid);
    task.set_module("ping");
    for (int i = 0; i < kChildren; ++i) task.add_ids(ChildID(i));
    server_->PushTask(task, "proxy-a");
    return Eventually([&] {
      const fleetsim::Arrivals a = fleetsim::CountArrivals(*server_);
      auto it = a.results.find(tid);
      return it != a.results.end() && static_cast<int>(it->second.size()) == kChildren;
    });
  }

  // The successor's pid, once it has written the pid file.
  pid_t Successor(pid_t predecessor) {
    int64_t pid = 0;
    if (!Eventually([&] {
          return absl::SimpleAtoi(ReadFile(root_ + "/var/run/zintra-agent.pid"), &pid) &&
                 pid != predecessor && pid > 0;
        })) {
      return -1;
    }
    cleanup_.push_back(static_cast<pid_t>(pid));
    return static_cast<pid_t>(pid);
  }

  testutil::TempDir dir_;
  const std::string root_ = dir_.path();
  std::unique_ptr<fu::FakeUpstream> server_;
  std::vector<pid_t> cleanup_;
  int local_port_ = 0;
  int remote_port_ = 0;
  std::unique_ptr<fleetsim::Fleet> fleet_;
  std::thread runner_;
  fleetsim::Report report_;
};

TEST_F(ProxyRestartTest, NothingAcknowledgedIsLostAndEveryChildKeepsItsPlace) {
  pid_t proxy = Start();
  ASSERT_TRUE(FileContains(root_ + "/out.log", "init zintra-agent success, running now")) << Logs();
  ASSERT_TRUE(FindPorts(proxy)) << Logs();

  const testcerts::Certs& certs = testcerts::Get();
  fleetsim::Options o;
  o.target = absl::StrCat("127.0.0.2:", remote_port_);
  o.target_uri = *fleetsim::LoopbackTarget(o.target);
  o.server_name = testcerts::kServerName;
  o.children = kChildren;
  o.duration = absl::Minutes(2);  // ended by Stop()
  o.upload_interval = absl::Milliseconds(200);
  o.events = true;
  o.retry_wait = absl::Milliseconds(100);
  o.connect_rate = 0;
  o.settle = absl::ZeroDuration();
  fleetsim::CertSet client;
  client.ca = certs.ca_crt;
  client.cert = certs.agent_crt;
  client.key = certs.agent_key;
  auto fleet = fleetsim::Fleet::Create(o, client);
  ASSERT_TRUE(fleet.ok()) << fleet.status();
  fleet_ = std::move(*fleet);
  runner_ = std::thread([this] { report_ = fleet_->Run(); });

  // Every child pulls and has reported, so the proxy routes to each.
  ASSERT_TRUE(Eventually([&] {
    return static_cast<int>(fleetsim::CountArrivals(*server_).statuses.size()) >= kChildren &&
           PullingChildren() == kChildren;
  })) << Logs();
  ASSERT_TRUE(TaskReachesEveryChild("before")) << Logs();

  for (int round = 0; round < kRestarts; ++round) {
    SCOPED_TRACE(absl::StrCat("restart ", round));
    ASSERT_EQ(kill(proxy, SIGHUP), 0);
    // Only the first proxy is this process's child; a successor is its predecessor's.
    if (round == 0) {
      EXPECT_EQ(WaitExit(proxy), 0) << Logs();
    } else {
      EXPECT_TRUE(WaitGone(proxy)) << Logs();
    }
    proxy = Successor(proxy);
    ASSERT_GT(proxy, 0) << Logs();
    // Back on the successor: pulling again, and reachable by the next task.
    ASSERT_TRUE(Eventually([&] { return PullingChildren() == kChildren; })) << Logs();
    ASSERT_TRUE(TaskReachesEveryChild(absl::StrCat("after-", round))) << Logs();
  }

  fleet_->Stop();
  runner_.join();
  // The last statuses the successor took go up with its next upload.
  ASSERT_EQ(kill(proxy, SIGTERM), 0);
  EXPECT_TRUE(WaitGone(proxy)) << Logs();

  const fleetsim::Arrivals up = fleetsim::CountArrivals(*server_);
  ASSERT_EQ(static_cast<int>(report_.children_seen.size()), kChildren);
  for (const auto& [id, seen] : report_.children_seen) {
    SCOPED_TRACE(id);
    const auto st = up.statuses.find(id);
    EXPECT_GE(st == up.statuses.end() ? 0 : st->second, seen.statuses_acked)
        << "a status the proxy acknowledged never reached the central server";
    const auto ev = up.events_from.find(id);
    EXPECT_GE(ev == up.events_from.end() ? 0 : ev->second, seen.events_acked)
        << "an event the proxy acknowledged never reached the central server";
    for (const std::string& tid : seen.results) {
      const auto r = up.results.find(tid);
      EXPECT_TRUE(r != up.results.end() && r->second.contains(id))
          << "the acknowledged result of " << tid << " never reached the central server";
    }
  }
  EXPECT_GT(report_.statuses_acked, int64_t{kChildren} * 5) << "the children kept reporting";
  EXPECT_GT(report_.events_acked, int64_t{kChildren} * 5);
  if (HasFailure()) ADD_FAILURE() << Logs();
}

}  // namespace
}  // namespace zintra::e2e
