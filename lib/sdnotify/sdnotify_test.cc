#include "lib/sdnotify/sdnotify.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "test/util/notify_socket.h"
#include "test/util/temp_dir.h"

namespace zintra::sdnotify {
namespace {

TEST(NotifyTest, SendsToPathAndAbstractSockets) {
  testutil::TempDir dir;
  const std::string names[] = {dir.Join("notify.sock"),
                               "@zintra-notify-test-" + std::to_string(getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    testutil::NotifySocket sock(name);
    ASSERT_TRUE(sock.bound());
    ASSERT_EQ(setenv("NOTIFY_SOCKET", name.c_str(), 1), 0);
    ASSERT_TRUE(Notify("READY=1").ok());
    EXPECT_EQ(sock.Receive(), "READY=1");
    ASSERT_TRUE(Notify("MAINPID=42\nREADY=1").ok());
    EXPECT_EQ(sock.Receive(), "MAINPID=42\nREADY=1");
  }
  unsetenv("NOTIFY_SOCKET");
}

TEST(NotifyTest, UnsetIsANoOpAndBadNamesFail) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(Notify("READY=1").ok());
  EXPECT_TRUE(NotifyTo("", "READY=1").ok());
  EXPECT_FALSE(NotifyTo("relative.sock", "READY=1").ok());
  EXPECT_FALSE(NotifyTo("/" + std::string(200, 'x'), "READY=1").ok());
  testutil::TempDir dir;
  EXPECT_EQ(NotifyTo(dir.Join("nobody-listens"), "READY=1").code(), absl::StatusCode::kUnavailable);
}

}  // namespace
}  // namespace zintra::sdnotify
