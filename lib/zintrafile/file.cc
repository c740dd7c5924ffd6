#include "lib/zintrafile/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "lib/utils/status_macros.h"
#include "lib/zintrafile/reader.h"

namespace zintra::zintrafile {
namespace {

// A plain non-negative decimal: no sign, no leading zero (except "0" itself).
bool IsPlainDecimal(absl::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> HomeDir() {
  long n = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(n > 0 ? static_cast<size_t>(n) : 16384, '\0');
  struct passwd pw;
  struct passwd* res = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr ||
      res->pw_dir == nullptr || res->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(res->pw_dir);
}

// `p` with repeated separators collapsed and trailing ones removed ("/" stays "/").
std::string CleanSlashes(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (char c : p) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string StoreBase(const std::string& root) { return root + "/" + kStoreDir; }

std::vector<std::string> ParentDirs(const std::vector<std::string>& comps) {
  return std::vector<std::string>(comps.begin(), comps.end() - 1);
}

}  // namespace

bool FilePath::Complete() const {
  return !system.empty() && !name.empty() && !md5.empty() && (size != 0 || md5 == kEmptyMd5);
}

std::vector<std::string> FilePath::Components() const {
  std::vector<std::string> out;
  if (!system.empty()) out.push_back(system);
  for (absl::string_view d : absl::StrSplit(dir, '/', absl::SkipEmpty())) out.emplace_back(d);
  out.push_back(absl::StrCat(name, ".", size, ".", md5));
  return out;
}

absl::StatusOr<std::string> FilePath::GetZintraPath() const {
  if (!Complete()) return absl::InvalidArgumentError("file path miss field");
  return absl::StrCat(kScheme, absl::StrJoin(Components(), "/"));
}

absl::StatusOr<FilePath> ParseZintraPath(std::string_view address_in) {
  // Debian's Abseil has a string_view of its own.
  const absl::string_view address(address_in.data(), address_in.size());
  const absl::string_view scheme = kScheme;
  if (address.size() < scheme.size() || !absl::StartsWith(address, scheme)) {
    return absl::InvalidArgumentError(
        absl::StrFormat("path %s does not start with %s", address, scheme));
  }
  const auto invalid = [&] {
    return absl::InvalidArgumentError(absl::StrFormat("path %s is invalid", address));
  };
  // A NUL would cut the path short in the system calls, past the component checks below.
  if (address.find('\0') != absl::string_view::npos) return invalid();
  std::vector<absl::string_view> comps = absl::StrSplit(address.substr(scheme.size()), '/');
  if (comps.size() < 2) return invalid();
  for (absl::string_view c : comps) {
    if (c == "." || c == "..") return invalid();
  }
  std::vector<absl::string_view> parts = absl::StrSplit(comps.back(), '.');
  if (parts.size() < 3) {
    return absl::InvalidArgumentError(
        absl::StrFormat("path %s format must like name.size.md5", address));
  }
  FilePath p;
  const absl::string_view size_text = parts[parts.size() - 2];
  if (!IsPlainDecimal(size_text) || !absl::SimpleAtoi(size_text, &p.size)) {
    return absl::InvalidArgumentError(absl::StrFormat("path %s's size is not number", address));
  }
  p.system = std::string(comps.front());
  p.dir = absl::StrJoin(comps.begin() + 1, comps.end() - 1, "/");
  p.name = absl::StrJoin(parts.begin(), parts.end() - 2, ".");
  p.md5 = std::string(parts.back());
  return p;
}

bool IsDiskFree(const std::string& dir, int64_t bytes) {
  if (bytes <= 0) return true;
  struct statfs st;
  if (::statfs(dir.c_str(), &st) != 0) return false;
  if (st.f_files != 0 && st.f_ffree < 1) return false;
  if (st.f_bsize <= 0) return false;
  // Free blocks times block size >= bytes, without overflowing the product.
  const uint64_t bsize = static_cast<uint64_t>(st.f_bsize);
  const uint64_t need_blocks = (static_cast<uint64_t>(bytes) + bsize - 1) / bsize;
  return static_cast<uint64_t>(st.f_bfree) >= need_blocks;
}

Store::Store(const std::vector<std::string>& root_dirs, int64_t write_timeout_seconds,
             const utils::Clock& clock)
    : write_timeout_(absl::Seconds(write_timeout_seconds > 0 ? write_timeout_seconds : 5)),
      clock_(clock) {
  std::optional<std::optional<std::string>> home;
  for (const std::string& d : root_dirs) {
    if (d.empty()) continue;
    if (d[0] == '~') {
      if (!home.has_value()) home = HomeDir();
      if (!home->has_value()) continue;
      root_dirs_.push_back(CleanSlashes(**home + d.substr(1)));
      continue;
    }
    root_dirs_.push_back(CleanSlashes(d));
  }
}

std::string Store::LocalPath(const std::string& root, const std::vector<std::string>& comps) const {
  return CleanSlashes(absl::StrCat(StoreBase(root), "/", absl::StrJoin(comps, "/")));
}

absl::StatusOr<std::vector<std::string>> Store::UsableRoots(const FilePath& path,
                                                            int64_t need) const {
  if (!path.Complete()) return absl::InvalidArgumentError("file path miss field");
  std::vector<std::string> out;
  for (const std::string& root : root_dirs_) {
    struct stat st;
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!IsDiskFree(root, need)) continue;
    out.push_back(root);
  }
  if (out.empty()) return absl::ResourceExhaustedError("no available local path found");
  return out;
}

absl::StatusOr<std::vector<std::string>> Store::NewLocalPaths(const FilePath& path,
                                                              int64_t need) const {
  std::vector<std::string> roots;
  ZINTRA_ASSIGN_OR_RETURN(roots, UsableRoots(path, need));
  std::vector<std::string> out;
  const std::vector<std::string> comps = path.Components();
  for (const std::string& root : roots) out.push_back(LocalPath(root, comps));
  return out;
}

absl::StatusOr<FileInfo> Store::Stat(std::string_view address) const {
  absl::StatusOr<FilePath> parsed = ParseZintraPath(address);
  if (!parsed.ok()) return parsed.status();
  FileInfo info;
  info.path = *std::move(parsed);
  info.size = info.path.size;
  info.md5 = info.path.md5;
  const std::vector<std::string> comps = info.path.Components();
  std::optional<struct stat> found;
  for (const std::string& root : root_dirs_) {
    info.root = root;
    info.local_path = LocalPath(root, comps);
    struct stat st;
    if (::lstat(info.local_path.c_str(), &st) == 0) {
      found = st;
      break;
    }
  }
  if (!found.has_value()) {
    info.state = FileState::kFileNotExist;
    info.description = "file not exist";
    return info;
  }
  const int64_t actual = found->st_size;
  if (!S_ISREG(found->st_mode)) {
    info.state = FileState::kFileIncorrect;
    info.description = "file is not a regular file";
  } else if (actual == info.size) {
    info.state = FileState::kFileOK;
    info.description = "file is ok";
  } else if (actual > info.size) {
    info.state = FileState::kFileIncorrect;
    info.description =
        absl::StrFormat("file size is %d, greater than needed %d", actual, info.size);
  } else {
    const absl::Time limit = clock_.Now() - write_timeout_;
    const absl::Time mtime = absl::TimeFromTimespec(found->st_mtim);
    if (mtime > limit) {
      info.state = FileState::kFileWriting;
      info.description =
          absl::StrFormat("file size is %d(need %d) and is writing", actual, info.size);
    } else {
      info.state = FileState::kFileIncorrect;
      info.description =
          absl::StrFormat("file size is %d(need %d) and expired(%s)", actual, info.size,
                          absl::FormatTime("%Y-%m-%dT%H:%M:%E*S%Ez", limit, absl::LocalTimeZone()));
    }
  }
  return info;
}

absl::StatusOr<std::unique_ptr<ZintraReader>> Store::NewZintraReader(
    const zintrasync::ContextPtr& ctx, std::string_view address) const {
  absl::StatusOr<FileInfo> info = Stat(address);
  if (!info.ok()) return info.status();
  if (info->state == FileState::kFileNotExist) return absl::NotFoundError("file not found");
  if (info->state == FileState::kFileIncorrect) {
    return absl::DataLossError("file at server is incorrect");
  }
  const std::vector<std::string> comps = info->path.Components();
  absl::StatusOr<UniqueFd> dir = OpenParentBeneath(StoreBase(info->root), ParentDirs(comps), false);
  if (!dir.ok()) return dir.status();
  UniqueFd fd(::openat(dir->get(), comps.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return ErrnoStatus(errno, "open " + info->local_path);
  return std::make_unique<ZintraReader>(std::move(fd), info->size, ctx);
}

absl::StatusOr<LocalFile> Store::CreateLocal(const std::string& root, const FilePath& path) const {
  const std::string base = StoreBase(root);
  if (::mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) {
    return ErrnoStatus(errno, "mkdir " + base);
  }
  const std::vector<std::string> comps = path.Components();
  absl::StatusOr<UniqueFd> dir = OpenParentBeneath(base, ParentDirs(comps), true);
  if (!dir.ok()) return dir.status();
  LocalFile out;
  out.root = root;
  out.path = LocalPath(root, comps);
  out.fd = UniqueFd(::openat(dir->get(), comps.back().c_str(),
                             O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.fd.valid()) return ErrnoStatus(errno, "open " + out.path);
  return out;
}

absl::Status Store::RemoveLocal(const std::string& root, const FilePath& path) const {
  const std::vector<std::string> comps = path.Components();
  absl::StatusOr<UniqueFd> dir = OpenParentBeneath(StoreBase(root), ParentDirs(comps), false);
  if (!dir.ok()) return absl::IsNotFound(dir.status()) ? absl::OkStatus() : dir.status();
  if (::unlinkat(dir->get(), comps.back().c_str(), 0) != 0 && errno != ENOENT) {
    return ErrnoStatus(errno, "remove " + LocalPath(root, comps));
  }
  return absl::OkStatus();
}

absl::Status Store::Touch(const std::string& root, const FilePath& path, absl::Time t) const {
  const std::vector<std::string> comps = path.Components();
  absl::StatusOr<UniqueFd> dir = OpenParentBeneath(StoreBase(root), ParentDirs(comps), false);
  if (!dir.ok()) return dir.status();
  const struct timespec ts = absl::ToTimespec(t);
  const struct timespec times[2] = {ts, ts};
  if (::utimensat(dir->get(), comps.back().c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return ErrnoStatus(errno, "touch " + LocalPath(root, comps));
  }
  return absl::OkStatus();
}

std::map<std::string, std::vector<std::string>> Store::GetSystemDirs() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& root : root_dirs_) {
    const std::string base = StoreBase(root);
    DIR* d = ::opendir(base.c_str());
    if (d == nullptr) continue;
    while (struct dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode)) continue;
      out[std::string(name)].push_back(base + "/" + std::string(name));
    }
    ::closedir(d);
  }
  return out;
}

}  // namespace zintra::zintrafile
