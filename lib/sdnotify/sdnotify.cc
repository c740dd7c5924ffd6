#include "lib/sdnotify/sdnotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "absl/strings/str_cat.h"

namespace zintra::sdnotify {

absl::Status NotifyTo(std::string_view socket_name, std::string_view state) {
  if (socket_name.empty()) return absl::OkStatus();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract names have no terminating NUL; paths are copied with theirs.
  if (socket_name.size() >= sizeof(addr.sun_path) ||
      (socket_name[0] != '/' && socket_name[0] != '@')) {
    return absl::InvalidArgumentError(
        absl::StrCat("invalid notify socket ", std::string(socket_name)));
  }
  std::memcpy(addr.sun_path, socket_name.data(), socket_name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size());
  if (socket_name[0] == '@') {
    addr.sun_path[0] = '\0';
  } else {
    ++len;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return absl::InternalError(absl::StrCat("create notify socket fail: ", std::strerror(errno)));
  }
  ssize_t n;
  do {
    n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                 len);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (n < 0) {
    return absl::UnavailableError(
        absl::StrCat("notify ", std::string(socket_name), " fail: ", std::strerror(err)));
  }
  return absl::OkStatus();
}

absl::Status Notify(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  return NotifyTo(name == nullptr ? "" : name, state);
}

}  // namespace zintra::sdnotify
