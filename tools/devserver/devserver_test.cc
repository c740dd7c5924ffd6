// The development server over real sockets: an agent-side client speaking mutual TLS with the
// keys the server made, the control socket, and the command line's client commands.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "gmock/gmock.h"
#include "grpcpp/client_context.h"
#include "grpcpp/create_channel.h"
#include "gtest/gtest.h"
#include "lib/grpcutils/creds.h"
#include "pb/remote/agent.grpc.pb.h"
#include "pb/remote/config.grpc.pb.h"
#include "pb/remote/file.grpc.pb.h"
#include "pb/remote/task.grpc.pb.h"
#include "test/util/eventually.h"
#include "test/util/temp_dir.h"
#include "tools/devserver/catalog.h"
#include "tools/devserver/cli.h"
#include "tools/devserver/server.h"

namespace zintra::devserver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_.Join("items/web/site.json"), R"({"port":80})");
    WriteFile(dir_.Join("items/web/site.files"), "# what the site needs\n\nconf/site.conf\n");
    WriteFile(dir_.Join("items/web/conf/site.conf"), "hello");
    WriteFile(dir_.Join("items/cron/jobs.json"), R"({"jobs":[]})");
    StartServer();
  }

  void StartServer(const std::string& fixed_id = "") {
    Options o;
    o.listen = "127.0.0.1:0";
    o.state_dir = dir_.Join("state");
    o.items_dir = dir_.Join("items");
    o.agent_keys = dir_.Join("agent-copy");
    o.fixed_id = fixed_id;
    auto s = DevServer::Start(o, [this](const nlohmann::json& r) {
      absl::MutexLock l(&mu_);
      records_.push_back(r);
    });
    ASSERT_TRUE(s.ok()) << s.status();
    server_ = std::move(*s);
  }

  // A channel as an agent would open it, with the key files the server wrote for agents.
  std::shared_ptr<grpc::Channel> AgentChannel(const std::string& keys) {
    grpcutils::CredsConf c;
    c.ca_path = keys + "/ca.pem";
    c.cert_path = keys + "/agent.pem";
    c.key_path = keys + "/agent.key";
    c.name = kServerName;
    auto creds = grpcutils::GetGrpcCreds(c);
    EXPECT_TRUE(creds.ok()) << creds.status();
    return grpc::CreateCustomChannel(server_->address(), creds->channel,
                                     grpcutils::ClientChannelArgs(c));
  }

  // The records of `kind` seen so far.
  std::vector<nlohmann::json> Records(const std::string& kind) {
    absl::MutexLock l(&mu_);
    std::vector<nlohmann::json> out;
    for (const auto& r : records_) {
      if (r["kind"] == kind) out.push_back(r);
    }
    return out;
  }

  static std::unique_ptr<grpc::ClientContext> Ctx() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return ctx;
  }

  testutil::TempDir dir_;
  absl::Mutex mu_;
  std::vector<nlohmann::json> records_ ABSL_GUARDED_BY(mu_);
  // Last, so that it goes first: its report thread writes records_.
  std::unique_ptr<DevServer> server_;
};

TEST_F(DevServerTest, AssignsIdsAndServesItemsAndFiles) {
  auto ch = AgentChannel(dir_.Join("state/agent-keys"));
  auto agent = remote::Agent::NewStub(ch);
  for (const char* want : {"agent-1", "agent-2"}) {
    remote::AgentIP ip;
    ip.set_local("127.0.0.1");
    remote::AgentID id;
    ASSERT_TRUE(agent->GetID(Ctx().get(), ip, &id).ok());
    EXPECT_EQ(id.id(), want);
  }

  auto config = remote::Config::NewStub(ch);
  remote::AgentID me;
  me.set_id("agent-1");
  remote::ConfigVersion version;
  ASSERT_TRUE(config->GetVersion(Ctx().get(), me, &version).ok());
  EXPECT_EQ(version.time().size(), 14u);
  remote::ConfigIndex index;
  ASSERT_TRUE(config->GetIndex(Ctx().get(), version, &index).ok());
  ASSERT_EQ(index.md5s_size(), 2);
  remote::ConfigRequest want;
  *want.mutable_md5s() = index.md5s();
  remote::ConfigResponse items;
  ASSERT_TRUE(config->GetConfig(Ctx().get(), want, &items).ok());
  ASSERT_EQ(items.config_size(), 2);
  std::map<std::string, remote::ConfigItem> by_system;
  for (const auto& item : items.config()) by_system[item.system()] = item;
  EXPECT_EQ(by_system["cron"].name(), "jobs");
  EXPECT_EQ(by_system["cron"].files_size(), 0);
  const remote::ConfigItem& site = by_system["web"];
  EXPECT_EQ(site.name(), "site");
  EXPECT_EQ(site.config(), R"({"port":80})");
  const std::string address = "zintra://web/conf/site.conf.5." + Md5Hex("hello");
  EXPECT_THAT(site.files(), ElementsAre(address));

  auto file = remote::File::NewStub(ch);
  remote::FilePath path;
  path.set_path(address);
  auto ctx = Ctx();
  auto reader = file->Get(ctx.get(), path);
  std::string content;
  for (remote::FileContent chunk; reader->Read(&chunk);) content += chunk.chunk();
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(content, "hello");

  // The copy made for an agent's root directory works as well.
  auto copy = remote::Agent::NewStub(AgentChannel(dir_.Join("agent-copy")));
  remote::PingRep pong;
  EXPECT_TRUE(copy->Ping(Ctx().get(), me, &pong).ok());
  EXPECT_TRUE(testutil::Eventually([&] { return Records("id").size() == 2; }));
  EXPECT_TRUE(testutil::Eventually([&] { return Records("file").size() == 1; }));
}

TEST_F(DevServerTest, TaskThroughControlSocketReachesAgentAndResultComesBack) {
  auto ch = AgentChannel(dir_.Join("state/agent-keys"));
  auto tasks = remote::Task::NewStub(ch);
  remote::AgentID me;
  me.set_id("agent-7");
  auto pull_ctx = Ctx();
  auto pull = tasks->Pull(pull_ctx.get(), me);
  ASSERT_TRUE(testutil::Eventually([&] {
    nlohmann::json a = server_->Agents();
    return a.size() == 1 && a[0]["id"] == "agent-7";
  }));

  // The command line's client waits for the result of the task it sent.
  std::ostringstream out, err;
  int status = -1;
  std::thread cli([&] {
    status = Main(
        {"devserver", "task", "--state", dir_.Join("state"), "shell", "cmd=uname -a", "user=root"},
        out, err);
  });
  remote::TaskRequest task;
  ASSERT_TRUE(pull->Read(&task));
  EXPECT_THAT(task.ids(), ElementsAre("agent-7"));
  EXPECT_EQ(task.module(), "shell");
  EXPECT_EQ(task.args().at("cmd"), "uname -a");
  EXPECT_EQ(task.args().at("user"), "root");

  remote::TaskIDs feedback;
  auto* f = feedback.add_ids();
  f->set_tid(task.tid());
  f->set_id("agent-7");
  remote::TaskFeedbackRep frep;
  ASSERT_TRUE(tasks->Feedback(Ctx().get(), feedback, &frep).ok());
  remote::TaskResults results;
  auto* r = results.add_results();
  r->set_tid(task.tid());
  r->set_id("agent-7");
  r->set_rc(0);
  r->set_out("Linux box 6.1\n");
  remote::TaskReturnRep rrep;
  ASSERT_TRUE(tasks->Return(Ctx().get(), results, &rrep).ok());
  cli.join();
  EXPECT_EQ(status, 0) << err.str();
  EXPECT_THAT(out.str(), HasSubstr("sent " + task.tid() + " to agent-7: shell cmd=uname -a"));
  EXPECT_THAT(out.str(), HasSubstr(task.tid() + " from agent-7 rc=0"));
  EXPECT_THAT(out.str(), HasSubstr("Linux box 6.1"));

  ASSERT_TRUE(testutil::Eventually([&] { return Records("result").size() == 1; }));
  EXPECT_EQ(Records("result")[0]["out"], "Linux box 6.1\n");
  EXPECT_EQ(Records("feedback").size(), 1u);
  EXPECT_EQ(Records("task").size(), 1u);
  pull_ctx->TryCancel();

  // A failed module gives status 1, and --json prints the answers as they are.
  std::ostringstream jout, jerr;
  std::thread cli2([&] {
    status = Main(
        {"devserver", "task", "--json", "--state", dir_.Join("state"), "--id", "agent-7", "ping"},
        jout, jerr);
  });
  ASSERT_TRUE(testutil::Eventually([&] { return Records("task").size() == 2; }));
  r->set_tid(Records("task")[1]["tid"].get<std::string>());
  r->set_rc(3);
  ASSERT_TRUE(tasks->Return(Ctx().get(), results, &rrep).ok());
  cli2.join();
  EXPECT_EQ(status, 1);
  std::vector<nlohmann::json> lines;
  std::istringstream in(jout.str());
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 2u) << jout.str();
  EXPECT_EQ(lines[0]["task"]["module"], "ping");
  EXPECT_EQ(lines[1]["result"]["rc"], 3);
}

TEST_F(DevServerTest, ControlErrors) {
  const std::string state = dir_.Join("state");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"devserver", "task", "--state", state, "shell", "cmd=true"},
       1,
       "no agent has asked for tasks yet; give an id"},
      {{"devserver", "task", "--state", state, "shell", "novalue"}, 2, "is not key=value"},
      {{"devserver", "task", "--state", state}, 2, "task needs a module name"},
      {{"devserver", "frobnicate"}, 2, "unknown command"},
      {{"devserver", "agents", "--state", dir_.Join("nowhere")}, 1, "devserver not running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::ostringstream out, err;
    EXPECT_EQ(Main(c.args, out, err), c.status);
    EXPECT_THAT(err.str(), HasSubstr(c.err));
  }

  std::vector<nlohmann::json> answers;
  ASSERT_TRUE(Control(server_->control_path(),
                      {{"cmd", "task"}, {"module", "ping"}, {"id", "x"}, {"args", {{"n", 1}}}},
                      [&](const nlohmann::json& a) { answers.push_back(a); })
                  .ok());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["error"], "argument n is not a string");

  // A waited-for result that does not come in time.
  answers.clear();
  ASSERT_TRUE(
      Control(
          server_->control_path(),
          {{"cmd", "task"}, {"module", "ping"}, {"id", "nobody"}, {"wait", true}, {"timeout", 0.2}},
          [&](const nlohmann::json& a) { answers.push_back(a); })
          .ok());
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["ok"], true);
  EXPECT_EQ(answers[1]["error"],
            "no result for " + answers[0]["task"]["tid"].get<std::string>() + " in time");

  // Not JSON at all.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  strncpy(sa.sun_path, server_->control_path().c_str(), sizeof(sa.sun_path) - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(write(fd, "hello\n", 6), 6);
  char buf[256] = {};
  ASSERT_GT(read(fd, buf, sizeof(buf) - 1), 0);
  close(fd);
  EXPECT_THAT(buf, HasSubstr("request is not a JSON object"));

  struct stat st {};
  ASSERT_EQ(stat(server_->control_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DevServerTest, ReloadGivesNewerVersionAndRestartKeepsKeys) {
  auto ch = AgentChannel(dir_.Join("state/agent-keys"));
  auto config = remote::Config::NewStub(ch);
  remote::AgentID me;
  remote::ConfigVersion before, after;
  ASSERT_TRUE(config->GetVersion(Ctx().get(), me, &before).ok());
  WriteFile(dir_.Join("items/web/site.json"), R"({"port":8080})");
  std::ostringstream out, err;
  ASSERT_EQ(Main({"devserver", "reload", "--state", dir_.Join("state")}, out, err), 0) << err.str();
  EXPECT_THAT(out.str(), HasSubstr("2 items, 1 files"));
  ASSERT_TRUE(config->GetVersion(Ctx().get(), me, &after).ok());
  EXPECT_NE(after.md5(), before.md5());
  EXPECT_GT(after.time(), before.time());

  // A broken item is refused and the served catalog stays.
  WriteFile(dir_.Join("items/web/site.json"), "{broken");
  std::ostringstream out2, err2;
  EXPECT_EQ(Main({"devserver", "reload", "--state", dir_.Join("state")}, out2, err2), 1);
  EXPECT_THAT(err2.str(), HasSubstr("site.json is not valid json"));
  remote::ConfigVersion still;
  ASSERT_TRUE(config->GetVersion(Ctx().get(), me, &still).ok());
  EXPECT_EQ(still.md5(), after.md5());

  // A new server on the same state directory keeps its PKI, so agents keep their keys.
  WriteFile(dir_.Join("items/web/site.json"), "{}");
  server_.reset();
  StartServer("fixed-9");
  EXPECT_FALSE(server_->pki().created);
  auto agent = remote::Agent::NewStub(AgentChannel(dir_.Join("state/agent-keys")));
  remote::AgentIP ip;
  remote::AgentID id;
  ASSERT_TRUE(agent->GetID(Ctx().get(), ip, &id).ok());
  EXPECT_EQ(id.id(), "fixed-9");
}

TEST(CatalogTest, RefusesBadItemsAndFileLists) {
  const struct {
    const char* name;
    std::map<std::string, std::string> files;
    std::string error;
  } cases[] = {
      {"not json", {{"s/a.json", "nope"}}, "a.json is not valid json"},
      {"missing file", {{"s/a.json", "{}"}, {"s/a.files", "gone.txt\n"}}, "is not a regular file"},
      {"escapes", {{"s/a.json", "{}"}, {"s/a.files", "../x\n"}}, "must stay inside"},
      {"absolute", {{"s/a.json", "{}"}, {"s/a.files", "/etc/passwd\n"}}, "must stay inside"},
      {"directory",
       {{"s/a.json", "{}"}, {"s/a.files", "d\n"}, {"s/d/x", ""}},
       "is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    for (const auto& [rel, data] : c.files) WriteFile(dir.Join(rel), data);
    auto catalog = LoadCatalog(dir.path());
    ASSERT_FALSE(catalog.ok());
    EXPECT_THAT(catalog.status().message(), HasSubstr(c.error));
  }
  testutil::TempDir empty;
  auto none = LoadCatalog(empty.Join("absent"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->items.empty());
}

}  // namespace
}  // namespace zintra::devserver
