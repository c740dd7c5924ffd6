#include "agent/manager/task/module/env.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"

extern char** environ;

namespace zintra::module {
namespace {

constexpr const char* kRemoved[] = {"ZINTRA_DAEMON", "ZINTRA_FORK_ADDRS"};
constexpr const char* kStandardDirs[] = {"/bin", "/sbin", "/usr/bin", "/usr/sbin",
                                         "/usr/local/bin"};

absl::string_view NameOf(absl::string_view entry) {
  return entry.substr(0, std::min(entry.find('='), entry.size()));
}

std::vector<std::string> BuildSearchPath(absl::string_view path_value) {
  std::vector<std::string> out;
  for (absl::string_view elem : absl::StrSplit(path_value, ':')) {
    elem = absl::StripAsciiWhitespace(elem);
    if (!elem.empty()) out.emplace_back(elem);
  }
  for (const char* dir : kStandardDirs) {
    if (std::find(out.begin(), out.end(), dir) == out.end()) out.emplace_back(dir);
  }
  return out;
}

absl::StatusOr<Account> FromPasswd(const passwd& pw) {
  Account a;
  a.name = pw.pw_name ? pw.pw_name : "";
  a.uid = pw.pw_uid;
  a.gid = pw.pw_gid;
  a.home = pw.pw_dir ? pw.pw_dir : "";
  return a;
}

std::vector<char> PasswdBuffer() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  return std::vector<char>(size > 0 ? static_cast<size_t>(size) : 16384);
}

}  // namespace

TaskEnv GetTaskEnv(const std::vector<std::string>& env) {
  absl::string_view path_value;
  for (const std::string& entry : env) {
    if (NameOf(entry) == "PATH") {
      path_value = absl::string_view(entry).substr(5);
      break;
    }
  }
  TaskEnv out;
  out.search_path = BuildSearchPath(path_value);
  for (const std::string& entry : env) {
    const absl::string_view name = NameOf(entry);
    if (std::any_of(std::begin(kRemoved), std::end(kRemoved),
                    [&](const char* r) { return name == r; })) {
      continue;
    }
    if (name == "PATH") {
      out.env.push_back(absl::StrCat("PATH=", absl::StrJoin(out.search_path, ":")));
    } else {
      out.env.push_back(entry);
    }
  }
  return out;
}

TaskEnv GetTaskEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return GetTaskEnv(env);
}

absl::StatusOr<std::string> FindProgram(absl::string_view name,
                                        const std::vector<std::string>& search_path) {
  for (const std::string& dir : search_path) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string path = absl::StrCat(dir, dir.back() == '/' ? "" : "/", name);
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return absl::NotFoundError(absl::StrCat("executable file ", name, " not found in search path"));
}

absl::StatusOr<int64_t> ParseInt64(absl::string_view text) {
  absl::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  const char* end = digits.data() + digits.size();
  auto [p, ec] = std::from_chars(digits.data(), end, v);
  if (digits.empty() || (digits[0] == '-' && text[0] == '+') || ec == std::errc::invalid_argument ||
      p != end) {
    return absl::InvalidArgumentError(absl::StrCat("parse \"", text, "\": invalid syntax"));
  }
  if (ec == std::errc::result_out_of_range) {
    return absl::OutOfRangeError(absl::StrCat("parse \"", text, "\": value out of range"));
  }
  return v;
}

std::string ErrnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // GNU variant: returns the text
}

std::string ShellQuote(absl::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

absl::StatusOr<Account> CurrentAccount() {
  std::vector<char> buf = PasswdBuffer();
  passwd pw;
  passwd* found = nullptr;
  const uid_t uid = getuid();
  int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return absl::InternalError(ErrnoText(rc));
  if (!found) return absl::NotFoundError(absl::StrCat("unknown userid ", uid));
  return FromPasswd(pw);
}

absl::StatusOr<Account> LookupAccount(const std::string& name) {
  std::vector<char> buf = PasswdBuffer();
  passwd pw;
  passwd* found = nullptr;
  int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 && rc != ENOENT && rc != ESRCH) return absl::InternalError(ErrnoText(rc));
  if (!found) return absl::NotFoundError(absl::StrCat("unknown user ", name));
  return FromPasswd(pw);
}

}  // namespace zintra::module
