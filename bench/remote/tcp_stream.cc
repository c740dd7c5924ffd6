// tcp_stream: the raw loopback TCP baseline of bench/remote/run.sh. One connection carries a
// given number of bytes from memory, with no framing, no encryption and no file behind it:
// the most a stream between two processes on this machine can do, measured in the same run as
// the proxy's file relay.
//
//   tcp_stream port              prints a free TCP port on 127.0.0.1 (for the bench's configs)
//   tcp_stream recv              listens on 127.0.0.1:0, prints "listening PORT", takes one
//                                connection, reads it to its end and prints
//                                "received BYTES SECONDS MB/s" (time from the first byte)
//   tcp_stream send PORT BYTES   connects to 127.0.0.1:PORT and writes BYTES
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kBuffer = 256 * 1024;

int Fail(const char* what) {
  std::fprintf(stderr, "tcp_stream: %s: %s\n", what, std::strerror(errno));
  return 1;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int ListenAny(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int Port() {
  uint16_t port = 0;
  const int fd = ListenAny(&port);
  if (fd < 0) return Fail("listen");
  close(fd);
  std::printf("%u\n", port);
  return 0;
}

int Recv() {
  uint16_t port = 0;
  const int lfd = ListenAny(&port);
  if (lfd < 0) return Fail("listen");
  std::printf("listening %u\n", port);
  std::fflush(stdout);
  const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  close(lfd);
  if (fd < 0) return Fail("accept");
  std::vector<char> buf(kBuffer);
  int64_t total = 0;
  std::chrono::steady_clock::time_point first;
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return Fail("read");
    }
    if (n == 0) break;
    if (total == 0) first = std::chrono::steady_clock::now();
    total += n;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
  close(fd);
  std::printf("received %lld %.3f %.1f\n", static_cast<long long>(total), s,
              s > 0 ? static_cast<double>(total) / 1e6 / s : 0.0);
  return 0;
}

int Send(uint16_t port, int64_t bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("socket");
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return Fail("connect");
  }
  std::vector<char> buf(kBuffer);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 2654435761u >> 13);
  while (bytes > 0) {
    const size_t want = bytes < static_cast<int64_t>(buf.size()) ? bytes : buf.size();
    const ssize_t n = write(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return Fail("write");
    }
    bytes -= n;
  }
  close(fd);
  return 0;
}

int Usage() {
  std::fprintf(stderr, "usage: tcp_stream port | recv | send PORT BYTES\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  if (mode == "port" && argc == 2) return Port();
  if (mode == "recv" && argc == 2) return Recv();
  if (mode == "send" && argc == 4) {
    char* end = nullptr;
    const long port = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || port < 1 || port > 65535) return Usage();
    const long long bytes = std::strtoll(argv[3], &end, 10);
    if (*end != '\0' || bytes < 0) return Usage();
    return Send(static_cast<uint16_t>(port), bytes);
  }
  return Usage();
}
