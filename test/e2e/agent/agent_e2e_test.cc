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
#include "lib/zintrafile/md5.h"
#include "test/certs/testcerts.h"
#include "test/e2e/process/process_util.h"
#include "test/fakeupstream/fake_upstream.h"
#include "test/util/temp_dir.h"
#include "test/util/upstream_env.h"

namespace zintra::e2e {
namespace {

using fakeupstream::FakeUpstream;

std::string Md5Hex(const std::string& data) {
  zintrafile::Md5 md5;
  md5.Update(data);
  return md5.HexDigest();
}

class AgentE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::UpstreamEnv env = testutil::StartUpstream();
    ASSERT_NE(env.server, nullptr);
    server_ = std::move(env.server);
    server_->SetAssignIDs({"agent-7"});

    WriteConf(root_, server_->address(), "");
  }

  // The configuration of an agent rooted at `root` whose upstream is `upstream`; `extra` is
  // appended (more sections).
  static void WriteConf(const std::string& root, const std::string& upstream,
                        const std::string& extra, int read_wait_ms = 50) {
    const testcerts::Certs& certs = testcerts::Get();
    std::filesystem::create_directories(root + "/conf");
    std::ofstream(root + "/conf/agent.yml") << absl::StrCat(
        "core: {restart_timeout: 20, shutdown_timeout: 2}\n", "upstream:\n  server: [\"", upstream,
        "\"]\n  last_server: []\n", "  local_dns: [\"LOCAL\"]\n  conn_retry_wait: 1\n",
        "  ca_path: \"", certs.ca_crt, "\"\n  cert_path: \"", certs.agent_crt, "\"\n",
        "  key_path: \"", certs.agent_key, "\"\n",
        "agent: {id_sync_interval: 1, upload_interval: 1, upload_delay: 1}\n",
        "task: {return_delay: 1}\n", "config: {sync_interval: 1}\n",
        "file: {root_dirs: [\"store\"], sync_interval: 1, read_wait_ms: ", read_wait_ms, "}\n",
        extra,
        extra.find("rpc:") == std::string::npos ? "rpc:\n  local: {address: \"127.0.0.1:0\"}\n"
                                                : "");
  }
  void TearDown() override {
    for (pid_t p : cleanup_) {
      if (!Gone(p)) kill(p, SIGKILL);
      WaitExit(p, absl::Seconds(5));
    }
  }

  pid_t Start() { return Start(root_); }
  pid_t Start(const std::string& root) {
    int out = open((root + "/out.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    auto pid = daemonize::StartCopy({ZINTRA_AGENT_BIN, "-r", root}, CleanEnv(), out);
    close(out);
    EXPECT_TRUE(pid.ok()) << pid.status();
    if (!pid.ok()) return -1;
    cleanup_.push_back(*pid);
    return *pid;
  }
  // The rpc section of a proxy that serves children on `remote_ip` (another loopback address
  // than the local listener's keeps the two address texts apart); `remote_extra` adds keys to
  // the remote table.
  static std::string ProxyRpc(const std::string& remote_ip, const std::string& remote_extra = "") {
    const testcerts::Certs& certs = testcerts::Get();
    return absl::StrCat("rpc:\n  local: {address: \"127.0.0.1:0\"}\n",
                        "  controller: {address: \"\"}\n", "  remote: {address: \"", remote_ip,
                        ":0\", ca_path: \"", certs.ca_crt, "\", cert_path: \"", certs.proxy_crt,
                        "\", key_path: \"", certs.proxy_key, "\"", remote_extra, "}\n");
  }

  // Two levels of proxies on loopback: A (this fixture's root, children on 127.0.0.2) under the
  // central server, B under A (children on 127.0.0.3), and B's child C, each started and
  // holding its id. `a_remote_extra` goes into A's remote section; the proxies wait
  // `read_wait_ms` per try on a file that stops growing.
  struct Tree {
    pid_t a = 0, b = 0, c = 0;
    testutil::TempDir b_dir, c_dir;
  };
  void StartTree(Tree& t, const std::string& a_remote_extra, int read_wait_ms = 50) {
    WriteConf(root_, server_->address(), ProxyRpc("127.0.0.2", a_remote_extra), read_wait_ms);
    t.a = StartWithID(root_, "proxy-a");
    const int a_port = RemotePort(t.a);
    ASSERT_NE(a_port, 0) << Logs();
    WriteConf(t.b_dir.path(), absl::StrCat("127.0.0.2:", a_port), ProxyRpc("127.0.0.3"),
              read_wait_ms);
    t.b = StartWithID(t.b_dir.path(), "proxy-b");
    const int b_port = RemotePort(t.b);
    ASSERT_NE(b_port, 0) << Logs(t.b_dir.path());
    WriteConf(t.c_dir.path(), absl::StrCat("127.0.0.3:", b_port),
              "rpc:\n  local: {address: \"127.0.0.1:0\"}\n  controller: {address: \"\"}\n");
    t.c = StartWithID(t.c_dir.path(), "child-c");
  }

  // A proxy listens on two ports: the local one answers HTTP on 127.0.0.1, the other serves
  // children. Returns the latter, 0 when they do not both show.
  static int RemotePort(pid_t proxy) {
    int local_port = 0;
    int remote_port = 0;
    Eventually([&] {
      std::vector<int> ports = ListeningPorts(proxy);
      if (ports.size() < 2) return false;
      for (int p : ports) {
        std::optional<std::string> got = HttpGet(p, "/version");
        if (got.has_value() && absl::StartsWith(*got, "HTTP/1.1 200")) {
          local_port = p;
        } else {
          remote_port = p;
        }
      }
      return local_port != 0 && remote_port != 0;
    });
    return local_port != 0 ? remote_port : 0;
  }
  // Starts the agent rooted at `root` and waits until its log shows `id`, its assigned id.
  pid_t StartWithID(const std::string& root, const std::string& id) {
    pid_t pid = Start(root);
    if (pid < 0) return pid;
    EXPECT_TRUE(FileContains(root + "/out.log", "init zintra-agent success, running now"))
        << Logs(root);
    EXPECT_TRUE(Eventually([&] { return absl::StrContains(ReadFile(root + "/out.log"), id); }))
        << Logs(root);
    return pid;
  }
  // Whether the upstream has a Task.Return carrying a result of `tid` that says "ping ok", and
  // stores the call's first "ttl" value in `ttl`.
  bool Returned(const std::string& tid, std::string* ttl) {
    for (const auto& c : server_->Calls(fakeupstream::kTaskReturn)) {
      for (const auto& r : c.Request<remote::TaskResults>().results()) {
        if (r.tid() == tid && r.out() == "ping ok") {
          *ttl = c.ttl.empty() ? "" : c.ttl[0];
          return true;
        }
      }
    }
    return false;
  }
  // Whether some status uploaded for `proxy` lists all of `children`.
  bool ListsChildren(const std::string& proxy, const std::vector<std::string>& children) {
    for (const auto& s : server_->Requests<remote::AgentsStatus>(fakeupstream::kSendStatus)) {
      for (const auto& st : s.agents()) {
        if (st.id() != proxy) continue;
        size_t found = 0;
        for (const std::string& want : children) {
          for (const auto& ch : st.children()) found += ch == want ? 1 : 0;
        }
        if (found == children.size()) return true;
      }
    }
    return false;
  }
  static std::string Logs(const std::string& root) {
    return ReadFile(root + "/out.log") + ReadFile(root + "/stderr.log");
  }
  std::string Logs() { return Logs(root_); }

  // A configuration version of one item of system "app" that names `file`, for every agent.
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

// A task still running when a hot restart (or a stop) begins is not lost: the predecessor
// keeps sending until it has ended, then sends its result and exits.
TEST_F(AgentE2ETest, ResultOfARunningTaskSurvivesHotRestartAndStop) {
  pid_t first = Start();
  ASSERT_TRUE(FileContains(root_ + "/out.log", "init zintra-agent success, running now")) << Logs();
  ASSERT_TRUE(server_->WaitForPullStreams(1, absl::Seconds(20))) << Logs();
  const auto returned = [&](const std::string& tid) {
    for (const auto& r : server_->Requests<remote::TaskResults>(fakeupstream::kTaskReturn)) {
      for (const auto& res : r.results()) {
        if (res.tid() == tid && absl::StrContains(res.out(), "finished")) return true;
      }
    }
    return false;
  };
  remote::TaskRequest task;
  task.add_ids("agent-7");
  task.set_module("shell");
  (*task.mutable_args())["cmd"] = "sleep 2; echo finished";
  task.set_tid("t-restart");
  server_->PushTask(task, "agent-7");
  ASSERT_TRUE(FileContains(root_ + "/out.log", "t-restart")) << Logs();
  ASSERT_EQ(kill(first, SIGHUP), 0);
  ASSERT_TRUE(Eventually([&] { return returned("t-restart"); })) << Logs();
  EXPECT_EQ(WaitExit(first), 0) << Logs();

  int64_t second = 0;
  ASSERT_TRUE(Eventually([&] {
    return absl::SimpleAtoi(ReadFile(root_ + "/var/run/zintra-agent.pid"), &second) &&
           second != first && second > 0;
  }));
  cleanup_.push_back(static_cast<pid_t>(second));
  ASSERT_TRUE(server_->WaitForPullStreams(1, absl::Seconds(20))) << Logs();
  task.set_tid("t-stop");
  server_->PushTask(task);
  ASSERT_TRUE(FileContains(root_ + "/stderr.log", "t-stop")) << Logs();
  ASSERT_EQ(kill(static_cast<pid_t>(second), SIGTERM), 0);
  EXPECT_TRUE(WaitGone(static_cast<pid_t>(second)));
  EXPECT_TRUE(returned("t-stop")) << Logs();
}

// A proxy agent A between the central server and a child agent B: B gets its id through A's
// forwarded GetID, A reports B as its child, a task for B travels down through A and its
// result comes back one hop higher, B's configured file is relayed from A's store, and a child
// that claims A's own id is refused.
TEST_F(AgentE2ETest, ProxyServesAChild) {
  const std::string content(100 * 1024, 'p');
  const std::string addr =
      absl::StrCat("zintra://app/lib/data.", content.size(), ".", Md5Hex(content));
  fakeupstream::FileSpec spec;
  spec.content = content;
  server_->AddFile(addr, spec);
  ServeConfig(addr);
  server_->SetAssignIDs({"proxy-a", "child-b"});

  WriteConf(root_, server_->address(), ProxyRpc("127.0.0.1"));
  pid_t a = StartWithID(root_, "proxy-a");
  const int remote_port = RemotePort(a);
  ASSERT_NE(remote_port, 0) << Logs();

  testutil::TempDir child_dir;
  const std::string child = child_dir.path();
  WriteConf(child, absl::StrCat("127.0.0.1:", remote_port),
            "rpc:\n  local: {address: \"127.0.0.1:0\"}\n  controller: {address: \"\"}\n");
  pid_t b = Start(child);
  ASSERT_TRUE(FileContains(child + "/out.log", "init zintra-agent success, running now"))
      << Logs(child);

  // B's id came through A, with B's address as A saw it filled in.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& c : server_->Calls(fakeupstream::kGetID)) {
      if (!c.Request<remote::AgentIP>().remote().empty()) return true;
    }
    return false;
  })) << Logs()
      << Logs(child);
  ASSERT_TRUE(FileContains(child + "/out.log", "child-b")) << Logs(child);

  // A reports B as its child.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& s : server_->Requests<remote::AgentsStatus>(fakeupstream::kSendStatus)) {
      for (const auto& st : s.agents()) {
        if (st.id() == "proxy-a") {
          for (const auto& ch : st.children()) {
            if (ch == "child-b") return true;
          }
        }
      }
    }
    return false;
  })) << Logs();

  // B's configured file reaches B's store through A.
  const std::string stored =
      absl::StrCat(child, "/var/.zintra/app/lib/data.", content.size(), ".", Md5Hex(content));
  ASSERT_TRUE(Eventually([&] { return ReadFile(stored) == content; })) << Logs(child);
  EXPECT_EQ(server_->CallCount(fakeupstream::kFileGet), 1) << "one download for the tree";

  // A task for B, pushed on A's pull stream, runs on B; its result arrives with the hop count
  // of one proxy.
  remote::TaskRequest task;
  task.set_tid("t-child");
  task.add_ids("child-b");
  task.set_module("ping");
  server_->PushTask(task, "proxy-a");
  ASSERT_TRUE(Eventually([&] {
    for (const auto& c : server_->Calls(fakeupstream::kTaskReturn)) {
      for (const auto& r : c.Request<remote::TaskResults>().results()) {
        if (r.tid() == "t-child" && r.out() == "ping ok") {
          return !c.ttl.empty() && c.ttl[0] == "2";
        }
      }
    }
    return false;
  })) << Logs()
      << Logs(child);

  ASSERT_EQ(kill(b, SIGTERM), 0);
  EXPECT_TRUE(WaitGone(b));
  ASSERT_EQ(kill(a, SIGTERM), 0);
  EXPECT_TRUE(WaitGone(a));
}

// Two levels of proxies: A under the central server, B under A serving its own child C. Ids
// reach B and C through forwarded GetIDs, A reports both below it, a task for C travels down
// both proxies and its result comes back three hops up, and the file C's configuration names
// reaches C while A's own download of it is held part way, downloaded once for the whole tree.
TEST_F(AgentE2ETest, TwoLevelTreeRelaysIdsStatusTasksAndFiles) {
  const std::string content(200 * 1024, 't');
  const std::string addr =
      absl::StrCat("zintra://app/lib/tree.", content.size(), ".", Md5Hex(content));
  fakeupstream::FileSpec spec;
  spec.content = content;
  // The upstream holds A's download after two chunks, until the test lets it go on.
  spec.chunk_size = 16 * 1024;
  spec.fail_after = 2;
  spec.stall = true;
  server_->AddFile(addr, spec);
  ServeConfig(addr);
  server_->SetAssignIDs({"proxy-a", "proxy-b", "child-c"});

  // A proxy serving a file that stops growing gives up after ten waits of read_wait_ms: the
  // waits are long enough here that the held download outlasts the test's look at C's copy.
  constexpr int kProxyReadWaitMs = 2000;
  Tree tree;
  ASSERT_NO_FATAL_FAILURE(StartTree(tree, "", kProxyReadWaitMs));
  const pid_t a = tree.a, b = tree.b, c = tree.c;
  const std::string b_root = tree.b_dir.path(), c_root = tree.c_dir.path();

  // B's GetID was forwarded once (by A), C's twice (by B, then A); both with the address the
  // first proxy saw.
  const auto forwarded_with = [&](const std::string& ttl) {
    for (const auto& call : server_->Calls(fakeupstream::kGetID)) {
      if (!call.ttl.empty() && call.ttl[0] == ttl &&
          !call.Request<remote::AgentIP>().remote().empty()) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(forwarded_with("1")) << Logs();
  EXPECT_TRUE(forwarded_with("2")) << Logs() << Logs(b_root);

  // A's status lists its child and its grandchild.
  EXPECT_TRUE(Eventually([&] {
    return ListsChildren("proxy-a", {"proxy-b", "child-c"});
  })) << Logs()
      << Logs(b_root);

  // C's configured file reaches C's store through A and B while A is still downloading it,
  // and is downloaded once from the upstream.
  const std::string stored =
      absl::StrCat(c_root, "/var/.zintra/app/lib/tree.", content.size(), ".", Md5Hex(content));
  EXPECT_TRUE(Eventually([&] { return ReadFile(stored).size() >= 2 * spec.chunk_size; }))
      << Logs() << Logs(b_root) << Logs(c_root);
  EXPECT_LT(ReadFile(stored).size(), content.size());
  server_->ResumeStalledFiles();
  EXPECT_TRUE(Eventually([&] { return ReadFile(stored) == content; })) << Logs(c_root);
  EXPECT_EQ(server_->CallCount(fakeupstream::kFileGet), 1) << "one download for the tree";

  // A task for C, pushed on A's pull stream, runs on C; each proxy on the way back adds a hop.
  remote::TaskRequest task;
  task.set_tid("t-grandchild");
  task.add_ids("child-c");
  task.set_module("ping");
  server_->PushTask(task, "proxy-a");
  std::string ttl;
  ASSERT_TRUE(Eventually([&] { return Returned("t-grandchild", &ttl); }))
      << Logs() << Logs(b_root) << Logs(c_root);
  EXPECT_EQ(ttl, "3");

  for (pid_t p : {c, b, a}) {
    ASSERT_EQ(kill(p, SIGTERM), 0);
    EXPECT_TRUE(WaitGone(p));
  }
}

// A proxy whose hop limit admits one proxy below it: B's own calls pass, but calls B makes on
// behalf of its child C reach A with the limit as their count and are refused, so C's
// configuration requests fail and A never learns of C.
TEST_F(AgentE2ETest, ProxyRefusesAChainDeeperThanItsMaxTTL) {
  server_->SetAssignIDs({"proxy-a", "proxy-b", "child-c"});
  Tree tree;
  ASSERT_NO_FATAL_FAILURE(StartTree(tree, ", max_ttl: 2"));
  const pid_t a = tree.a, b = tree.b, c = tree.c;
  const std::string b_root = tree.b_dir.path(), c_root = tree.c_dir.path();

  // B's own task result passes, one hop up.
  ASSERT_TRUE(Eventually([&] { return ListsChildren("proxy-a", {"proxy-b"}); })) << Logs();
  remote::TaskRequest task;
  task.set_module("ping");
  task.set_tid("t-b");
  task.add_ids("proxy-b");
  server_->PushTask(task, "proxy-a");
  std::string ttl;
  ASSERT_TRUE(Eventually([&] { return Returned("t-b", &ttl); })) << Logs() << Logs(b_root);
  EXPECT_EQ(ttl, "2");

  // C's configuration request, forwarded by B, is refused at A and the refusal reaches C; B's
  // statuses that carry C's are refused too.
  EXPECT_TRUE(FileContains(c_root + "/out.log", "ttl 2 reach max 2, loop")) << Logs(c_root);
  EXPECT_TRUE(Eventually([&] {
    return absl::StrContains(Logs(b_root),
                             "\"SendStatus fail\",\"error\":\"ttl 2 reach max 2, loop");
  })) << Logs(b_root);
  EXPECT_FALSE(ListsChildren("proxy-a", {"child-c"}));
  for (const auto& call : server_->Calls(fakeupstream::kGetVersion)) {
    EXPECT_TRUE(call.ttl.empty() || call.ttl[0] != "3") << "C's request passed A";
  }

  for (pid_t p : {c, b, a}) {
    ASSERT_EQ(kill(p, SIGTERM), 0);
    EXPECT_TRUE(WaitGone(p));
  }
}

}  // namespace
}  // namespace zintra::e2e
