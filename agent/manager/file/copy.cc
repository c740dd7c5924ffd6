// FileManager::Copy: placing a stored file at a destination.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "agent/manager/file/manager.h"
#include "lib/utils/utils.h"
#include "lib/zintrafile/md5.h"

namespace zintra::file {
namespace {

using zintrafile::ErrnoStatus;

size_t LookupBufSize() {
  const long n = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  return n > 0 ? static_cast<size_t>(n) : 16384;
}

absl::StatusOr<uid_t> LookupUser(const std::string& name) {
  std::string buf(LookupBufSize(), '\0');
  struct passwd pw;
  struct passwd* res = nullptr;
  const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
  if (rc != 0) return ErrnoStatus(rc, "user: lookup " + name);
  if (res == nullptr) return absl::NotFoundError("user: unknown user " + name);
  return res->pw_uid;
}

absl::StatusOr<gid_t> LookupGroup(const std::string& name) {
  std::string buf(LookupBufSize() * 4, '\0');
  struct group gr;
  struct group* res = nullptr;
  const int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res);
  if (rc != 0) return ErrnoStatus(rc, "group: lookup " + name);
  if (res == nullptr) return absl::NotFoundError("group: unknown group " + name);
  return res->gr_gid;
}

absl::StatusOr<std::string> UserName(uid_t uid) {
  std::string buf(LookupBufSize(), '\0');
  struct passwd pw;
  struct passwd* res = nullptr;
  const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
  if (rc != 0) return ErrnoStatus(rc, absl::StrCat("user: lookup userid ", uid));
  if (res == nullptr) return absl::NotFoundError(absl::StrCat("user: unknown userid ", uid));
  return std::string(res->pw_name);
}

absl::StatusOr<std::string> GroupName(gid_t gid) {
  std::string buf(LookupBufSize() * 4, '\0');
  struct group gr;
  struct group* res = nullptr;
  const int rc = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &res);
  if (rc != 0) return ErrnoStatus(rc, absl::StrCat("group: lookup groupid ", gid));
  if (res == nullptr) return absl::NotFoundError(absl::StrCat("group: unknown groupid ", gid));
  return std::string(res->gr_name);
}

// An octal number of at most 32 bits.
absl::StatusOr<uint32_t> ParseMode(const std::string& mode) {
  if (mode.empty() || mode.find_first_not_of("01234567") != std::string::npos) {
    return absl::InvalidArgumentError(
        absl::StrFormat("parse mode fail: parsing \"%s\": invalid syntax", mode));
  }
  errno = 0;
  const unsigned long long v = std::strtoull(mode.c_str(), nullptr, 8);
  if (errno == ERANGE || v > 0xffffffffULL) {
    return absl::InvalidArgumentError(
        absl::StrFormat("parse mode fail: parsing \"%s\": value out of range", mode));
  }
  return static_cast<uint32_t>(v);
}

// Applies the request's owner, group and mode to the open file `fd`. The owner goes first:
// changing it clears the set-user-id and set-group-id bits, which the mode may set again.
absl::Status SetAttr(int fd, const CopyRequest& req) {
  if (req.user.empty() && req.group.empty() && req.mode.empty()) return absl::OkStatus();
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::optional<uint32_t> mode;
  if (!req.user.empty()) {
    absl::StatusOr<uid_t> u = LookupUser(req.user);
    if (!u.ok()) return u.status();
    uid = *u;
  }
  if (!req.group.empty()) {
    absl::StatusOr<gid_t> g = LookupGroup(req.group);
    if (!g.ok()) return g.status();
    gid = *g;
  }
  if (!req.mode.empty()) {
    absl::StatusOr<uint32_t> m = ParseMode(req.mode);
    if (!m.ok()) return m.status();
    mode = *m & 07777;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoStatus(errno, "stat");
  if ((uid && *uid != st.st_uid) || (gid && *gid != st.st_gid)) {
    if (::fchown(fd, uid ? *uid : static_cast<uid_t>(-1), gid ? *gid : static_cast<gid_t>(-1)) !=
        0) {
      return ErrnoStatus(errno, "chown");
    }
    if (::fstat(fd, &st) != 0) return ErrnoStatus(errno, "stat");
  }
  if (mode && (st.st_mode & 07777) != *mode) {
    if (::fchmod(fd, static_cast<mode_t>(*mode)) != 0) return ErrnoStatus(errno, "chmod");
  }
  return absl::OkStatus();
}

absl::Status Wrap(const char* what, const absl::Status& st) {
  return absl::Status(st.code(), absl::StrCat(what, st.message()));
}

}  // namespace

absl::Status FileManager::CopyData(const zintrasync::ContextPtr& ctx,
                                   zintrafile::ZintraReader& reader, int fd, int64_t* count,
                                   std::string* md5_out) {
  std::string buf(static_cast<size_t>(std::max<int64_t>(settings_.chunk_size, 32768)), '\0');
  zintrafile::Md5 md5;
  while (true) {
    absl::StatusOr<size_t> n = reader.Read(absl::MakeSpan(buf));
    if (!n.ok()) {
      if (zintrafile::IsEOF(n.status())) break;
      return n.status();
    }
    if (*n == 0) {
      log_.Debug("src file is writing, wait a moment");
      ctx->WaitFor(settings_.read_wait);
      continue;
    }
    ssize_t w;
    do {
      w = ::write(fd, buf.data(), *n);
    } while (w < 0 && errno == EINTR);
    if (w < 0) return ErrnoStatus(errno, "write");
    if (static_cast<size_t>(w) != *n) {
      return absl::DataLossError(absl::StrFormat("read %d but write %d", *n, w));
    }
    md5.Update(std::string_view(buf.data(), *n));
    *count += static_cast<int64_t>(*n);
  }
  *md5_out = md5.HexDigest();
  return absl::OkStatus();
}

absl::Status FileManager::Copy(const zintrasync::ContextPtr& ctx, const CopyRequest& request) {
  CopyRequest req = request;
  if (req.src.empty()) return absl::InvalidArgumentError("need src path");
  if (req.dst.empty() || req.dst[0] != '/') {
    return absl::InvalidArgumentError("dst must be absolute path");
  }
  if (req.dst.back() == '/') return absl::InvalidArgumentError("dst must not be directory");
  if (req.dst.find('\0') != std::string::npos) {
    return absl::InvalidArgumentError("dst path is invalid");
  }
  absl::StatusOr<zintrafile::FilePath> src = zintrafile::ParseZintraPath(req.src);
  if (!src.ok()) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "src(%s) invalid, maybe server download file fail, see log for detail", req.src));
  }

  // The destination itself is examined, never what a link there points to: a link is replaced
  // by the new file and lends it no attributes.
  struct stat st;
  if (::lstat(req.dst.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return absl::FailedPreconditionError("dst exists but is a directory");
    if (S_ISREG(st.st_mode)) {
      if (st.st_size == src->size &&
          (src->size == 0 || zintrafile::Md5OfFile(req.dst) == src->md5)) {
        zintrafile::UniqueFd fd(::open(req.dst.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        absl::Status set = fd.valid() ? SetAttr(fd.get(), req) : ErrnoStatus(errno, "open");
        if (!set.ok()) return Wrap("set file attr fail: ", set);
        return absl::OkStatus();
      }
      if (req.user.empty()) {
        absl::StatusOr<std::string> u = UserName(st.st_uid);
        if (!u.ok()) return Wrap("dst exists but get user fail: ", u.status());
        req.user = *u;
      }
      if (req.group.empty()) {
        absl::StatusOr<std::string> g = GroupName(st.st_gid);
        if (!g.ok()) return Wrap("dst exists but get group fail: ", g.status());
        req.group = *g;
      }
      if (req.mode.empty()) req.mode = absl::StrFormat("%o", st.st_mode & 07777);
    }
  } else if (errno != ENOENT) {
    return Wrap("dst exists but get its info fail: ", ErrnoStatus(errno, "lstat " + req.dst));
  }

  const size_t slash = req.dst.rfind('/');
  const std::string tmp = absl::StrCat(req.dst.substr(0, slash + 1), ".", req.dst.substr(slash + 1),
                                       ".", utils::RandStringRunes(5));
  absl::StatusOr<std::unique_ptr<zintrafile::ZintraReader>> reader = GetFileReader(ctx, req.src);
  if (!reader.ok()) return Wrap("GetFileReader fail: ", reader.status());

  // Exclusive and without following links: nothing that already lies at the temporary path is
  // written through.
  zintrafile::UniqueFd fd(
      ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    const absl::Status err = ErrnoStatus(errno, "open " + tmp);
    return absl::Status(
        err.code(), absl::StrFormat("create tmpfile(%s) at dst dir fail: %s", tmp, err.message()));
  }
  struct Cleanup {
    zintrafile::UniqueFd& fd;
    const std::string& tmp;
    const logger::Logger& log;
    ~Cleanup() {
      fd.Reset().IgnoreError();
      log.Debug("copy file finish, remove tmp file", {{"path", tmp}});
      ::unlink(tmp.c_str());
    }
  } cleanup{fd, tmp, log_};

  int64_t count = 0;
  std::string md5;
  absl::Status st_copy = CopyData(ctx, **reader, fd.get(), &count, &md5);
  if (!st_copy.ok()) return Wrap("copy file fail: ", st_copy);
  absl::Status set = SetAttr(fd.get(), req);
  if (!set.ok()) return Wrap("set file attr fail: ", set);
  if (count != src->size) {
    return absl::DataLossError(
        absl::StrFormat("file size incorrect: %d(need) - %d(real)", src->size, count));
  }
  if (md5 != src->md5) {
    return absl::DataLossError(
        absl::StrFormat("file md5 incorrect: %s(need) - %s(real)", src->md5, md5));
  }
  // On disk before it takes the destination's name, so that a crash leaves the old file or the
  // whole new one.
  if (::fsync(fd.get()) != 0) return Wrap("copy file fail: ", ErrnoStatus(errno, "fsync"));
  if (::rename(tmp.c_str(), req.dst.c_str()) != 0) {
    return Wrap(absl::StrFormat("rename tmp file to dst %s fail: ", req.dst).c_str(),
                ErrnoStatus(errno, "rename"));
  }
  return absl::OkStatus();
}

}  // namespace zintra::file
