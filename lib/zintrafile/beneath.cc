#include "lib/zintrafile/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"

namespace zintra::zintrafile {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    Reset().IgnoreError();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

absl::Status UniqueFd::Reset() {
  if (fd_ < 0) return absl::OkStatus();
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return ErrnoStatus(errno, "close");
  return absl::OkStatus();
}

absl::Status ErrnoStatus(int err, const std::string& what) {
  return absl::ErrnoToStatus(err, absl::StrCat(what, ": ", std::strerror(err)));
}

absl::StatusOr<UniqueFd> OpenParentBeneath(const std::string& base,
                                           const std::vector<std::string>& dirs, bool create,
                                           unsigned mode) {
  UniqueFd cur(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) return ErrnoStatus(errno, "open " + base);
  std::string at = base;
  for (const std::string& d : dirs) {
    at += "/" + d;
    int fd = ::openat(cur.get(), d.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), d.c_str(), mode) != 0 && errno != EEXIST) {
        return ErrnoStatus(errno, "mkdir " + at);
      }
      fd = ::openat(cur.get(), d.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // A link gives ELOOP (last component with O_NOFOLLOW) or ENOTDIR (O_PATH on a link).
    if (fd < 0) return ErrnoStatus(errno, "open " + at);
    cur = UniqueFd(fd);
  }
  return cur;
}

}  // namespace zintra::zintrafile
