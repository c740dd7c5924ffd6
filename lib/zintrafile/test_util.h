// Test helpers for the store: a scratch directory and small file utilities.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "absl/time/time.h"
#include "test/util/temp_dir.h"

namespace zintra::zintrafile::testing {

using ScratchDir = testutil::TempDir;

inline void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the content is in the file before
  // the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, just like an empty file.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void SetMtime(const std::string& path, absl::Time t) {
  const struct timespec ts = absl::ToTimespec(t);
  // Access time first, then modification time; both get the same value.
  const struct timespec times[2] = {ts, ts};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow a final link, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace zintra::zintrafile::testing
