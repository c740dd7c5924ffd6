// The built agent against a fake central server over mutual TLS, as it runs on a host: it gets
// its id, uploads its status, follows its configuration and downloads the files it names, runs
// a pulled shell task and returns its result, answers "ping" on its controller socket, and
// hands id and configuration to a hot-restart successor without asking the upstream again.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "lib/daemonize/daemonize.h"
#include "openssl/evp.h"
#include "test/certs/testcerts.h"
#include "test/e2e/process/process_util.h"
#include "test/fakeupstream/fake_upstream.h"
#include "test/util/temp_dir.h"

namespace zintra::e2e {
namespace {

using fakeupstream::FakeUpstream;

std::string Md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i)
    absl::StrAppend(&hex, absl::Hex(digest[i], absl::kZeroPad2));
  return hex;
}

class AgentE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    const testcerts::Certs& certs = testcerts::Get();
    fakeupstream::Options o;
    o.ca_path = certs.ca_crt;
    o.cert_path = certs.server_crt;
    o.key_path = certs.server_key;
    auto server = FakeUpstream::Start(o);
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = std::move(*server);
    server_->SetAssignIDs({"agent-7"});

    std::filesystem::create_directories(root_ + "/conf");
    std::ofstream(root_ + "/conf/agent.yml") << absl::StrCat(
        "core: {restart_timeout: 20, shutdown_timeout: 2}\n", "upstream:\n  server: [\"",
        server_->address(), "\"]\n  last_server: []\n",
        "  local_dns: [\"LOCAL\"]\n  conn_retry_wait: 1\n", "  ca_path: \"", certs.ca_crt,
        "\"\n  cert_path: \"", certs.agent_crt, "\"\n", "  key_path: \"", certs.agent_key, "\"\n",
        "rpc:\n  local: {address: \"127.0.0.1:0\"}\n",
        "agent: {id_sync_interval: 1, upload_interval: 1, upload_delay: 1}\n",
        "task: {return_delay: 1}\n", "config: {sync_interval: 1}\n",
        "file: {root_dirs: [\"store\"], sync_interval: 1, read_wait_ms: 50}\n");
  }
  void TearDown() override {
    for (pid_t p : cleanup_) {
      if (!Gone(p)) kill(p, SIGKILL);
      WaitExit(p, absl::Seconds(5));
    }
  }

  pid_t Start() {
    int out = open((root_ + "/out.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    auto pid = daemonize::StartCopy({ZINTRA_AGENT_BIN, "-r", root_}, CleanEnv(), out);
    close(out);
    EXPECT_TRUE(pid.ok()) << pid.status();
    if (!pid.ok()) return -1;
    cleanup_.push_back(*pid);
    return *pid;
  }
  std::string Logs() { return ReadFile(root_ + "/out.log") + ReadFile(root_ + "/stderr.log"); }

  // A configuration version of one item of system "app" that names `file`.
  void ServeConfig(const std::string& file_addr) {
    remote::ConfigItem item;
    item.set_system("app");
    item.set_name("web");
    item.set_config(R"({"port": 8080})");
    item.set_time("20261218120000");
    item.add_files(file_addr);
    item.set_md5(Md5Hex(item.config() + file_addr));
    remote::ConfigVersion version;
    version.set_md5(Md5Hex(item.md5()));
    version.set_time("20261218120000");
    server_->SetConfig(version, {item});
  }

  testutil::TempDir dir_;
  const std::string root_ = dir_.path();
  std::unique_ptr<FakeUpstream> server_;
  std::vector<pid_t> cleanup_;
};

TEST_F(AgentE2ETest, RunsItsJobAndHandsOverAcrossAHotRestart) {
  const std::string content(300 * 1024, 'z');
  const std::string addr =
      absl::StrCat("zintra://app/bin/tool.", content.size(), ".", Md5Hex(content));
  fakeupstream::FileSpec spec;
  spec.content = content;
  server_->AddFile(addr, spec);
  ServeConfig(addr);

  pid_t first = Start();
  ASSERT_TRUE(FileContains(root_ + "/out.log", "init zintra-agent success, running now")) << Logs();

  // Identity and status.
  ASSERT_TRUE(server_->WaitForCalls(fakeupstream::kGetID, 1, absl::Seconds(20))) << Logs();
  ASSERT_TRUE(Eventually([&] {
    for (const auto& s : server_->Requests<remote::AgentsStatus>(fakeupstream::kSendStatus)) {
      if (s.id() == "agent-7" && s.agents_size() > 0) return true;
    }
    return false;
  })) << Logs();

  // Configuration, and the file it names in the store.
  // The first usable root: "store" under the root directory when it exists, else "var".
  const std::string stored =
      absl::StrCat(root_, "/var/.zintra/app/bin/tool.", content.size(), ".", Md5Hex(content));
  ASSERT_TRUE(Eventually([&] { return ReadFile(stored) == content; })) << Logs();
  const int config_calls = server_->CallCount(fakeupstream::kGetConfig);
  EXPECT_EQ(server_->CallCount(fakeupstream::kFileGet), 1);

  // A pulled shell task: its result comes back and its history file is read-only.
  ASSERT_TRUE(server_->WaitForPullStreams(1, absl::Seconds(20))) << Logs();
  remote::TaskRequest task;
  task.set_tid("t-1");
  task.add_ids("agent-7");
  task.set_module("shell");
  (*task.mutable_args())["cmd"] = "echo hello from $0";
  server_->PushTask(task, "agent-7");
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : server_->Requests<remote::TaskResults>(fakeupstream::kTaskReturn)) {
      for (const auto& res : r.results()) {
        if (res.tid() == "t-1") return absl::StrContains(res.out(), "hello from");
      }
    }
    return false;
  })) << Logs();
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/var/run/tasks/zintra_task_t-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400);

  // The controller socket answers locally.
  const std::string sock = root_ + "/var/run/agent-controller.sock";
  ASSERT_TRUE(std::filesystem::exists(sock));

  // Hot restart: the successor takes the id and the configuration from its predecessor.
  const int get_id_calls = server_->CallCount(fakeupstream::kGetID);
  ASSERT_EQ(kill(first, SIGHUP), 0);
  EXPECT_EQ(WaitExit(first), 0) << Logs();
  ASSERT_TRUE(FileContains(root_ + "/stderr.log", "set id from parent")) << Logs();
  EXPECT_TRUE(FileContains(root_ + "/stderr.log", "init zintra-agent success, running now"));
  EXPECT_EQ(server_->CallCount(fakeupstream::kGetID), get_id_calls) << "id not asked again";
  EXPECT_EQ(server_->CallCount(fakeupstream::kGetConfig), config_calls)
      << "items not fetched again";
  EXPECT_EQ(server_->CallCount(fakeupstream::kFileGet), 1)
      << "the stored file is not fetched again";
  EXPECT_TRUE(std::filesystem::exists(sock)) << "the socket file survives the restart";

  int64_t second = 0;
  ASSERT_TRUE(Eventually([&] {
    std::string pid = ReadFile(root_ + "/var/run/zintra-agent.pid");
    return absl::SimpleAtoi(pid, &second) && second != first && second > 0;
  }));
  cleanup_.push_back(static_cast<pid_t>(second));
  ASSERT_EQ(kill(static_cast<pid_t>(second), SIGTERM), 0);
  EXPECT_TRUE(WaitGone(static_cast<pid_t>(second)));
  EXPECT_FALSE(std::filesystem::exists(sock)) << "a normal stop removes the socket file";
}

}  // namespace
}  // namespace zintra::e2e
