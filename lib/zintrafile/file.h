// The file address and the local file store.
//
// A file is named by an address "zintra://<system>/<dir...>/<name>.<size>.<md5>". The address
// carries the expected size and MD5, so the store keeps no index: the state of a stored file
// follows from its name, its size and its modification time alone. A file of address A lies
// in one of the root directories at <root>/.zintra/<path of A after the scheme>; downloads
// write straight to that path, so a file smaller than its address says is still being written
// (FileWriting) until it has not grown for the write time-out, after which it is broken
// (FileIncorrect).
//
// Containment: an address never names a path outside a root's ".zintra" tree. Parsing refuses
// "." and ".." components and NUL bytes, and every operation that opens, creates, touches or
// removes a stored file walks the components below ".zintra" without following symbolic links
// (a link planted inside the store is refused, never followed). The root directories
// themselves and their ".zintra" are the operator's layout and may be links. Stat is one
// lstat(2) of the whole path per root (it reads no content; a file seen through a planted
// link can be classified but never opened, created, touched or removed).
//
// Thread-safe: a Store is immutable after construction; all state lives on disk.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "lib/logger/logger.h"
#include "lib/utils/clock.h"
#include "lib/zintrafile/beneath.h"
#include "lib/zintrasync/context.h"

namespace zintra::zintrafile {

inline constexpr char kScheme[] = "zintra://";
// The MD5 of no bytes: an empty file must carry it (a size of 0 with any other MD5 is an
// incomplete address).
inline constexpr char kEmptyMd5[] = "d41d8cd98f00b204e9800998ecf8427e";
// The directory under each root that holds the store.
inline constexpr char kStoreDir[] = ".zintra";

// A parsed file address.
struct FilePath {
  std::string system;  // first component
  std::string dir;     // middle components joined with "/" (possibly empty)
  std::string name;    // file name without size and MD5 (may contain dots)
  int64_t size = 0;    // expected size in bytes
  std::string md5;     // expected MD5, hexadecimal text

  // System, name and MD5 set, and a size other than 0 unless the MD5 is that of no bytes.
  bool Complete() const;
  // "zintra://" + system/dir/name.size.md5, cleaned; "file path miss field" when incomplete.
  absl::StatusOr<std::string> GetZintraPath() const;
  // The path components below ".zintra": system, the non-empty directory components, and the
  // file name "name.size.md5".
  std::vector<std::string> Components() const;
};

// Parses an address. Errors: "path %s does not start with zintra://", "path %s is invalid"
// (fewer than two components, a "." or ".." component, a NUL byte), "path %s format must like
// name.size.md5", "path %s's size is not number" (also for a sign, leading zeros or a negative
// size: only the plain decimal form names the file a download writes).
absl::StatusOr<FilePath> ParseZintraPath(std::string_view address);

// True when `bytes` <= 0, or when the file system of `dir` has at least `bytes` free (blocks
// reserved for the superuser count) and a free inode (file systems that keep no inode count
// report none and pass). False when the file system cannot be queried.
bool IsDiskFree(const std::string& dir, int64_t bytes);

enum class FileState : int {
  kFileOK = 0,
  kFileWriting = 1,
  kFileNotExist = 2,
  kFileIncorrect = 3,
};

struct FileInfo {
  FilePath path;
  int64_t size = 0;  // expected size
  std::string md5;   // expected MD5
  FileState state = FileState::kFileNotExist;
  std::string root;        // root directory where the file was found (last root when missing)
  std::string local_path;  // <root>/.zintra/...
  std::string description;
};

// An open stored file created for a download.
struct LocalFile {
  UniqueFd fd;
  std::string root;
  std::string path;
};

class ZintraReader;

class Store {
 public:
  // `root_dirs` in order: empty entries are dropped; an entry that begins with "~" has that
  // "~" replaced by the home directory of the user running the process (dropped when it
  // cannot be found). `write_timeout_seconds` <= 0 means 5. `clock` must outlive the store.
  Store(const std::vector<std::string>& root_dirs, int64_t write_timeout_seconds,
        const utils::Clock& clock = utils::RealClock::Get());

  const std::vector<std::string>& root_dirs() const { return root_dirs_; }
  absl::Duration write_timeout() const { return write_timeout_; }

  // One local path per usable root directory (exists, is a directory, IsDiskFree(need)), in
  // order. "file path miss field" / "no available local path found".
  absl::StatusOr<std::vector<std::string>> NewLocalPaths(const FilePath& path, int64_t need) const;
  // The usable root directories themselves (same rules and errors).
  absl::StatusOr<std::vector<std::string>> UsableRoots(const FilePath& path, int64_t need) const;

  // The first root directory holding the address's file, classified; the parse error.
  absl::StatusOr<FileInfo> Stat(std::string_view address) const;

  // A reader over the stored file: "file not found", "file at server is incorrect", or the
  // Stat or open error.
  absl::StatusOr<std::unique_ptr<ZintraReader>> NewZintraReader(const zintrasync::ContextPtr& ctx,
                                                                std::string_view address) const;

  // Creates the parent directories (0755) and the file (read-write, 0666 less umask,
  // truncated) at `path`'s place under `root`.
  absl::StatusOr<LocalFile> CreateLocal(const std::string& root, const FilePath& path) const;
  // Removes the stored file of `path` under `root` (a missing file is no error).
  absl::Status RemoveLocal(const std::string& root, const FilePath& path) const;
  // Sets the access and modification times of the stored file of `path` under `root`.
  absl::Status Touch(const std::string& root, const FilePath& path, absl::Time t) const;

  // System name -> its directories, one per root whose ".zintra" holds a directory of that
  // name (not a link). Roots whose ".zintra" cannot be listed are skipped.
  std::map<std::string, std::vector<std::string>> GetSystemDirs() const;

  // Removes every file and directory below the system directories last modified before
  // `limit`, without following links, children before their directory; non-empty directories
  // stay. Logs through `log`.
  void CleanExpiredFiles(absl::Time limit, const logger::Logger& log) const;

 private:
  std::string LocalPath(const std::string& root, const std::vector<std::string>& comps) const;

  std::vector<std::string> root_dirs_;
  absl::Duration write_timeout_;
  const utils::Clock& clock_;  // not owned
};

}  // namespace zintra::zintrafile
