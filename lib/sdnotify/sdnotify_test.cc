#include "lib/sdnotify/sdnotify.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "test/util/temp_dir.h"

namespace zintra::sdnotify {
namespace {

// A datagram socket bound at `name` (a path or "@abstract"), as the service manager holds it.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      ++len;
    }
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::string Receive() const {
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return n < 0 ? "<nothing>" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(NotifyTest, SendsToPathAndAbstractSockets) {
  testutil::TempDir dir;
  const std::string names[] = {dir.Join("notify.sock"),
                               "@zintra-notify-test-" + std::to_string(getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    NotifySocket sock(name);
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
  EXPECT_EQ(NotifyTo(dir.Join("nobody-listens"), "READY=1").code(),
            absl::StatusCode::kUnavailable);
}

}  // namespace
}  // namespace zintra::sdnotify
