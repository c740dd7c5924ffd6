// The agent's id at start-up, set before anything connects: the configured one, else (in a
// hot-restart successor) the predecessor's, else none, and the id worker asks the upstream.
//
// Thread-safe (the id lives in the process-wide agentid); called once by the composition root.
#pragma once

#include <functional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "lib/logger/logger.h"
#include "nlohmann/json.hpp"

namespace zintra::agent {

// The predecessor's query path that answers its id.
inline constexpr char kParentIDPath[] = "/query/id";

// Fetches the JSON answer of `path` ("/query/id") from the predecessor's local server (in
// production http::GetJson on "http://" + rpc.local.address + path, time-out 1 second).
using ParentQueryFunc = std::function<absl::StatusOr<nlohmann::json>(const std::string& path)>;

// Leaves a non-empty id as it is. Otherwise takes `conf_id` (core.id, or the command line's)
// when non-empty; else, when `is_child` (a hot-restart successor), the predecessor's id, even
// an empty one; else leaves the id empty. A predecessor that cannot be asked, or whose answer
// is no JSON string, fails with "get id from parent fail: %v".
absl::Status SetID(const std::string& conf_id, bool is_child, const ParentQueryFunc& parent_query,
                   const logger::Logger& log);

}  // namespace zintra::agent
