/*
 * Checks the version record and line, the prefix comparison and the JSON decoding. The first test
 * feeds the program's own line back into the check, so the two formats cannot drift apart
 * unnoticed.
 */
#include "lib/version/version.h"

#include "gtest/gtest.h"

namespace zintra::version {
namespace {

TEST(VersionTest, RecordAndLine) {
  EXPECT_EQ(Get().name, "zintra-agent");
  // The number is written out here, so this test must change whenever the build's version does.
  EXPECT_EQ(GetVersion(), "1.0.3");
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(VersionLine().rfind("zintra-agent 1.0.3, Compiler: ", 0), 0u) << VersionLine();
  EXPECT_TRUE(CheckPrintVersion(GetVersion(), VersionLine()));
}

TEST(VersionTest, CheckPrintVersion) {
  const struct {
    const char* version;
    const char* output;
    bool want;
  } cases[] = {
      {"1.0.4", "zintra-agent 1.0.4, Compiler: g++ 12.2.0, notice\n", true},
      {"1.0.4", "zintra-agent 1.0.40, Compiler: g++ 12.2.0, notice\n", false},
      {"1.0.4", "zintra-agent 1.0.4", false},  // shorter than the prefix: no comma
      {"1.0.4", "", false},
      {"1.0.4", "other-agent 1.0.4, Compiler: g++", false},
      {"1.0.4", "Zintra-agent 1.0.4,", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(CheckPrintVersion(c.version, c.output), c.want);
  }
}

TEST(VersionTest, ParseVersionConf) {
  auto vc = ParseVersionConf(
      R"({"version":"1.0.4","path":"zintra://agent/zintra-agent.10.abc","size":10,"md5":"abc"})");
  ASSERT_TRUE(vc.ok()) << vc.status();
  EXPECT_EQ(vc->version, "1.0.4");
  EXPECT_EQ(vc->path, "zintra://agent/zintra-agent.10.abc");
  EXPECT_EQ(vc->size, 10);
  EXPECT_EQ(vc->md5, "abc");

  // The empty text and "{" fail to parse, "[]" is not an object, and the last two hold a value of
  // the wrong type.
  const char* bad[] = {"", "[]", "{", R"({"size":"10"})", R"({"version":1})"};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(ParseVersionConf(b).ok());
  }
}

}  // namespace
}  // namespace zintra::version
