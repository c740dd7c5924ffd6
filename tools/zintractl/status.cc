#include "tools/zintractl/status.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"

namespace zintra::zintractl {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The state at the end of an agent's process title, or empty.
std::string TitleState(int64_t pid) {
  std::string s = Read("/proc/" + std::to_string(pid) + "/cmdline");
  while (!s.empty() && s.back() == '\0') s.pop_back();
  for (const char* state : {"INIT", "RUNNING", "RESTARTING", "STOPPING"}) {
    if (absl::EndsWith(s, std::string("(") + state + ")")) return state;
  }
  return "";
}

// Seconds since the process started, from /proc, or -1.
int64_t ProcessAge(int64_t pid) {
  const std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return -1;
  // After ")": state is field 3 of the whole line; starttime is field 22.
  const std::vector<std::string> fields = absl::StrSplit(stat.substr(paren + 2), ' ');
  uint64_t start_ticks = 0;
  if (fields.size() < 20 || !absl::SimpleAtoi(fields[19], &start_ticks)) return -1;
  double up = 0;
  const std::vector<std::string> uptime = absl::StrSplit(Read("/proc/uptime"), ' ');
  if (uptime.empty() || !absl::SimpleAtod(uptime[0], &up)) return -1;
  const long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) return -1;
  const double age = up - static_cast<double>(start_ticks) / static_cast<double>(hz);
  return age < 0 ? 0 : static_cast<int64_t>(age);
}

std::string OrDash(const std::string& s) { return s.empty() ? "-" : s; }
std::string OrDash(int64_t n) { return n < 0 ? "-" : std::to_string(n); }
nlohmann::json OrNull(const std::string& s) {
  return s.empty() ? nlohmann::json() : nlohmann::json(s);
}
nlohmann::json OrNull(int64_t n) { return n < 0 ? nlohmann::json() : nlohmann::json(n); }

}  // namespace

void FillFromProcess(const std::string& pid_path, StatusInfo* info) {
  if (pid_path.empty()) return;
  int64_t pid = 0;
  if (!absl::SimpleAtoi(absl::StripAsciiWhitespace(Read(pid_path)), &pid) || pid <= 0) return;
  const std::string state = TitleState(pid);
  if (state.empty()) return;  // a stale pid file: that process is no agent
  info->pid = pid;
  info->uptime_seconds = ProcessAge(pid);
  if (info->state.empty()) info->state = state;
}

std::string FormatUptime(int64_t s) {
  if (s < 0) return "-";
  const int64_t d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60, sec = s % 60;
  if (d > 0) return absl::StrFormat("%dd%02dh%02dm%02ds", d, h, m, sec);
  if (h > 0) return absl::StrFormat("%dh%02dm%02ds", h, m, sec);
  if (m > 0) return absl::StrFormat("%dm%02ds", m, sec);
  return absl::StrFormat("%ds", sec);
}

std::vector<std::pair<std::string, std::string>> StatusRows(const StatusInfo& i) {
  return {{"version", OrDash(i.version)},
          {"id", OrDash(i.id)},
          {"state", OrDash(i.state)},
          {"upstream", OrDash(i.upstream)},
          {"uptime", FormatUptime(i.uptime_seconds)},
          {"children", OrDash(i.children)},
          {"pid", OrDash(i.pid)},
          {"local", OrDash(i.local)},
          {"controller", OrDash(i.controller)}};
}

nlohmann::json StatusJson(const StatusInfo& i) {
  return {{"version", OrNull(i.version)},
          {"id", OrNull(i.id)},
          {"state", OrNull(i.state)},
          {"upstream", OrNull(i.upstream)},
          {"uptime", i.uptime_seconds < 0 ? nlohmann::json()
                                          : nlohmann::json(FormatUptime(i.uptime_seconds))},
          {"uptime_seconds", OrNull(i.uptime_seconds)},
          {"children", OrNull(i.children)},
          {"pid", OrNull(i.pid)},
          {"local", OrNull(i.local)},
          {"controller", OrNull(i.controller)}};
}

absl::StatusOr<StatusInfo> GatherStatus(HttpClient& client, const std::string& controller_path,
                                        const std::string& pid_path) {
  absl::StatusOr<nlohmann::json> version = CallJson(client, "GET", "/version", "");
  if (!version.ok()) return version.status();
  StatusInfo info;
  info.version = version->value("version", "");
  info.local = client.address();
  info.controller = controller_path;
  for (const std::string path : {"/id", "/agent/status", "/upstream/current"}) {
    absl::StatusOr<nlohmann::json> j = CallJson(client, "GET", "/query" + path, "");
    // Queries a build or a state may lack are not available rather than failures (the agent
    // answers 404, or 500 for a query that cannot be answered now); a lost connection is one.
    if (absl::IsFailedPrecondition(j.status()) || absl::IsInternal(j.status())) continue;
    if (!j.ok()) return j.status();
    const nlohmann::json& v = *j;
    if (path == "/id" && v.is_string()) info.id = v.get<std::string>();
    if (path == "/upstream/current" && v.is_string()) info.upstream = v.get<std::string>();
    if (path == "/agent/status" && v.is_object()) {
      if (v.contains("state") && v["state"].is_string()) info.state = v["state"];
      if (v.contains("children") && v["children"].is_array()) {
        info.children = static_cast<int64_t>(v["children"].size());
      }
      if (info.id.empty() && v.contains("id") && v["id"].is_string()) info.id = v["id"];
    }
  }
  FillFromProcess(pid_path, &info);
  return info;
}

}  // namespace zintra::zintractl
