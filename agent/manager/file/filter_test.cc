#include "agent/manager/file/filter.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "agent/manager/file/test_fixture.h"
#include "gmock/gmock.h"

namespace zintra::file {
namespace {

using testing::FakeConfig;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

TEST(GetFilterFiles, Cases) {
  const std::string app_a =
      R"({"app":"a","cur_src":"zintra://dax/a.1.x","opt_src":"zintra://dax/a2.1.x"})";
  const std::string app_b = R"({"app":"b","cur_src":"zintra://dax/b.1.x","opt_src":""})";
  const struct {
    const char* name;
    std::string node;        // "tarvelam" item "node"; empty: absent
    std::string app_filter;  // "daxfilter" item "app_filter"; empty: absent
    std::string extra_dax;   // a third "dax" item; empty: none
    bool error;
    std::vector<std::string> want;
  } cases[] = {
      {"secure",
       R"({"is_security":"Y"})",
       R"(["a","c"])",
       "",
       false,
       {"zintra://dax/a.1.x", "zintra://dax/a2.1.x"}},
      {"both listed",
       R"({"is_security":"Y"})",
       R"(["a","b"])",
       "",
       false,
       {"zintra://dax/a.1.x", "zintra://dax/a2.1.x", "zintra://dax/b.1.x"}},
      {"not marked", R"({"is_security":"N"})", R"(["a"])", "", false, {}},
      {"lower case", R"({"is_security":"y"})", R"(["a"])", "", false, {}},
      {"no node", "", R"(["a"])", "", false, {}},
      {"no list", R"({"is_security":"Y"})", "", "", false, {}},
      {"read error", R"({"is_security":"Y"})", R"(["a"])", "", true, {}},
      {"bad json", R"({"is_security":"Y")", R"(["a"])", "", false, {}},
      {"marking not text", R"({"is_security":1})", R"(["a"])", "", false, {}},
      {"list not text", R"({"is_security":"Y"})", R"(["a",2])", "", false, {}},
      {"bad entry", R"({"is_security":"Y"})", R"(["a"])", R"({"app":["a"]})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConfig config;
    config.SetSystem("dax", {{"a", app_a}, {"b", app_b}});
    if (!c.extra_dax.empty()) config.SetSystem("dax", {{"a", app_a}, {"x", c.extra_dax}});
    if (!c.node.empty()) config.SetSystem("tarvelam", {{"node", c.node}});
    if (!c.app_filter.empty()) config.SetSystem("daxfilter", {{"app_filter", c.app_filter}});
    if (c.error) config.SetError(absl::UnavailableError("no config yet"));
    std::set<std::string> got = GetFilterFiles(config);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.want);
  }
}

// Filtered files are neither fetched, touched nor removed by the sync pass.
using FilterSyncTest = testing::FileManagerTest;
TEST_F(FilterSyncTest, SyncPassSkipsFilteredFiles) {
  const std::string kept = testing::Content(10);
  const std::string kept_addr = testing::AddressOf("kept", kept);
  const std::string missing_addr = testing::AddressOf("missing", testing::Content(20));
  config_.SetSystem("tarvelam", {{"node", R"({"is_security":"Y"})"}});
  config_.SetSystem("daxfilter", {{"app_filter", R"(["app"])"}});
  config_.SetSystem("dax", {{"app", R"({"app":"app","cur_src":")" + kept_addr + R"(","opt_src":")" +
                                        missing_addr + R"("})"}});
  config_.SetFiles({kept_addr, missing_addr});
  testing::WritePath(StorePath(kept_addr), "short");  // short and stale: broken, yet left alone
  const struct timespec old = absl::ToTimespec(absl::Now() - absl::Hours(1));
  const struct timespec times[2] = {old, old};
  ASSERT_EQ(::utimensat(AT_FDCWD, StorePath(kept_addr).c_str(), times, 0), 0);
  int queued = 0;
  gauges_.fetch_queue = [&](double) { ++queued; };
  Make();
  mgr_->SyncConfigFiles();
  EXPECT_TRUE(std::filesystem::exists(StorePath(kept_addr)));
  EXPECT_FALSE(sink_->Contains("remove incorrect zintra file"));
  EXPECT_EQ(queued, 0);

  config_.SetSystem("tarvelam", {{"node", R"({"is_security":"N"})"}});
  mgr_->SyncConfigFiles();
  EXPECT_FALSE(std::filesystem::exists(StorePath(kept_addr)));
  EXPECT_EQ(queued, 1);  // the missing one
}

}  // namespace
}  // namespace zintra::file
