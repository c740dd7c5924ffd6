// The process-wide registry of diagnostic queries: named JSON answers served over HTTP under
// "/query" (the local server mounts QueryHandler() at "/query/").
//
// Every subsystem registers its queries from its Init(), on the main thread, before any
// server starts; the HTTP workers read the table afterwards. A query answers a JSON value,
// no value (404 "data not found\n") or an error (500 "query fail: %v\n"). A query whose answer
// may be large writes it itself, piece by piece (a streaming query), so that the answer is
// never held whole; the client receives the same text either way.
//
// Thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "lib/http/http.h"
#include "nlohmann/json.hpp"

namespace zintra::logger {
class Logger;
}

namespace zintra::query {

using QueryFunc =
    std::function<absl::StatusOr<std::optional<nlohmann::json>>(const http::QueryParams&)>;

// Where a streaming query writes its answer: pieces of JSON text whose concatenation is one
// JSON value. Write returns false once the client is gone (the query should stop then).
class AnswerWriter {
 public:
  virtual ~AnswerWriter() = default;
  virtual bool Write(std::string_view json_text) = 0;
};

// A streaming query. It answers like a QueryFunc: writing nothing and returning OK is 404
// "data not found\n", an error before the first piece is 500 "query fail: %v\n". An error
// after the first piece ends the answer where it stands (its status is already sent).
using StreamQueryFunc = std::function<absl::Status(const http::QueryParams&, AnswerWriter&)>;

// A JSON value as the queries write it: compact, invalid UTF-8 in a text replaced by U+FFFD.
std::string DumpJson(const nlohmann::json& value);

// Stores the access logger (not owned; it must outlive the servers; may be null) and
// registers "/api", the list of every query path with its description.
void Init(const logger::Logger* access_logger);

// Adds the query "/query" + `path`. A path registered twice stops the process with
// "url %s already exists" (a programming error caught at start-up).
void RegisterQueryHandler(std::string_view path, std::string_view description, QueryFunc handler);
// The same for a streaming query (one table: a path is registered once, either way).
void RegisterStreamQueryHandler(std::string_view path, std::string_view description,
                                StreamQueryFunc handler);

// Serves every registered query by exact path (any method) and logs each request in the
// access log as "recv query".
http::Handler QueryHandler();

// Tests only: forgets every query and the access logger, as before Init.
void ResetForTest();

}  // namespace zintra::query
