/*
 * Socket helpers on plain descriptors: sending from a string that shrinks as bytes leave, making a
 * connected loopback pair, and reading a port.
 */
#include "lib/rpcserver/relay_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "absl/strings/str_cat.h"

namespace zintra::rpcserver::internal {

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  // The -1 makes a second call on the same variable harmless.
  fd = -1;
}

bool WriteSome(int fd, std::string& buf, size_t* written, FrameReader* frames) {
  *written = 0;
  while (!buf.empty()) {
    ssize_t n = send(fd, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // A full socket buffer is not an error. If 4 of 10 bytes go out first, the result is true with
    // *written at 4 and 6 bytes left in buf for a later call.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (frames != nullptr) {
      // Must precede the erase, since the view points into buf.
      frames->Feed(std::string_view(buf).substr(0, static_cast<size_t>(n)),
                   [](uint8_t, uint8_t, uint32_t) {});
    }
    buf.erase(0, static_cast<size_t>(n));
    *written += static_cast<size_t>(n);
  }
  return true;
}

bool LoopbackPair(int* ours, int* theirs) {
  *ours = *theirs = -1;
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  // The zeroed port makes bind choose a free one, which getsockname stores in sa for the connect.
  if (bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && listen(l, 1) == 0 &&
      getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    *ours = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A loopback connect completes in the listener's backlog; accept finds the peer at once.
    if (*ours >= 0 && connect(*ours, reinterpret_cast<sockaddr*>(&sa), len) == 0) {
      *theirs = accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
  }
  close(l);
  if (*theirs >= 0) return true;
  CloseFd(*ours);
  return false;
}

uint16_t LocalPort(int fd) {
  sockaddr_in sin{};
  socklen_t len = sizeof(sin);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0 || sin.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(sin.sin_port);
}

}  // namespace zintra::rpcserver::internal
