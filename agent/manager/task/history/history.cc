#include "agent/manager/task/history/history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"

namespace zintra::history {
namespace {

constexpr char kPrefix[] = "zintra_task_";
constexpr size_t kPrefixLen = sizeof(kPrefix) - 1;
// Temporary files carry the prefix too, so that one left by a crash ages out with the rest.
constexpr char kTmpPattern[] = "zintra_task_.tmpXXXXXX";

std::string ErrnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // GNU variant: returns the text
}

std::string SysError(const std::string& op, const std::string& path, int err) {
  return absl::StrCat(op, " ", path, ": ", ErrnoText(err));
}

absl::Status WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return absl::InternalError(ErrnoText(errno));
    done += static_cast<size_t>(n);
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> ReadAll(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return absl::NotFoundError(SysError("open", path, errno));
  std::string data;
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return absl::InternalError(SysError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

}  // namespace

absl::Status MakeHistoryDir(const std::string& dir) {
  // Each missing level is made with mode 0755 (less what the umask takes away).
  for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    const std::string part = dir.substr(0, pos);
    if (!part.empty() && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return absl::InternalError(
          absl::StrCat("create history task dir fail: ", SysError("mkdir", part, errno)));
    }
    if (pos == std::string::npos) break;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return absl::InternalError(
        absl::StrCat("create history task dir fail: ", SysError("mkdir", dir, ENOTDIR)));
  }
  return absl::OkStatus();
}

History::History(std::string dir, Settings settings, const logger::Logger& log,
                 const utils::Clock& clock)
    : dir_(std::move(dir)), settings_(std::move(settings)), log_(log), clock_(clock) {}

absl::StatusOr<std::string> History::PathOf(const std::string& tid) const {
  if (tid.empty() || tid == "." || tid == ".." || tid.find('/') != std::string::npos ||
      tid.find('\0') != std::string::npos) {
    return absl::InvalidArgumentError(absl::StrCat("invalid task id \"", tid, "\""));
  }
  return absl::StrCat(dir_, "/", kPrefix, tid);
}

absl::Status History::AddHisTask(const HistoryTask& task) const {
  absl::StatusOr<std::string> path = PathOf(task.request.tid());
  if (!path.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat("write history task file fail: ", path.status().message()));
  }
  const std::string data =
      ToJson(task, settings_.zone).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  std::string tmp = absl::StrCat(dir_, "/", kTmpPattern);
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    return absl::InternalError(
        absl::StrCat("write history task file fail: ", SysError("create", tmp, errno)));
  }
  absl::Status st = WriteAll(fd, data);
  // Read-only for the owner whatever the umask; the data reach the disk before the rename
  // makes them visible, so a crash leaves the old file or the new one, never half of one.
  if (st.ok() && fchmod(fd, 0400) != 0) st = absl::InternalError(ErrnoText(errno));
  if (st.ok() && fsync(fd) != 0) st = absl::InternalError(ErrnoText(errno));
  if (close(fd) != 0 && st.ok()) st = absl::InternalError(ErrnoText(errno));
  if (st.ok() && rename(tmp.c_str(), path->c_str()) != 0) {
    st = absl::InternalError(SysError("rename", *path, errno));
  }
  if (!st.ok()) {
    unlink(tmp.c_str());
    return absl::InternalError(absl::StrCat("write history task file fail: ", st.message()));
  }
  return absl::OkStatus();
}

absl::StatusOr<HistoryTask> History::QueryHisTask(const std::string& tid) const {
  absl::StatusOr<std::string> path = PathOf(tid);
  if (!path.ok()) {
    return absl::NotFoundError(
        absl::StrCat("read history task file fail: ", path.status().message()));
  }
  absl::StatusOr<std::string> data = ReadAll(*path);
  if (!data.ok()) {
    return absl::Status(data.status().code(),
                        absl::StrCat("read history task file fail: ", data.status().message()));
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(*data);
  } catch (const nlohmann::json::exception& e) {
    return absl::DataLossError(absl::StrCat("unmarshal history task file fail: ", e.what()));
  }
  absl::StatusOr<HistoryTask> task = FromJson(j);
  if (!task.ok()) {
    return absl::DataLossError(
        absl::StrCat("unmarshal history task file fail: ", task.status().message()));
  }
  return task;
}

utils::Timer::Handle History::StartCleaning() const {
  return clock_.timer().Every(settings_.clean_interval, [this] { CleanHisTasks(); });
}

void History::CleanHisTasks() const {
  log_.Info("start to clean history tasks");
  DIR* d = opendir(dir_.c_str());
  if (!d) {
    log_.Error("list history task dir fail", {{"error", SysError("open", dir_, errno)}});
    return;
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() >= kPrefixLen && name.substr(0, kPrefixLen) == kPrefix) {
      names.emplace_back(name);
    }
  }
  const int read_err = errno;
  const int dir_fd = dirfd(d);
  if (read_err != 0) {
    closedir(d);
    log_.Error("list history task dir fail", {{"error", SysError("read", dir_, read_err)}});
    return;
  }
  std::sort(names.begin(), names.end());

  const absl::Time limit = clock_.Now() - settings_.max_age;
  for (const std::string& name : names) {
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
    if (!S_ISREG(st.st_mode) || absl::TimeFromTimespec(st.st_mtim) >= limit) continue;
    const std::string path = absl::StrCat(dir_, "/", name);
    log_.Info("remove expired history task", {{"path", path}});
    if (unlinkat(dir_fd, name.c_str(), 0) != 0) {
      log_.Info("remove history task file fail",
                {{"path", path}, {"error", SysError("remove", path, errno)}});
    } else {
      log_.Info("remove history task file success", {{"path", path}});
    }
  }
  closedir(d);
}

}  // namespace zintra::history
