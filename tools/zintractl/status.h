// The agent's status as "zintractl status" shows it, gathered from the local endpoint's
// answers and, for the process's own facts, from the pid file and /proc.
//
// Plain values and functions; thread-compatible.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "nlohmann/json.hpp"
#include "tools/zintractl/client.h"

namespace zintra::zintractl {

// Empty texts and negative numbers are "not available".
struct StatusInfo {
  std::string version;
  std::string id;
  std::string state;
  std::string upstream;
  int64_t uptime_seconds = -1;
  int64_t children = -1;
  int64_t pid = -1;
  std::string local;       // the local address asked
  std::string controller;  // the controller socket path; empty when disabled
};

// Asks the local endpoint behind `client` for the version and the queries "/id",
// "/agent/status" and "/upstream/current", then reads the process's facts from `pid_path`.
// Fails only when the agent cannot be reached or "/version" fails.
absl::StatusOr<StatusInfo> GatherStatus(HttpClient& client, const std::string& controller_path,
                                        const std::string& pid_path);

// Reads the pid file at `pid_path`; when it names a running agent (its process title ends in
// the agent's state, as "(RUNNING)"), fills `pid` and `uptime_seconds`, and `state` when still
// empty.
void FillFromProcess(const std::string& pid_path, StatusInfo* info);

// Seconds as "3d04h05m06s", "2h03m04s", "5m06s" or "7s".
std::string FormatUptime(int64_t seconds);

// Aligned rows; "-" where not available.
std::vector<std::pair<std::string, std::string>> StatusRows(const StatusInfo& info);
// One object; null where not available.
nlohmann::json StatusJson(const StatusInfo& info);

}  // namespace zintra::zintractl
