#include "agent/main/options.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test/util/temp_dir.h"

namespace zintra::agentmain {
namespace {

TEST(ParseOptionsTest, Table) {
  const struct {
    std::vector<std::string> args;
    bool ok;
    std::string error;  // for !ok; empty means help
    // Compared only in accepted rows. A refused row is checked for its error text alone.
    Options want;
  } cases[] = {
      {{"agent"}, true, "", {}},
      {{"agent", "--id", "a1", "-v", "--config-path=/x.yml", "-d", "-g", "-r", "run"},
       true,
       "",
       {"a1", true, "/x.yml", true, true, "run"}},
      {{"agent", "-i", "b2", "--root-dir", "/r", "--daemon", "--debug", "--version"},
       true,
       "",
       {"b2", true, "", true, true, "/r"}},
      {{"agent", "-ia3"}, true, "", {"a3", false, "", false, false, ""}},
      {{"agent", "-h"}, false, "", {}},
      {{"agent", "--help"}, false, "", {}},
      {{"agent", "--nope"}, false, "unknown flag: --nope", {}},
      {{"agent", "-x"}, false, "unknown shorthand flag: 'x' in -x", {}},
      {{"agent", "--id"}, false, "flag needs an argument: --id", {}},
      {{"agent", "-c"}, false, "flag needs an argument: -c", {}},
      {{"agent", "--version=1"}, false, "flag does not take an argument: --version=1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ParseResult r = ParseOptions(c.args);
    // Stops the test at the first wrong outcome and prints the parser's own error, which explains
    // an unexpected refusal.
    ASSERT_EQ(r.ok, c.ok) << r.error;
    if (!c.ok) {
      EXPECT_EQ(r.error, c.error);
      continue;
    }
    EXPECT_EQ(r.options.id, c.want.id);
    EXPECT_EQ(r.options.version, c.want.version);
    EXPECT_EQ(r.options.config_path, c.want.config_path);
    EXPECT_EQ(r.options.daemon, c.want.daemon);
    EXPECT_EQ(r.options.debug, c.want.debug);
    EXPECT_EQ(r.options.root_dir, c.want.root_dir);
  }
}

// Pins the exact layout: two spaces, the flag padded to 26 characters, one space, then the help.
// "-i, --id string" has 15 characters and so gets 11 of padding.
TEST(ParseOptionsTest, Usage) {
  EXPECT_EQ(Usage("./zintra-agent"),
            "Usage of ./zintra-agent:\n"
            "  -i, --id string            set agent id\n"
            "  -v, --version              show version and exit\n"
            "  -c, --config-path string   set config file path, default is conf/agent.yml\n"
            "  -d, --daemon               run as a daemon\n"
            "  -g, --debug                run in debug mode\n"
            "  -r, --root-dir string      set root dir, default is current/working dir\n");
}

class ParseConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_ + "/conf"); }
  void WriteConf(const std::string& yaml) { std::ofstream(dir_ + "/conf/agent.yml") << yaml; }
  testutil::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(ParseConfigTest, RootDirAndOverrides) {
  WriteConf("core:\n  id: from-file\n  debug: false\nlog:\n  path: var/log/x.log\n");
  Options o;
  // Needs both cleaning steps: the dots fold away to dir_ plus a slash, and then the slash is
  // removed.
  o.root_dir = dir_ + "/./conf/../";
  o.debug = true;
  o.id = "from-flag";
  conf::ConfYaml c;
  ASSERT_TRUE(ParseConfig(o, &c).ok());
  EXPECT_EQ(c.root_dir, dir_);
  // The file says "from-file" and debug false, so this and the next check show the options
  // winning.
  EXPECT_EQ(c.core.id, "from-flag");
  EXPECT_TRUE(c.core.debug);
  EXPECT_EQ(c.log.path, "") << "foreground: both logs on stderr";
  EXPECT_EQ(c.log.access_path, "");

  // Fresh options drop the earlier id and debug, so the values of the same file show through.
  o = Options();
  o.root_dir = dir_;
  o.daemon = true;
  ASSERT_TRUE(ParseConfig(o, &c).ok());
  EXPECT_EQ(c.core.id, "from-file");
  EXPECT_FALSE(c.core.debug);
  EXPECT_EQ(c.log.path, "var/log/x.log");
  // The file does not set this path, so the value comes from the built-in defaults, which shows
  // that a partly filled log section is merged and not replaced.
  EXPECT_EQ(c.log.access_path, "var/log/agent_access.log");

  WriteConf("core:\n  debug: true\n");
  o.daemon = false;
  ASSERT_TRUE(ParseConfig(o, &c).ok());
  EXPECT_TRUE(c.core.debug) << "the option only switches debug on";
}

TEST_F(ParseConfigTest, RelativeRootAndDefaultRoot) {
  // The working directory belongs to the whole process, so it is saved here and restored at the
  // end, before TearDown deletes the directory the test moved into.
  const std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  Options o;
  conf::ConfYaml c;
  // EXPECT and not ASSERT, so that a failure still reaches the chdir back. No file was written in
  // this test, and the missing one counts as defaults.
  EXPECT_TRUE(ParseConfig(o, &c).ok());
  EXPECT_EQ(c.root_dir, dir_);
  o.root_dir = "conf/";
  EXPECT_TRUE(ParseConfig(o, &c).ok());
  EXPECT_EQ(c.root_dir, dir_ + "/conf");
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST_F(ParseConfigTest, Failures) {
  const struct {
    const char* name;
    std::string yaml;
    bool daemon;
    std::string config_path;  // empty: the default under the root
    // An empty value means that the row must succeed.
    std::string want;         // prefix of the error
  } cases[] = {
      {"broken yaml", "core: [\n", false, "", "parse config " + dir_ + "/conf/agent.yml fail: "},
      {"explicit path", "", false, dir_ + "/other.yml", ""},  // missing file: defaults
      {"daemon without log path", "log:\n  path: \"\"\n", true, "",
       "log path must not be empty at daemon mode"},
      {"daemon without access path", "log:\n  access_path: \"\"\n", true, "",
       "access log path must not be empty at daemon mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row rewrites the default file, so nothing carries over from the row before. The
    // "explicit path" row names another file, which does not exist.
    WriteConf(c.yaml);
    Options o;
    o.root_dir = dir_;
    o.daemon = c.daemon;
    o.config_path = c.config_path;
    conf::ConfYaml out;
    absl::Status st = ParseConfig(o, &out);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << st;
    } else {
      // rfind with position 0 can match only at the start, so this is a prefix test. It leaves the
      // YAML parser's own wording after "fail: " unchecked.
      EXPECT_EQ(std::string(st.message()).rfind(c.want, 0), 0u) << st;
    }
  }
}

}  // namespace
}  // namespace zintra::agentmain
