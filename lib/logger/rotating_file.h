// A log file that rotates itself by size.
//
// Lines go to `path` (opened on the first write, appending to an existing file). A write that
// would make the file larger than `max_bytes` first rotates it: the file is renamed, in its
// directory, to "<name>-<UTC time>.<ext>" with the time as 2021-03-04T05-06-07.089 (agent.log
// becomes agent-2021-03-04T05-06-07.089.log), and a new file is opened under `path` with the
// old file's mode and owner (rw-r--r-- for a brand-new file). If a rotated file of that name
// already exists (two rotations within one millisecond), the time is moved on by a millisecond
// instead of overwriting it. After a rotation the rotated files beyond the `backups` newest
// and those older than `age_days` are deleted. One line longer than `max_bytes` is refused.
//
// Thread-safe: writes are serialised by one lock, so lines never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "lib/logger/logger.h"

namespace zintra::logger {

struct RotatingFileOptions {
  std::string path;
  int64_t max_bytes = 100 * 1048576;  // <= 0 means 100 MB
  int backups = 0;                    // <= 0 keeps all
  int age_days = 0;                   // <= 0 removes none by age
  std::function<absl::Time()> now;    // rotation times; empty means absl::Now
};

class RotatingFile : public Sink {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  ~RotatingFile() override;

  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  absl::Status Write(std::string_view line) override;

  // The name a file rotated at `t` gets, for `path`.
  static std::string BackupName(const std::string& path, absl::Time t);

 private:
  absl::Status OpenExistingOrNewLocked(size_t write_len) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Moves an existing file aside and opens a fresh one.
  absl::Status OpenNewLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Status RotateLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void RemoveOldBackupsLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Time Now() const;

  const RotatingFileOptions options_;
  absl::Mutex mu_;
  int fd_ ABSL_GUARDED_BY(mu_) = -1;
  int64_t size_ ABSL_GUARDED_BY(mu_) = 0;
};

// Creates `dir` and its missing parents with mode rwxr-xr-x (less the umask). An existing
// directory is fine. Errors read "mkdir <dir>: <reason>".
absl::Status MakeLogDir(const std::string& dir);

}  // namespace zintra::logger
