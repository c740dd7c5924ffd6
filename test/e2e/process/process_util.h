// Helpers for tests that run real processes: start, wait with a bound, read titles, logs and
// the ports a process listens on. Every wait polls a condition until a deadline
// (testutil::Eventually); none sleeps for a fixed time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "test/util/eventually.h"

extern char** environ;

namespace zintra::e2e {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Processes take longer than threads: the bound of every wait here.
inline constexpr absl::Duration kProcessWait = absl::Seconds(20);

inline bool Eventually(const std::function<bool()>& cond, absl::Duration timeout = kProcessWait) {
  return testutil::Eventually(cond, timeout);
}

inline bool FileContains(const std::string& path, const std::string& text,
                         absl::Duration timeout = absl::Seconds(20)) {
  return Eventually([&] { return absl::StrContains(ReadFile(path), text); }, timeout);
}

// This process's environment without the agent's own process variables.
inline std::vector<std::string> CleanEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (absl::StartsWith(*e, "ZINTRA_FORK_ADDRS=") || absl::StartsWith(*e, "ZINTRA_DAEMON=")) {
      continue;
    }
    env.emplace_back(*e);
  }
  return env;
}

// Exit status (or 128 + signal) of our child `pid`, or nullopt if it is still running at the
// deadline.
inline std::optional<int> WaitExit(pid_t pid, absl::Duration timeout = absl::Seconds(20)) {
  std::optional<int> code;
  Eventually(
      [&] {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r < 0 && errno == ECHILD) return true;  // not (or no longer) our child
        if (r != pid) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout);
  return code;
}

// True when `pid` no longer runs (gone, or a zombie nobody has reaped yet).
inline bool Gone(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

inline bool WaitGone(pid_t pid, absl::Duration timeout = absl::Seconds(20)) {
  return Eventually([&] { return Gone(pid); }, timeout);
}

// The process title as listings show it (/proc/<pid>/cmdline, NULs as spaces, trailing ones
// dropped).
inline std::string Title(pid_t pid) {
  std::string s = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  while (!s.empty() && s.back() == '\0') s.pop_back();
  for (char& c : s) {
    if (c == '\0') c = ' ';
  }
  return s;
}

// Processes whose parent is `ppid` (any of its threads), from /proc.
inline std::vector<pid_t> ChildrenOf(pid_t ppid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    int pid = 0;
    if (!absl::SimpleAtoi(e.path().filename().string(), &pid)) continue;
    std::string stat = ReadFile(e.path().string() + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    // After ")": state, then the parent's pid.
    std::vector<std::string> fields = absl::StrSplit(stat.substr(paren + 2), ' ');
    int parent = 0;
    if (fields.size() > 1 && absl::SimpleAtoi(fields[1], &parent) && parent == ppid) {
      out.push_back(pid);
    }
  }
  return out;
}

// The TCP ports on which process `pid` listens: its socket descriptors matched against the
// listening sockets of /proc/<pid>/net/tcp and tcp6. Sorted; empty when there are none.
inline std::vector<int> ListeningPorts(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::vector<std::string> inodes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
    if (absl::StartsWith(target, "socket:[") && absl::EndsWith(target, "]")) {
      inodes.push_back(target.substr(8, target.size() - 9));
    }
  }
  std::vector<int> ports;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::istringstream lines(ReadFile(proc + table));
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
      std::vector<std::string> f = absl::StrSplit(line, ' ', absl::SkipEmpty());
      // sl, local address, remote address, state ("0A": listening), ..., inode (10th).
      if (f.size() < 10 || f[3] != "0A") continue;
      if (std::find(inodes.begin(), inodes.end(), f[9]) == inodes.end()) continue;
      const size_t colon = f[1].rfind(':');
      unsigned port = 0;
      if (colon != std::string::npos && absl::SimpleHexAtoi(f[1].substr(colon + 1), &port)) {
        ports.push_back(static_cast<int>(port));
      }
    }
  }
  std::sort(ports.begin(), ports.end());
  return ports;
}

// The one TCP port `pid` listens on once it listens on exactly one; 0 after `timeout`.
inline int ListeningPort(pid_t pid, absl::Duration timeout = kProcessWait) {
  int port = 0;
  Eventually(
      [&] {
        const std::vector<int> ports = ListeningPorts(pid);
        if (ports.size() == 1) port = ports[0];
        return port != 0;
      },
      timeout);
  return port;
}

// Connects, sends `request`, reads the whole answer; nullopt when the connection was refused
// or reset.
inline std::optional<std::string> Ask(const sockaddr* sa, socklen_t len,
                                      const std::string& request = "") {
  int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (connect(fd, sa, len) != 0) {
    close(fd);
    return std::nullopt;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (!request.empty() && send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                              static_cast<ssize_t>(request.size())) {
    close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[64];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

inline std::optional<std::string> AskTcp(int port, const std::string& request = "") {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return Ask(reinterpret_cast<sockaddr*>(&sa), sizeof(sa), request);
}

// One HTTP/1.1 GET of `path` on 127.0.0.1:`port`, connection closed after the answer.
inline std::optional<std::string> HttpGet(int port, const std::string& path) {
  return AskTcp(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

inline std::optional<std::string> AskUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  return Ask(reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
}

}  // namespace zintra::e2e
