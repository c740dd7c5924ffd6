// The self-update against real files in a temporary directory: the "new executable" is a small
// shell script (or the real agent binary) placed by a fake copier; the restart is a function
// that plays the hot restart's part on a real process state manager.
#include "agent/manager/agent/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/utils/utils.h"
#include "lib/version/version.h"
#include "test/util/eventually.h"
#include "test/util/fake_clock.h"
#include "test/util/memory_log.h"
#include "test/util/temp_dir.h"

namespace zintra::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kWanted[] = "9.9.9";
constexpr char kAddr[] = "zintra://agent/bin/zintra-agent.100.0123456789abcdef0123456789abcdef";
constexpr absl::Duration kPoll = absl::Seconds(2);
constexpr absl::Duration kRestartTimeout = absl::Seconds(9);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text, fs::perms mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

std::string Script(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }

std::string VersionConfJson(const std::string& version, const std::string& path = kAddr) {
  return nlohmann::json{{"version", version}, {"path", path}, {"size", 100}, {"md5", "x"}}.dump();
}

// Copies the local file registered for an address, as the file manager would after its size and
// MD5 check; `fail` plays a file that failed that check.
class FakeCopier : public FileCopier {
 public:
  absl::Status Copy(const zintrasync::ContextPtr&, const CopyRequest& req) override {
    requests.push_back(req);
    if (!fail.ok()) return fail;
    auto it = sources.find(req.src);
    if (it == sources.end()) return absl::NotFoundError("no such file");
    const std::string tmp = req.dst + ".tmp";
    fs::copy_file(it->second, tmp, fs::copy_options::overwrite_existing);
    fs::permissions(tmp, static_cast<fs::perms>(std::stoi(req.mode, nullptr, 8)));
    fs::rename(tmp, req.dst);
    return absl::OkStatus();
  }

  std::map<std::string, std::string> sources;  // address -> local file
  absl::Status fail;
  std::vector<CopyRequest> requests;
};

class FakeConfig : public UpdateConfigSource {
 public:
  absl::StatusOr<std::map<std::string, std::map<std::string, std::string>>> GetFinalConfig()
      override {
    return config;
  }
  absl::StatusOr<std::map<std::string, std::map<std::string, std::string>>> config;
};

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    WriteFile(exe_, "old agent", fs::perms(0755));
    psm_.UpdateState(state::State::kRunning);
    settings_.update_interval = absl::Seconds(60);
    settings_.fail_record_path = dir_.Join("var/run/restart_fail_time");
    settings_.restart_poll = kPoll;
    settings_.restart_timeout = kRestartTimeout;
    settings_.own_version = "1.0.3";
  }

  std::unique_ptr<Updater> NewUpdater(RestartFunc restart = nullptr) {
    if (!restart) restart = [this] { return Restart(); };
    return std::make_unique<Updater>(config_, copier_, psm_, exe_, std::move(restart), settings_,
                                     clock_, *log_);
  }

  // The new executable at kAddr.
  void SetNew(const std::string& content) {
    WriteFile(dir_.Join("store/new"), content, fs::perms(0644));
    copier_.sources[kAddr] = dir_.Join("store/new");
  }

  // Plays the hot restart: the fork sets RESTARTING; `on_restart` does the rest.
  absl::Status Restart() {
    ++restarts_;
    psm_.UpdateState(state::State::kRestarting);
    if (on_restart_) on_restart_();
    return absl::OkStatus();
  }

  // Runs one attempt on its own thread, advancing the fake clock one poll `polls` times.
  absl::Status UpdateWithPolls(Updater& u, int polls, const std::string& version = kWanted) {
    absl::Status result;
    std::atomic<bool> done{false};
    std::thread t([&] {
      result = u.UpdateAgent(ctx_, version::VersionConf{version, kAddr, 100, "x"});
      done = true;
    });
    for (int i = 0; i < polls; ++i) {
      EXPECT_TRUE(clock_.WaitForWaiters(1, absl::Seconds(10))) << "poll " << i;
      EXPECT_FALSE(done) << "finished before poll " << i;
      clock_.Advance(kPoll);
    }
    t.join();
    return result;
  }

  std::vector<std::string> Backups() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.Join("bin"))) {
      const std::string name = e.path().filename().string();
      if (name != "zintra-agent" && name.rfind("zintra-agent.new.", 0) != 0) out.push_back(name);
    }
    return out;
  }

  std::string FailRecord(const std::string& version = kWanted) const {
    return settings_.fail_record_path + "_" + version;
  }

  testutil::TempDir dir_;
  const std::string exe_ = dir_.Join("bin/zintra-agent");
  const std::string new_file_ = exe_ + ".new." + kWanted;
  FakeCopier copier_;
  FakeConfig config_;
  state::ProcessStateManager psm_{{"zintra-agent"}, [](const std::string&) {}};
  testutil::FakeClock clock_;
  UpdateSettings settings_;
  std::shared_ptr<testutil::MemorySink> sink_ = testutil::NewMemoryLogger().first;
  std::shared_ptr<logger::Logger> log_ = std::make_shared<logger::Logger>(sink_, false);
  zintrasync::ContextPtr ctx_ = zintrasync::Context::WithCancel(zintrasync::Context::Background());
  int restarts_ = 0;
  std::function<void()> on_restart_;
};

// Whatever the record holds, a check that does not lead to an attempt copies nothing.
TEST_F(UpdaterTest, CheckValidatesTheRecordBeforeAnyCopy) {
  using Config = std::map<std::string, std::map<std::string, std::string>>;
  const struct {
    const char* name;
    absl::StatusOr<Config> config;
    std::string error;  // empty: OK
  } cases[] = {
      {"config error", absl::UnavailableError("no config yet"), "no config yet"},
      {"no agent system", Config{{"cron", {{"version", VersionConfJson(kWanted)}}}}, ""},
      {"no version item", Config{{"agent", {{"other", "{}"}}}}, ""},
      {"same version", Config{{"agent", {{"version", VersionConfJson("1.0.3", "bad")}}}}, ""},
      {"bad json", Config{{"agent", {{"version", "{\"version\": "}}}}, "not a JSON object"},
      {"not an object", Config{{"agent", {{"version", "[1]"}}}}, "not a JSON object"},
      {"version not text", Config{{"agent", {{"version", R"({"version": 9, "path": "x"})"}}}},
       "version is not a text"},
      {"version missing", Config{{"agent", {{"version", R"({"path": "zintra://a/b.1.c"})"}}}},
       "version missing"},
      {"version with slash", Config{{"agent", {{"version", VersionConfJson("1/../../x")}}}},
       "invalid version"},
      {"version dot dot", Config{{"agent", {{"version", VersionConfJson("..")}}}},
       "invalid version"},
      {"version with space", Config{{"agent", {{"version", VersionConfJson("1 0")}}}},
       "invalid version"},
      {"path missing", Config{{"agent", {{"version", R"({"version": "9.9.9"})"}}}},
       "not a zintra:// file address"},
      {"path not an address",
       Config{{"agent", {{"version", VersionConfJson(kWanted, "/tmp/zintra-agent")}}}},
       "not a zintra:// file address"},
  };
  auto u = NewUpdater();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_.config = c.config;
    absl::Status st = u->CheckAgentUpdate(ctx_);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st;
    } else {
      EXPECT_THAT(st.message(), HasSubstr(c.error));
    }
  }
  EXPECT_THAT(copier_.requests, IsEmpty());
  EXPECT_EQ(restarts_, 0);
}

// A new executable that does not prove to be the wanted version is refused before anything is
// swapped: the running executable, its directory and the fail record stay as they were.
TEST_F(UpdaterTest, RefusesANewExecutableWithoutTheRightVersionLine) {
  settings_.version_check_timeout = absl::Seconds(1);
  const std::string pid_file = dir_.Join("hang.pid");
  const struct {
    const char* name;
    std::string content;
    std::string error;
  } cases[] = {
      {"other version", Script("echo 'zintra-agent 9.9.8, Compiler: x'"),
       "version config incorrect: 9.9.9(need) - zintra-agent 9.9.8, Compiler: x(real)"},
      {"longer version", Script("echo 'zintra-agent 9.9.90, Compiler: x'"),
       "version config incorrect"},
      {"line on stderr only", Script("echo 'zintra-agent 9.9.9, Compiler: x' >&2"),
       "version config incorrect"},
      {"exits with error", Script("echo 'zintra-agent 9.9.9, Compiler: x'; exit 3"),
       "-v fail: exit status 3"},
      {"not a program", "zintra-agent 9.9.9, not executable text\n", "-v fail: "},
      // The grandchild shares the process group and is killed with it.
      {"hangs", Script("sleep 60 & echo $! > " + pid_file + "; wait"),
       "-v fail: no exit within 1s, killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetNew(c.content);
    auto u = NewUpdater();
    const absl::Time start = absl::Now();
    absl::Status st = u->UpdateAgent(ctx_, version::VersionConf{kWanted, kAddr, 100, "x"});
    EXPECT_THAT(st.message(), HasSubstr(c.error));
    EXPECT_LT(absl::Now() - start, absl::Seconds(5));
    EXPECT_EQ(ReadFile(exe_), "old agent");
    EXPECT_THAT(Backups(), IsEmpty());
    EXPECT_EQ(restarts_, 0);
    EXPECT_FALSE(fs::exists(FailRecord()));
    // The refused file is left for the next copy to overwrite.
    EXPECT_EQ(ReadFile(new_file_), c.content);
    EXPECT_EQ(fs::status(new_file_).permissions() & fs::perms::all, fs::perms(0755));
  }
  const pid_t grandchild = std::stoi(ReadFile(pid_file));
  EXPECT_TRUE(testutil::Eventually([&] {
    // Gone, or a zombie waiting for a reaper.
    if (kill(grandchild, 0) != 0) return true;
    const std::string stat = ReadFile("/proc/" + std::to_string(grandchild) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.substr(paren + 2, 1) == "Z";
  }));
}

// A failed copy (a file that did not pass its size or MD5 check) runs nothing, not even a file
// left at the new path by an earlier attempt.
TEST_F(UpdaterTest, FailedCopyRunsNothing) {
  const std::string marker = dir_.Join("ran");
  WriteFile(new_file_, Script("touch " + marker + "; echo 'zintra-agent 9.9.9, x'"),
            fs::perms(0755));
  copier_.fail = absl::DataLossError("file md5 incorrect: a(need) - b(real)");
  auto u = NewUpdater();
  absl::Status st = u->UpdateAgent(ctx_, version::VersionConf{kWanted, kAddr, 100, "x"});
  EXPECT_EQ(st, copier_.fail);
  ASSERT_EQ(copier_.requests.size(), 1u);
  EXPECT_EQ(copier_.requests[0].src, kAddr);
  EXPECT_EQ(copier_.requests[0].dst, new_file_);
  EXPECT_EQ(copier_.requests[0].mode, "755");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(ReadFile(exe_), "old agent");
  EXPECT_EQ(restarts_, 0);
}

TEST_F(UpdaterTest, SuccessfulUpdateKeepsTheBackupAndStopsFurtherAttempts) {
  const std::string content = Script("echo 'zintra-agent 9.9.9, Compiler: test'");
  SetNew(content);
  WriteFile(FailRecord(), "1", fs::perms(0644));
  // The successor has started and stops this process.
  on_restart_ = [this] { ctx_->Cancel(); };
  const std::string backup = exe_ + "." + utils::TimeStr(clock_.Now());
  auto u = NewUpdater();

  EXPECT_TRUE(u->UpdateAgent(ctx_, version::VersionConf{kWanted, kAddr, 100, "x"}).ok());
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(ReadFile(exe_), content);
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(ReadFile(backup), "old agent");
  EXPECT_FALSE(fs::exists(new_file_));
  EXPECT_FALSE(fs::exists(FailRecord()));
  EXPECT_TRUE(u->InUpdate());
  EXPECT_TRUE(sink_->Contains("remove update fail record file"));

  // Another announced version is not tried by this process.
  EXPECT_TRUE(u->UpdateAgent(ctx_, version::VersionConf{"9.9.10", kAddr, 100, "x"}).ok());
  EXPECT_EQ(copier_.requests.size(), 1u);
  EXPECT_EQ(restarts_, 1);
}

// A restart that does not complete puts the old executable back and counts against the version;
// after fail_max such failures the version is given up.
TEST_F(UpdaterTest, FailedRestartRollsBackAndCounts) {
  const struct {
    const char* name;
    bool successor_exits;  // else it hangs
    int polls;             // fake-clock polls until the attempt ends
    std::string error;
  } cases[] = {
      // The successor fails: the hot restart puts the state back to RUNNING.
      {"successor exits", true, 1, "current agent is runing, restart fail"},
      // Polls at 2, 4, 6, 8 s, then the 9 s limit: the limit is for the whole wait.
      {"successor hangs", false, 5, "hot restart timeout"},
  };
  settings_.fail_max = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(FailRecord());
    restarts_ = 0;
    SetNew(Script("echo 'zintra-agent 9.9.9, Compiler: test'"));
    on_restart_ = [&] {
      if (c.successor_exits) psm_.UpdateState(state::State::kRunning);
    };
    auto u = NewUpdater();
    for (int attempt = 1; attempt <= 2; ++attempt) {
      SCOPED_TRACE(attempt);
      EXPECT_EQ(UpdateWithPolls(*u, c.polls).message(), c.error);
      EXPECT_EQ(ReadFile(exe_), "old agent");
      EXPECT_THAT(Backups(), IsEmpty());
      EXPECT_EQ(ReadFile(FailRecord()), std::to_string(attempt));
      EXPECT_EQ(fs::status(FailRecord()).permissions() & fs::perms::all, fs::perms(0644));
      EXPECT_EQ(u->ReadUpdateFailTime(kWanted), attempt);
      psm_.UpdateState(state::State::kRunning);
    }
    const size_t copies = copier_.requests.size();
    EXPECT_EQ(u->UpdateAgent(ctx_, version::VersionConf{kWanted, kAddr, 100, "x"}).message(),
              "update fail 2 times, stop retry");
    EXPECT_EQ(copier_.requests.size(), copies);
    EXPECT_EQ(restarts_, 2);
    EXPECT_FALSE(u->InUpdate());
  }
}

// A restart that cannot be asked for puts the old executable back and does not count.
TEST_F(UpdaterTest, RestartErrorRollsBackWithoutCounting) {
  SetNew(Script("echo 'zintra-agent 9.9.9, Compiler: test'"));
  auto u = NewUpdater([] { return absl::FailedPreconditionError("current pid <= 1"); });
  EXPECT_EQ(u->UpdateAgent(ctx_, version::VersionConf{kWanted, kAddr, 100, "x"}).message(),
            "current pid <= 1");
  EXPECT_EQ(ReadFile(exe_), "old agent");
  EXPECT_THAT(Backups(), IsEmpty());
  EXPECT_FALSE(fs::exists(FailRecord()));
}

TEST_F(UpdaterTest, FailRecordContents) {
  const struct {
    const char* content;  // null: no file
    int64_t want;
  } cases[] = {{nullptr, 0}, {"", 0}, {"abc", 0}, {"-4", 0}, {"1", 1}, {"7", 7}};
  auto u = NewUpdater();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "none");
    fs::remove(FailRecord());
    if (c.content) WriteFile(FailRecord(), c.content, fs::perms(0644));
    EXPECT_EQ(u->ReadUpdateFailTime(kWanted), c.want);
    u->WriteUpdateFailTime(kWanted);
    EXPECT_EQ(ReadFile(FailRecord()), std::to_string(c.want + 1));
  }
  // Only a regular file is removed.
  fs::remove(FailRecord());
  fs::create_directory(FailRecord());
  u->RemoveUpdateFailTimeFile(kWanted);
  EXPECT_TRUE(fs::is_directory(FailRecord()));
}

TEST_F(UpdaterTest, UnusableExecutablePathOrFailRecordPathStopsTheAttempt) {
  SetNew(Script("echo 'zintra-agent 9.9.9, Compiler: test'"));
  Updater no_exe(
      config_, copier_, psm_, absl::InternalError("get agent bin path fail: x"),
      [this] { return Restart(); }, settings_, clock_, *log_);
  EXPECT_EQ(no_exe.UpdateAgent(ctx_, version::VersionConf{kWanted, kAddr, 100, "x"}).message(),
            "get agent bin path fail: x");
  settings_.fail_record_path = "var/run/restart_fail_time";
  EXPECT_THAT(
      NewUpdater()->UpdateAgent(ctx_, version::VersionConf{kWanted, kAddr, 100, "x"}).message(),
      HasSubstr("must be absolute"));
  EXPECT_THAT(copier_.requests, IsEmpty());
  EXPECT_EQ(restarts_, 0);
}

TEST_F(UpdaterTest, WorkerChecksEveryIntervalAndEndsOnCancel) {
  ASSERT_TRUE(logger::SetLevel("debug").ok());
  config_.config = absl::UnavailableError("no config yet");
  auto u = NewUpdater();
  absl::Status result = absl::UnknownError("not run");
  std::thread t([&] { result = u->AutoUpdateAgent(ctx_); });
  auto checks = [&] {
    int n = 0;
    for (const std::string& line : sink_->Lines()) n += line.find("udpate fail") != line.npos;
    return n;
  };
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(clock_.WaitForWaiters(1, absl::Seconds(10)));
    clock_.Advance(settings_.update_interval - absl::Seconds(1));
    ASSERT_TRUE(clock_.WaitForWaiters(1, absl::Seconds(10)));
    EXPECT_EQ(checks(), i - 1);  // not before the whole interval
    clock_.Advance(absl::Seconds(1));
    EXPECT_TRUE(testutil::Eventually([&] { return checks() == i; }));
  }
  ctx_->Cancel();
  t.join();
  EXPECT_TRUE(result.ok());
  EXPECT_TRUE(sink_->Contains("checkUpdate exit with parent cancel"));
  ASSERT_TRUE(logger::SetLevel("info").ok());
}

#ifdef ZINTRA_AGENT_BIN
// The real agent program as the new executable: its "-v" line passes the check.
TEST_F(UpdaterTest, InstallsTheRealAgentBinary) {
  copier_.sources[kAddr] = ZINTRA_AGENT_BIN;
  settings_.own_version = "0.0.1";
  settings_.version_check_timeout = absl::Seconds(10);  // a sanitizer build starts slowly
  on_restart_ = [this] { ctx_->Cancel(); };
  auto u = NewUpdater();
  const std::string wanted = version::GetVersion();
  config_.config = std::map<std::string, std::map<std::string, std::string>>{
      {"agent", {{"version", VersionConfJson(wanted)}}}};
  EXPECT_TRUE(u->CheckAgentUpdate(ctx_).ok());
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(fs::file_size(exe_), fs::file_size(ZINTRA_AGENT_BIN));
  EXPECT_EQ(ReadFile(exe_ + "." + utils::TimeStr(clock_.Now())), "old agent");
}
#endif

}  // namespace
}  // namespace zintra::agent
