// The process-wide registry of diagnostic queries: named JSON answers served over HTTP under
// "/query" (the local server mounts QueryHandler() at "/query/").
//
// Every subsystem registers its queries from its Init(), on the main thread, before any
// server starts; the HTTP workers read the table afterwards. A query answers a JSON value,
// no value (404 "data not found\n") or an error (500 "query fail: %v\n").
//
// Thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "absl/status/statusor.h"
#include "lib/http/http.h"
#include "nlohmann/json.hpp"

namespace zintra::logger {
class Logger;
}

namespace zintra::query {

using QueryFunc =
    std::function<absl::StatusOr<std::optional<nlohmann::json>>(const http::QueryParams&)>;

// Stores the access logger (not owned; it must outlive the servers; may be null) and
// registers "/api", the list of every query path with its description.
void Init(const logger::Logger* access_logger);

// Adds the query "/query" + `path`. A path registered twice stops the process with
// "url %s already exists" (a programming error caught at start-up).
void RegisterQueryHandler(std::string_view path, std::string_view description, QueryFunc handler);

// Serves every registered query by exact path (any method) and logs each request in the
// access log as "recv query".
http::Handler QueryHandler();

// Tests only: forgets every query and the access logger, as before Init.
void ResetForTest();

}  // namespace zintra::query
