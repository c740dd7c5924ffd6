// The HTTP routes of the local protocol's gRPC methods, as data for the JSON gateway.
//
// Constant data; thread-safe.
#pragma once

#include <vector>

#include "lib/gateway/convert.h"

namespace zintra::local {

// local.Status: GET /version, PUT and GET /log/level, PUT /limit/qps, PUT /limit/bandwidth,
// GET /limit.
const std::vector<gateway::Route>& StatusRoutes();
// local.Event: GET /event (Subscribe, topic from the query string), POST /event (Push).
const std::vector<gateway::Route>& EventRoutes();

}  // namespace zintra::local
