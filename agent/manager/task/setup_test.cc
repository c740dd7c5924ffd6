#include "agent/manager/task/setup.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "agent/manager/task/record.h"
#include "gtest/gtest.h"
#include "test/util/temp_dir.h"

namespace zintra::task {
namespace {

TEST(MakeHistoryDirTest, CreatesMissingParentsAndFailsOnAFileInTheWay) {
  testutil::TempDir tmp;
  const std::string dir = tmp.Join("var/run/tasks");
  ASSERT_TRUE(MakeHistoryDir(dir).ok());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(MakeHistoryDir(dir).ok());  // existing is fine

  std::ofstream(tmp.Join("file")) << "x";
  const absl::Status bad = MakeHistoryDir(tmp.Join("file/tasks"));
  EXPECT_EQ(bad.message().rfind("create history task dir fail: ", 0), 0u) << bad;
  const absl::Status not_dir = MakeHistoryDir(tmp.Join("file"));
  EXPECT_FALSE(not_dir.ok());
}

TEST(SettingsFromConfTest, TakesTheKeysAndKeepsPeriodicWaitsPositive) {
  conf::ConfYaml c;
  c.task.queue_size = 7;
  c.task.queue_timeout = 0;
  c.task.max_worker = -1;
  c.task.return_delay = 0;
  c.task.feedback_interval = 30;
  c.task.metric_interval = -5;
  c.upstream.conn_retry_wait = 4;
  const Settings s = SettingsFromConf(c);
  EXPECT_EQ(s.queue_size, 7u);
  EXPECT_EQ(s.queue_timeout, absl::ZeroDuration());
  EXPECT_EQ(s.max_worker, 0u);
  EXPECT_EQ(s.return_delay, absl::Seconds(1));
  EXPECT_EQ(s.feedback_interval, absl::Seconds(30));
  EXPECT_EQ(s.metric_interval, absl::Seconds(1));
  EXPECT_EQ(s.conn_retry_wait, absl::Seconds(4));
}

TEST(RecordTest, TimesAndMembers) {
  ::setenv("TZ", "UTC", 1);
  EXPECT_EQ(absl::ToCivilSecond(ZeroTime(), absl::UTCTimeZone()), absl::CivilSecond(1, 1, 1));
  const struct {
    absl::Time t;
    const char* want;
  } cases[] = {
      {ZeroTime(), "0001-01-01T00:00:00Z"},
      {absl::FromUnixSeconds(1700000000), "2023-11-14T22:13:20Z"},
      {absl::FromUnixMillis(1700000000120), "2023-11-14T22:13:20.12Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatTaskTime(c.t), c.want);
  }
  remote::TaskResult ok;
  ok.set_tid("t1");
  ok.set_id("a");
  EXPECT_EQ(ResultToJson(ok), nlohmann::json({{"tid", "t1"}, {"id", "a"}}));
  remote::TaskRequest empty;
  EXPECT_EQ(RequestToJson(empty), nlohmann::json::object());
}

}  // namespace
}  // namespace zintra::task
