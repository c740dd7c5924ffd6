/*
 * Runs Listener against real loopback TCP and unix sockets, with clients in the same process. The
 * kernel completes a connection as soon as it is queued on a listening socket, so most tests
 * connect first and accept afterwards on one thread. Only the close test needs a second thread,
 * and it watches /proc to learn when that thread is blocked. Socket files live in a temporary
 * directory that the fixture creates and removes around each test.
 */
#include "lib/forker/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"

namespace zintra::forker {
namespace {

int ConnectTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ConnectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Copying one byte less than the array holds keeps the final zero from the initializer.
  strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Reads the state letter that the kernel reports for a thread. An id of 0 means the thread has not
// published its own yet.
bool IsSleeping(pid_t tid) {
  if (tid == 0) return false;
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or a ")", so the last one
  // is searched for: in "7 (a) b) S 1" the state is two characters after it.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a writable array rather than a
    // literal.
    char tmpl[] = "/tmp/listener_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(ListenerTest, TcpAcceptGivesNonBlockingCloexecNoDelayConnection) {
  // Port 0 lets the kernel pick a free port, so test runs side by side do not collide.
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.status();
  EXPECT_EQ((*l)->kind(), ListenerKind::kTcp);
  ASSERT_GT((*l)->port(), 0);
  EXPECT_EQ((*l)->address(), "127.0.0.1:" + std::to_string((*l)->port()));

  int client = ConnectTcp((*l)->port());
  ASSERT_GE(client, 0);
  auto conn = (*l)->Accept();
  ASSERT_TRUE(conn.ok()) << conn.status();
  EXPECT_TRUE(fcntl(*conn, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(*conn, F_GETFD) & FD_CLOEXEC);
  // Starts at zero, so a failed getsockopt fails the check below.
  int nodelay = 0;
  socklen_t len = sizeof(nodelay);
  getsockopt(*conn, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
  EXPECT_NE(nodelay, 0);
  close(*conn);
  close(client);
}

TEST_F(ListenerTest, BadAddresses) {
  // In order: no colon, an empty port, an unbracketed host with colons, and a port that only the
  // resolver rejects.
  const char* cases[] = {"127.0.0.1", "127.0.0.1:", "1:2:3", "127.0.0.1:notaport"};
  for (const char* addr : cases) {
    SCOPED_TRACE(addr);
    EXPECT_FALSE(Listener::Listen(addr).ok());
  }
}

TEST_F(ListenerTest, AcceptTimeoutReturnsMinusOne) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto r = (*l)->AcceptTimeout(20);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, -1);
}

TEST_F(ListenerTest, CloseWakesBlockedAccept) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Written by the thread and read only after join, which orders the two accesses.
  absl::Status result;
  std::atomic<pid_t> tid{0};
  std::thread t([&] {
    // Published before the blocking call so that the main thread knows which /proc entry to watch.
    tid = gettid();
    result = (*l)->Accept().status();
  });
  // Let the thread reach its blocking wait (state 'S' in /proc) so Close has to wake it.
  for (int i = 0; i < 5000 && !IsSleeping(tid.load()); ++i) std::this_thread::yield();
  (*l)->Close();
  t.join();
  EXPECT_FALSE(result.ok());
  EXPECT_TRUE((*l)->closed());
  EXPECT_FALSE((*l)->Accept().ok());
  (*l)->Close();  // idempotent
}

TEST_F(ListenerTest, DupAndFromFdRebuildTheSameSocket) {
  struct Case {
    const char* name;
    std::string address;
    ListenerKind kind;
  } cases[] = {
      {"tcp", "127.0.0.1:0", ListenerKind::kTcp},
      {"unix", dir_ + "/a.sock", ListenerKind::kUnix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = Listener::Listen(c.address);
    ASSERT_TRUE(l.ok()) << l.status();
    auto dup = (*l)->Dup();
    ASSERT_TRUE(dup.ok());
    EXPECT_TRUE(fcntl(*dup, F_GETFD) & FD_CLOEXEC);
    // The copy owns the duplicate from here on, so the test never closes it directly.
    auto copy = Listener::FromFd(*dup);
    ASSERT_TRUE(copy.ok()) << copy.status();
    EXPECT_EQ((*copy)->kind(), c.kind);
    // The TCP case asked for port 0, so equal addresses show that the copy read the real port from
    // the socket.
    EXPECT_EQ((*copy)->address(), (*l)->address());
    EXPECT_EQ((*copy)->port(), (*l)->port());

    // The original stops serving; the copy still accepts on the same socket.
    (*l)->SetUnlinkOnClose(false);
    (*l)->Close();
    // The unix client finds the path only because unlinking was switched off before the original
    // closed.
    int client = c.kind == ListenerKind::kTcp ? ConnectTcp((*copy)->port())
                                              : ConnectUnix((*copy)->address());
    ASSERT_GE(client, 0);
    // The limit turns a broken hand-over into a failure instead of a hang.
    auto conn = (*copy)->AcceptTimeout(5000);
    ASSERT_TRUE(conn.ok());
    EXPECT_GE(*conn, 0);
    close(*conn);
    close(client);
  }
}

TEST_F(ListenerTest, FromFdRejectsWhatIsNotAListeningSocket) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // A pipe fails at the first socket option query.
  EXPECT_FALSE(Listener::FromFd(pipefd[0]).ok());  // takes ownership even on failure
  close(pipefd[1]);
  // A stream socket on which listen was never called gets past the type test but does not report
  // itself as accepting.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_FALSE(Listener::FromFd(s).ok());
}

TEST_F(ListenerTest, UnixSocketFileLifetime) {
  const std::string path = dir_ + "/ctl.sock";
  {
    // The listener is closed when this scope ends, which the check after it relies on.
    auto l = Listener::Listen(path);
    ASSERT_TRUE(l.ok()) << l.status();
    EXPECT_EQ((*l)->kind(), ListenerKind::kUnix);
    EXPECT_EQ((*l)->address(), path);
    EXPECT_EQ((*l)->port(), 0);
    // A live socket is not taken from its owner.
    EXPECT_FALSE(Listener::Listen(path).ok());
  }
  EXPECT_FALSE(Exists(path)) << "closing removes the socket file";

  {
    auto l = Listener::Listen(path);
    ASSERT_TRUE(l.ok());
    (*l)->SetUnlinkOnClose(false);
  }
  EXPECT_TRUE(Exists(path)) << "a handed-over socket keeps its file";
  // That file is now stale (nobody listens): a new listener replaces it.
  auto again = Listener::Listen(path);
  ASSERT_TRUE(again.ok()) << again.status();
  // Destroying the listener closes it and frees its path.
  again->reset();

  const std::string regular = dir_ + "/plain.sock";
  // The temporary stream is destroyed at the end of the statement, so the file is written before
  // Listen looks at it.
  std::ofstream(regular) << "x";
  EXPECT_FALSE(Listener::Listen(regular).ok()) << "a regular file is never removed";
  EXPECT_TRUE(Exists(regular));
}

}  // namespace
}  // namespace zintra::forker
