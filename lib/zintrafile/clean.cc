// Cleaning of expired files (Store::CleanExpiredFiles).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "lib/zintrafile/file.h"

namespace zintra::zintrafile {
namespace {

std::string TimeText(absl::Time t) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%E*S%Ez", t, absl::LocalTimeZone());
}

// Walks `name` below the directory `parent` (shown as `path`) without following links: a
// directory's entries in lexical order first, then the path itself, which is removed when it
// was last modified before `limit`. Every name is resolved relative to its parent's
// descriptor, so nothing can redirect the walk outside the tree. False when a path could not
// be read: the walk of this system directory stops.
bool WalkClean(int parent, const std::string& name, const std::string& path, absl::Time limit,
               const logger::Logger& log) {
  struct stat st;
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    log.Warn("walk path for clean fail",
             {{"error", ErrnoStatus(errno, "lstat " + path)}, {"path", path}});
    return false;
  }
  const bool is_dir = S_ISDIR(st.st_mode);
  if (is_dir) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (d == nullptr) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      log.Warn("walk path for clean fail",
               {{"error", ErrnoStatus(err, "open " + path)}, {"path", path}});
      return false;
    }
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    bool ok = true;
    for (const std::string& n : names) {
      if (!WalkClean(::dirfd(d), n, path + "/" + n, limit, log)) {
        ok = false;
        break;
      }
    }
    ::closedir(d);
    if (!ok) return false;
    // Removing entries renewed the directory's time: judge it as it is now.
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  }
  const absl::Time mtime = absl::TimeFromTimespec(st.st_mtim);
  if (mtime >= limit) return true;
  log.Info("remove expired file",
           {{"path", path}, {"modify", TimeText(mtime)}, {"expire", TimeText(limit)}});
  if (::unlinkat(parent, name.c_str(), is_dir ? AT_REMOVEDIR : 0) != 0) {
    const int err = errno;
    if (is_dir && (err == ENOTEMPTY || err == EEXIST)) return true;
    log.Warn("remove expired file fail",
             {{"path", path}, {"error", ErrnoStatus(err, "remove " + path)}});
  }
  return true;
}

}  // namespace

void Store::CleanExpiredFiles(absl::Time limit, const logger::Logger& log) const {
  // Every walked path lies below <root>/.zintra/<system>, so it has the ".zintra" component
  // that marks the store's own files.
  for (const auto& [system, dirs] : GetSystemDirs()) {
    log.Debug("scan dirs for clean", {{"dirs", dirs}});
    for (const std::string& dir : dirs) {
      const size_t slash = dir.rfind('/');
      const std::string base = dir.substr(0, slash);
      const int parent = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (parent < 0) {
        log.Warn("walk path for clean fail",
                 {{"error", ErrnoStatus(errno, "open " + base)}, {"path", dir}});
        continue;
      }
      WalkClean(parent, dir.substr(slash + 1), dir, limit, log);
      ::close(parent);
    }
  }
}

}  // namespace zintra::zintrafile
