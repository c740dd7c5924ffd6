/*
 * Writes log lines straight to a POSIX descriptor and swaps the file for a fresh one before it
 * would outgrow its limit. Write holds mu_ throughout and works in a fixed order: refuse, open if
 * needed, rotate if needed, write. Rotating a live file and finding a full one at open end in the
 * same rename-and-create step. A negative fd_ means no file is open, and a failed rotation leaves
 * it so, which makes the next write try to open again. Backups are recognised by name alone, so
 * naming and cleanup must agree on the name split and the time format.
 */
#include "lib/logger/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fmt/format.h"

namespace zintra::logger {
namespace {

constexpr int64_t kMegabyte = 1048576;
// %E3S prints exactly three decimals, as in 07.089, so names have a fixed width and sort by time.
// The pattern in RemoveOldBackupsLocked has to keep accepting what this one writes.
constexpr char kBackupTimeFormat[] = "%Y-%m-%dT%H-%M-%E3S";

struct NameParts {
  std::string dir;     // "" for the working directory
  std::string prefix;  // file name without extension, then "-"
  std::string ext;     // ".log", or ""
};

// Splits at the last dot: "/v/a.b.txt" gives "/v", "a.b-" and ".txt". Without a dot the split
// point is the end of the name, so "agent" gives "agent-" and an empty extension.
NameParts SplitName(const std::string& path) {
  std::filesystem::path p(path);
  NameParts parts;
  parts.dir = p.parent_path().string();
  std::string base = p.filename().string();
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) dot = base.size();
  parts.prefix = base.substr(0, dot) + "-";
  parts.ext = base.substr(dot);
  return parts;
}

absl::Status Errno(std::string_view what, const std::string& path, int err) {
  return absl::InternalError(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

}  // namespace

// Creates each prefix of the path in turn: "/var/log" tries "/var", then "/var/log". The empty
// prefix before a leading slash, doubled or trailing slashes and "." components name nothing new
// and are skipped. An empty `dir` succeeds without doing anything.
absl::Status MakeLogDir(const std::string& dir) {
  std::string cur;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    cur = dir.substr(0, slash);
    pos = slash + 1;
    if (cur.empty() || cur.back() == '/' || cur.ends_with("/.")) continue;
    if (::mkdir(cur.c_str(), 0755) == 0) continue;
    int err = errno;
    struct stat st;
    // Something already has this name. stat follows symbolic links, so a link to a directory is
    // accepted; anything else is reported as "not a directory" instead of "file exists".
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return Errno("mkdir", cur, err);
  }
  return absl::OkStatus();
}

RotatingFile::RotatingFile(RotatingFileOptions options)
    : options_([&] {
        // options_ is const, so the default must be settled before it is initialised.
        if (options.max_bytes <= 0) options.max_bytes = 100 * kMegabyte;
        return std::move(options);
      }()) {}

RotatingFile::~RotatingFile() {
  absl::MutexLock lock(&mu_);
  if (fd_ >= 0) ::close(fd_);
}

absl::Time RotatingFile::Now() const { return options_.now ? options_.now() : absl::Now(); }

std::string RotatingFile::BackupName(const std::string& path, absl::Time t) {
  NameParts parts = SplitName(path);
  std::string name =
      parts.prefix + absl::FormatTime(kBackupTimeFormat, t, absl::UTCTimeZone()) + parts.ext;
  return parts.dir.empty() ? name : (std::filesystem::path(parts.dir) / name).string();
}

absl::Status RotatingFile::Write(std::string_view line) {
  absl::MutexLock lock(&mu_);
  const int64_t len = static_cast<int64_t>(line.size());
  // Such a line would not fit even in an empty file, so it is turned away before any file is
  // opened or rotated. A line of exactly max_bytes passes.
  if (len > options_.max_bytes) {
    return absl::InvalidArgumentError(
        fmt::format("write length {} exceeds maximum file size {}", len, options_.max_bytes));
  }
  if (fd_ < 0) {
    if (absl::Status s = OpenExistingOrNewLocked(line.size()); !s.ok()) return s;
  }
  // A file may fill up exactly: with a limit of 100, 90 + 10 stays and 91 + 10 rotates. If the
  // open above has just rotated, size_ is 0 and this cannot fire again.
  if (size_ + len > options_.max_bytes) {
    if (absl::Status s = RotateLocked(); !s.ok()) return s;
  }
  while (!line.empty()) {
    // write may take only part of the data, so the loop carries on with the rest. size_ grows by
    // what was really written and stays right even if a later part fails.
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write", options_.path, errno);
    }
    size_ += n;
    line.remove_prefix(static_cast<size_t>(n));
  }
  return absl::OkStatus();
}

absl::Status RotatingFile::OpenExistingOrNewLocked(size_t write_len) {
  struct stat st;
  if (::stat(options_.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNewLocked();
    return Errno("stat", options_.path, errno);
  }
  // 95 bytes on disk plus a 10-byte line exceed a limit of 100, so the old file is moved aside
  // before it is ever opened.
  if (st.st_size + static_cast<int64_t>(write_len) > options_.max_bytes) return RotateLocked();
  int fd = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNewLocked();  // e.g. not writable: start a new file
  fd_ = fd;
  size_ = st.st_size;
  return absl::OkStatus();
}

// Expects no open descriptor. fd_ is set only once the new file is open, so every error return
// leaves it negative.
absl::Status RotatingFile::OpenNewLocked() {
  NameParts parts = SplitName(options_.path);
  if (!parts.dir.empty()) {
    if (absl::Status s = MakeLogDir(parts.dir); !s.ok()) {
      return absl::InternalError(
          fmt::format("can't make directories for new logfile: {}", std::string(s.message())));
    }
  }
  mode_t mode = 0644;
  bool existed = false;
  struct stat st;
  if (::stat(options_.path.c_str(), &st) == 0) {
    existed = true;
    mode = st.st_mode & 07777;
    absl::Time t = Now();
    std::string backup = BackupName(options_.path, t);
    // Never overwrite an earlier rotation: move on by a millisecond until the name is free.
    for (int i = 0; i < 1000 && ::access(backup.c_str(), F_OK) == 0; ++i) {
      t += absl::Milliseconds(1);
      backup = BackupName(options_.path, t);
    }
    if (::rename(options_.path.c_str(), backup.c_str()) != 0) {
      return absl::InternalError(fmt::format("can't rename log file: {}", std::strerror(errno)));
    }
  }
  int fd = ::open(options_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) {
    return absl::InternalError(
        fmt::format("can't open new logfile: open {}: {}", options_.path, std::strerror(errno)));
  }
  // The umask must not narrow the mode the file had before.
  (void)::fchmod(fd, mode);
  if (existed) (void)::fchown(fd, st.st_uid, st.st_gid);  // best effort, as when not root
  fd_ = fd;
  size_ = 0;
  return absl::OkStatus();
}

// Closes first and marks fd_ as closed, so a failure below cannot leave a stale descriptor.
// Backups are pruned only after the new file is open.
absl::Status RotatingFile::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (absl::Status s = OpenNewLocked(); !s.ok()) return s;
  RemoveOldBackupsLocked();
  return absl::OkStatus();
}

void RotatingFile::RemoveOldBackupsLocked() {
  if (options_.backups <= 0 && options_.age_days <= 0) return;
  NameParts parts = SplitName(options_.path);
  std::string dir = parts.dir.empty() ? "." : parts.dir;
  std::vector<std::pair<absl::Time, std::filesystem::path>> backups;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec)) continue;
    std::string name = entry.path().filename().string();
    // The length test guarantees a non-empty stamp and keeps the subtraction below from wrapping
    // round. The live file fails the prefix test, as "agent.log" does not begin with "agent-".
    if (name.size() <= parts.prefix.size() + parts.ext.size() || !name.starts_with(parts.prefix) ||
        !name.ends_with(parts.ext)) {
      continue;
    }
    std::string stamp =
        name.substr(parts.prefix.size(), name.size() - parts.prefix.size() - parts.ext.size());
    absl::Time t;
    std::string err;
    // Spares files of other logs that share the prefix: "agent-error.log" yields the stamp
    // "error", which is no time.
    if (!absl::ParseTime("%Y-%m-%dT%H-%M-%E*S", stamp, absl::UTCTimeZone(), &t, &err)) continue;
    backups.emplace_back(t, entry.path());
  }
  std::sort(backups.begin(), backups.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  // Age is taken from the time in the name, not from the file's modification time.
  const absl::Time cutoff = Now() - absl::Hours(24) * options_.age_days;
  for (size_t i = 0; i < backups.size(); ++i) {
    // The list is sorted newest first, so i counts the newer backups: with a limit of 3, indexes 0
    // to 2 stay.
    bool beyond_count = options_.backups > 0 && i >= static_cast<size_t>(options_.backups);
    bool too_old = options_.age_days > 0 && backups[i].first < cutoff;
    if (beyond_count || too_old) {
      std::error_code rm_ec;
      std::filesystem::remove(backups[i].second, rm_ec);
    }
  }
}

}  // namespace zintra::logger
