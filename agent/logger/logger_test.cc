/*
 * Takes the process-wide loggers through their whole life: the standard error fallback, a rejected
 * configuration, real files, routed gRPC lines and a return to standard error. The steps build on
 * each other, since every successful Init replaces what Log() and AccessLog() return.
 */
#include "agent/logger/logger.h"

#include <grpc/support/log.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zintra::agentlog {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One test: the loggers are process-wide, so their life before and after Init is one story.
TEST(AgentLog, InitOpensBothLogsAndRoutesGrpc) {
  EXPECT_EQ(&Log(), &logger::StderrLogger());
  EXPECT_EQ(&AccessLog(), &logger::StderrLogger());

  std::string tmpl = (std::filesystem::temp_directory_path() / "agentlog_test.XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs the writable buffer of tmpl.
  const std::string root = ::mkdtemp(tmpl.data());

  conf::ConfYaml bad;
  bad.root_dir = root;
  // Level names are case-sensitive: "Info" is refused here, while "info" is accepted below.
  bad.log.level = "Info";
  absl::Status s = Init(bad);
  EXPECT_EQ(s.message(), "unknown log level: Info");

  conf::ConfYaml c;
  c.root_dir = root;
  c.log.level = "info";
  ASSERT_TRUE(Init(c).ok());
  Log().Info("event line", {{"pid", 1}});
  AccessLog().Info("access line");
  Log().Debug("not written at info");

  RouteGrpcLogs();
  // A gRPC error is logged as a warning, which passes the "info" level set above.
  gpr_log(GPR_ERROR, "handshake failed: %d", 7);

  // No path was set, so these are the configuration's default paths joined to root.
  const std::string event = ReadAll(root + "/var/log/agent.log");
  const std::string access = ReadAll(root + "/var/log/agent_access.log");
  EXPECT_THAT(event, HasSubstr(R"("msg":"event line","pid":1})"));
  EXPECT_THAT(event, Not(HasSubstr("access line")));
  EXPECT_THAT(event, Not(HasSubstr("not written")));
  EXPECT_THAT(event, HasSubstr(R"("level":"WARN")"));
  EXPECT_THAT(event, HasSubstr(R"("msg":"grpc log","message":"handshake failed: 7","source":")"));
  EXPECT_THAT(access, HasSubstr(R"("msg":"access line"})"));
  EXPECT_THAT(access, Not(HasSubstr("event line")));

  // Empty paths: both logs on standard error.
  conf::ConfYaml foreground;
  foreground.root_dir = root;
  foreground.log.path.clear();
  foreground.log.access_path.clear();
  ASSERT_TRUE(Init(foreground).ok());
  // Both write to standard error, yet they are separate objects.
  EXPECT_NE(&Log(), &AccessLog());

  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace zintra::agentlog
