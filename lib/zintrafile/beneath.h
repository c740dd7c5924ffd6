// Descriptor helpers for working below a directory without following symbolic links.
//
// OpenParentBeneath opens `base` (following links: it is the operator's own directory), then
// each directory component with O_NOFOLLOW, optionally creating the missing ones, and gives
// the descriptor of the last directory. The caller then acts on the final name relative to it
// with O_NOFOLLOW / AT_SYMLINK_NOFOLLOW, so no link below `base` is ever followed and no path
// can be swapped between the check and the use.
//
// Thread-safe (stateless).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace zintra::zintrafile {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset().IgnoreError(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor; the error of close(2).
  absl::Status Reset();

 private:
  int fd_ = -1;
};

// The error of a failed system call on `what`: "<what>: <strerror(err)>", with the code that
// matches errno (NOT_FOUND for ENOENT, PERMISSION_DENIED for EACCES, ...).
absl::Status ErrnoStatus(int err, const std::string& what);

// The directory `base`/dirs[0]/.../dirs[n-1], each component opened without following links;
// `create` makes missing components with `mode`. An empty `dirs` gives `base` itself.
absl::StatusOr<UniqueFd> OpenParentBeneath(const std::string& base,
                                           const std::vector<std::string>& dirs, bool create,
                                           unsigned mode = 0755);

}  // namespace zintra::zintrafile
