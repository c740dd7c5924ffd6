#include "agent/manager/task/history/history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test/util/eventually.h"
#include "test/util/fake_clock.h"
#include "test/util/memory_log.h"
#include "test/util/temp_dir.h"

namespace zintra::history {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const absl::Time kT = absl::FromUnixSeconds(1700000000);  // 2023-11-14T22:13:20Z

std::set<std::string> List(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
  }
  closedir(d);
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

HistoryTask Finished(const std::string& tid, int rc, const std::string& out) {
  HistoryTask t;
  t.request.set_tid(tid);
  t.request.add_ids("agent-1");
  t.request.set_module("shell");
  (*t.request.mutable_args())["timeout"] = "5";
  (*t.request.mutable_args())["cmd"] = "echo hi";
  remote::TaskResult res;
  res.set_tid(tid);
  res.set_id("agent-1");
  res.set_rc(rc);
  res.set_out(out);
  t.result = res;
  t.start_time = kT;
  t.finish_time = kT + absl::Milliseconds(1500);
  return t;
}

TEST(TimeTest, FormatAndParseCases) {
  const struct {
    absl::Time t;
    absl::TimeZone zone;
    const char* want;
  } cases[] = {
      {kT, absl::UTCTimeZone(), "2023-11-14T22:13:20Z"},
      {kT + absl::Milliseconds(500), absl::UTCTimeZone(), "2023-11-14T22:13:20.5Z"},
      {kT + absl::Nanoseconds(123456789), absl::UTCTimeZone(), "2023-11-14T22:13:20.123456789Z"},
      {kT + absl::Microseconds(10), absl::FixedTimeZone(8 * 3600),
       "2023-11-15T06:13:20.00001+08:00"},
      {kT, absl::FixedTimeZone(-(5 * 3600 + 30 * 60)), "2023-11-14T16:43:20-05:30"},
      {ZeroTime(), absl::FixedTimeZone(3600), "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatTaskTime(c.t, c.zone), c.want);
    absl::StatusOr<absl::Time> back = ParseTaskTime(c.want);
    ASSERT_TRUE(back.ok()) << back.status();
    EXPECT_EQ(*back, c.t);
  }
  EXPECT_FALSE(ParseTaskTime("yesterday").ok());
}

TEST(RecordTest, JsonShape) {
  HistoryTask done = Finished("t1", 0, "hi\n");
  EXPECT_EQ(ToJson(done, absl::UTCTimeZone()).dump(),
            R"({"request":{"tid":"t1","ids":["agent-1"],"module":"shell",)"
            R"("args":{"cmd":"echo hi","timeout":"5"}},)"
            R"("result":{"tid":"t1","id":"agent-1","out":"hi\n"},)"
            R"("start_time":"2023-11-14T22:13:20Z","finish_time":"2023-11-14T22:13:21.5Z"})");

  HistoryTask running;
  running.request.set_tid("t2");
  running.start_time = kT;
  running.finish_time = ZeroTime();
  EXPECT_EQ(ToJson(running, absl::UTCTimeZone()).dump(),
            R"({"request":{"tid":"t2"},"result":null,)"
            R"("start_time":"2023-11-14T22:13:20Z","finish_time":"0001-01-01T00:00:00Z"})");

  HistoryTask failed = Finished("t3", -1, "");
  failed.result->set_err("(task is canceled)");
  nlohmann::ordered_json j = ToJson(failed, absl::UTCTimeZone());
  EXPECT_EQ(j["result"].dump(),
            R"js({"tid":"t3","id":"agent-1","rc":-1,"err":"(task is canceled)"})js");
}

TEST(RecordTest, FromJsonCases) {
  const struct {
    const char* name;
    const char* json;
    bool ok;
  } cases[] = {
      {"escapes", R"({"request":{"tid":"a\/b\u00e9","args":{"k":"\t"}},"result":{"rc":3}})", true},
      {"empty object", "{}", true},
      {"not an object", "[]", false},
      {"rc as text", R"({"result":{"rc":"3"}})", false},
      {"rc out of range", R"({"result":{"rc":4294967296}})", false},
      {"ids not strings", R"({"request":{"ids":[1]}})", false},
      {"arg not a string", R"({"request":{"args":{"k":1}}})", false},
      {"bad time", R"({"start_time":"noon"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<HistoryTask> got = FromJson(nlohmann::json::parse(c.json));
    EXPECT_EQ(got.ok(), c.ok) << got.status();
  }
  absl::StatusOr<HistoryTask> esc = FromJson(nlohmann::json::parse(cases[0].json));
  ASSERT_TRUE(esc.ok());
  EXPECT_EQ(esc->request.tid(), "a/b\xc3\xa9");
  EXPECT_EQ(esc->result->rc(), 3);
}

class HistoryTest : public ::testing::Test {
 protected:
  HistoryTest() {
    Settings s;
    s.zone = absl::UTCTimeZone();
    s.clean_interval = absl::Seconds(60);
    s.max_age = absl::Hours(24);
    history_ = std::make_unique<History>(dir_.Join("tasks"), s, *log_, clock_);
    EXPECT_TRUE(MakeHistoryDir(history_->dir()).ok());
  }
  std::string Path(const std::string& name) { return dir_.Join("tasks/" + name); }
  void Age(const std::string& name, absl::Duration age) {
    const timespec ts = absl::ToTimespec(clock_.Now() - age);
    const timespec times[2] = {ts, ts};
    ASSERT_EQ(utimensat(AT_FDCWD, Path(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  }

  testutil::TempDir dir_;
  testutil::FakeClock clock_{kT};
  std::shared_ptr<testutil::MemorySink> sink_ = std::make_shared<testutil::MemorySink>();
  std::shared_ptr<logger::Logger> log_ = std::make_shared<logger::Logger>(sink_, false);
  std::unique_ptr<History> history_;
};

TEST_F(HistoryTest, WriteReadAndReplaceReadOnlyFile) {
  ASSERT_TRUE(history_->AddHisTask(Finished("t1", 0, "first")).ok());
  struct stat st;
  ASSERT_EQ(stat(Path("zintra_task_t1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_EQ(Slurp(Path("zintra_task_t1")),
            ToJson(Finished("t1", 0, "first"), absl::UTCTimeZone()).dump());

  ASSERT_TRUE(history_->AddHisTask(Finished("t1", 2, "second")).ok());
  absl::StatusOr<HistoryTask> got = history_->QueryHisTask("t1");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->result->out(), "second");
  EXPECT_EQ(got->result->rc(), 2);
  EXPECT_EQ(got->request.args().at("cmd"), "echo hi");
  EXPECT_EQ(got->request.ids(0), "agent-1");
  EXPECT_EQ(got->start_time, kT);
  EXPECT_EQ(got->finish_time, kT + absl::Milliseconds(1500));
  EXPECT_EQ(List(history_->dir()), std::set<std::string>{"zintra_task_t1"}) << "no temporary left";
}

TEST_F(HistoryTest, OutputThatIsNotUtf8IsStillStored) {
  ASSERT_TRUE(history_->AddHisTask(Finished("bin", 0, "ok \xff\xfe end")).ok());
  absl::StatusOr<HistoryTask> got = history_->QueryHisTask("bin");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_THAT(got->result->out(), StartsWith("ok "));
}

TEST_F(HistoryTest, TidsThatGetNoFile) {
  const std::string cases[] = {"", ".", "..", "a/b", "../escape", "/abs", std::string("a\0b", 3)};
  for (const std::string& tid : cases) {
    SCOPED_TRACE(tid);
    absl::Status st = history_->AddHisTask(Finished(tid, 0, "x"));
    EXPECT_THAT(std::string(st.message()), StartsWith("write history task file fail: "));
    absl::StatusOr<HistoryTask> q = history_->QueryHisTask(tid);
    EXPECT_THAT(std::string(q.status().message()), StartsWith("read history task file fail: "));
  }
  EXPECT_TRUE(List(history_->dir()).empty());
  EXPECT_EQ(List(dir_.path()), std::set<std::string>{"tasks"});
}

TEST_F(HistoryTest, QueryErrors) {
  absl::StatusOr<HistoryTask> missing = history_->QueryHisTask("nope");
  EXPECT_THAT(std::string(missing.status().message()),
              StartsWith("read history task file fail: open "));
  std::ofstream(Path("zintra_task_bad")) << "{\"request\":";
  EXPECT_THAT(std::string(history_->QueryHisTask("bad").status().message()),
              StartsWith("unmarshal history task file fail: "));
  std::ofstream(Path("zintra_task_typed")) << R"({"result":{"rc":"x"}})";
  EXPECT_THAT(std::string(history_->QueryHisTask("typed").status().message()),
              StartsWith("unmarshal history task file fail: "));
  mkdir(Path("zintra_task_dir").c_str(), 0755);
  EXPECT_THAT(std::string(history_->QueryHisTask("dir").status().message()),
              StartsWith("read history task file fail: "));
}

TEST_F(HistoryTest, CleaningByAge) {
  for (const char* name :
       {"zintra_task_old", "zintra_task_new", "zintra_task_", "other_old", "zintra_tas"}) {
    std::ofstream(Path(name)) << "{}";
  }
  mkdir(Path("zintra_task_dir").c_str(), 0755);
  symlink(Path("other_old").c_str(), Path("zintra_task_link").c_str());
  for (const char* name : {"zintra_task_old", "zintra_task_", "other_old", "zintra_tas",
                           "zintra_task_dir", "zintra_task_link"}) {
    Age(name, absl::Hours(25));
  }
  Age("zintra_task_new", absl::Hours(23));

  history_->CleanHisTasks();
  EXPECT_EQ(List(history_->dir()),
            (std::set<std::string>{"zintra_task_new", "other_old", "zintra_tas", "zintra_task_dir",
                                   "zintra_task_link"}));
  EXPECT_TRUE(sink_->Contains("start to clean history tasks"));
  EXPECT_TRUE(sink_->Contains("remove expired history task"));
  EXPECT_TRUE(sink_->Contains(Path("zintra_task_old")));
  EXPECT_TRUE(sink_->Contains("remove history task file success"));
}

TEST_F(HistoryTest, WorkerWaitsEachIntervalAndStopsWithItsHandle) {
  std::ofstream(Path("zintra_task_x")) << "{}";
  Age("zintra_task_x", absl::Hours(23));
  utils::Timer::Handle cleaning = history_->StartCleaning();

  ASSERT_TRUE(clock_.WaitForWaiters(1, absl::Seconds(10)));
  EXPECT_FALSE(sink_->Contains("start to clean history tasks")) << "waits before the first pass";
  clock_.Advance(absl::Minutes(59));  // the file is 23h59m old after the first pass's wait
  ASSERT_TRUE(sink_->WaitFor("start to clean history tasks", absl::Seconds(10)));
  ASSERT_TRUE(clock_.WaitForWaiters(1, absl::Seconds(10)));
  EXPECT_TRUE(List(history_->dir()).count("zintra_task_x"));

  clock_.Advance(absl::Minutes(2));
  EXPECT_TRUE(testutil::Eventually([&] { return List(history_->dir()).empty(); }));
  ASSERT_TRUE(clock_.WaitForWaiters(1, absl::Seconds(10)));
  cleaning.Cancel();
  EXPECT_EQ(clock_.timer().Scheduled(), 0);
  clock_.Advance(absl::Hours(1));
  EXPECT_EQ(sink_->Count("start to clean history tasks"), 2);
}

TEST_F(HistoryTest, UnlistableDirectoryIsLogged) {
  History gone(dir_.Join("missing"), Settings{}, *log_, clock_);
  gone.CleanHisTasks();
  EXPECT_TRUE(sink_->Contains("list history task dir fail"));
}

TEST(MakeHistoryDirTest, CreatesParentsAndReportsFailure) {
  testutil::TempDir dir;
  ASSERT_TRUE(MakeHistoryDir(dir.Join("a/b/c")).ok());
  struct stat st;
  ASSERT_EQ(stat(dir.Join("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(MakeHistoryDir(dir.Join("a/b/c")).ok()) << "existing is fine";
  std::ofstream(dir.Join("file")) << "";
  EXPECT_THAT(std::string(MakeHistoryDir(dir.Join("file/sub")).message()),
              StartsWith("create history task dir fail: "));
}

}  // namespace
}  // namespace zintra::history
