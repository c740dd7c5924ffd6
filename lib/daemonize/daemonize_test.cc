#include "lib/daemonize/daemonize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"

namespace zintra::daemonize {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class DaemonizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/daemonize_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    unsetenv(kDaemonEnv);
  }
  void TearDown() override {
    unsetenv(kDaemonEnv);
    std::system(("rm -rf " + dir_).c_str());
  }
  std::string dir_;
};

TEST_F(DaemonizeTest, PidFileRules) {
  std::ofstream(dir_ + "/file") << "x";
  const struct {
    std::string path;
    std::string error;  // empty: success
  } cases[] = {
      {"", ""},
      {dir_ + "/a/b/x.pid", ""},
      {dir_ + "/x.PID", "pidPath must ends with '.pid'"},
      {dir_ + "/x.pid.bak", "pidPath must ends with '.pid'"},
      {"var/run/x.pid", "pidPath must be absolute"},
      {dir_ + "/file/x.pid", "create pid dir fail: "},
      {dir_ + "/dir.pid/", "pidPath must ends with '.pid'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    absl::Status st = CreatePidFile(c.path, 4242);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st;
    } else {
      EXPECT_EQ(std::string(st.message()).rfind(c.error, 0), 0u) << st;
    }
  }
  EXPECT_EQ(ReadFile(dir_ + "/a/b/x.pid"), "4242");
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u);

  // Rewriting truncates: a shorter id leaves no tail of the longer one.
  ASSERT_TRUE(CreatePidFile(dir_ + "/a/b/x.pid", 7).ok());
  EXPECT_EQ(ReadFile(dir_ + "/a/b/x.pid"), "7");
}

TEST_F(DaemonizeTest, DaemonCopyDoesNotStartAnother) {
  setenv(kDaemonEnv, "yes", 1);
  auto r = Daemonize(dir_, {"/bin/false"});
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(std::ifstream(dir_ + "/stderr.log").good()) << "nothing opened in the copy";
}

TEST_F(DaemonizeTest, LauncherStartsCopyWithFlagAndRedirectedOutput) {
  setenv(kDaemonEnv, "no", 1);  // anything but "yes" is the launcher, and is replaced
  // A descriptor the launcher holds without close-on-exec must not reach the copy.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  auto r = Daemonize(dir_, {"/bin/sh", "-c",
                            "echo \"flag=$ZINTRA_DAEMON\"; echo err >&2; "
                            "read x && echo \"stdin=$x\"; "
                            "[ -e /proc/self/fd/" +
                                std::to_string(leaked) + " ] && echo leaked; exit 0"});
  close(leaked);
  ASSERT_TRUE(r.ok()) << r.status();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(WaitExit(**r), 0);
  EXPECT_EQ(ReadFile(dir_ + "/stderr.log"), "flag=yes\nerr\n");

  // A second launch appends.
  auto again = Daemonize(dir_, {"/bin/sh", "-c", "echo more"});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(WaitExit(**again), 0);
  EXPECT_EQ(ReadFile(dir_ + "/stderr.log"), "flag=yes\nerr\nmore\n");
}

TEST_F(DaemonizeTest, StartFailureIsReported) {
  auto r = Daemonize(dir_, {dir_ + "/no-such-program"});
  EXPECT_FALSE(r.ok());
}

// Inherited descriptors land on 3, 4, ... in order even when a source already sits on a
// target number that an earlier step writes to.
TEST_F(DaemonizeTest, InheritedDescriptorsKeepTheirOrder) {
  const int saved3 = fcntl(3, F_DUPFD_CLOEXEC, 10);  // whatever the runner holds on 3
  int a[2], b[2];
  ASSERT_EQ(pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(b, O_CLOEXEC), 0);
  ASSERT_EQ(dup3(a[0], 3, O_CLOEXEC), 3);  // source of the second descriptor sits on 3
  close(a[0]);
  ASSERT_EQ(write(a[1], "A", 1), 1);
  ASSERT_EQ(write(b[1], "B", 1), 1);
  close(a[1]);
  close(b[1]);

  auto out = OpenStderrLog(dir_);
  ASSERT_TRUE(out.ok());
  auto pid = StartCopy({"/bin/sh", "-c", "cat <&3; cat <&4; [ -e /proc/self/fd/5 ] && echo extra"},
                       EnvWith("X", "1"), *out, {b[0], 3});
  close(*out);
  close(b[0]);
  close(3);
  if (saved3 >= 0) {
    dup3(saved3, 3, O_CLOEXEC);
    close(saved3);
  }
  ASSERT_TRUE(pid.ok()) << pid.status();
  EXPECT_EQ(WaitExit(*pid), 1);  // the last test fails: no descriptor 5
  EXPECT_EQ(ReadFile(dir_ + "/stderr.log"), "BA");
}

}  // namespace
}  // namespace zintra::daemonize
