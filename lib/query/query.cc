/*
 * Maps URL paths to functions that answer JSON, and serves them through one HTTP handler.
 * Registration fills two tables under a mutex; a request looks its path up under the same mutex,
 * runs the function without it, turns the result into a status and a body, and finally writes an
 * access-log line. The tables and the logger pointer live in one process-wide object that is
 * looked up on every use, so the handler can be created before or after the registrations.
 */
#include "lib/query/query.h"

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "lib/logger/logger.h"

namespace zintra::query {
namespace {

struct Registry {
  absl::Mutex mu;  // guards the tables and the logger
  // Both maps are keyed by the full path, such as "/query/api", and are changed together, so they
  // hold the same keys.
  std::map<std::string, QueryFunc> handlers ABSL_GUARDED_BY(mu);
  std::map<std::string, std::string> descriptions ABSL_GUARDED_BY(mu);
  const logger::Logger* access_log ABSL_GUARDED_BY(mu) = nullptr;
};

Registry& Get() {
  static Registry* r = new Registry;  // never destroyed: servers may run until exit
  return *r;
}

struct Answer {
  int status;
  std::string body;
};

// Finds and runs the query for a request and turns each outcome into a status and a text ending in
// a newline.
Answer Run(const http::Request& req) {
  Registry& r = Get();
  QueryFunc fn;
  {
    absl::ReaderMutexLock lock(&r.mu);
    auto it = r.handlers.find(req.path);
    if (it == r.handlers.end()) {
      // The lookup uses the path alone, but the message shows the whole target:
      // "/query/nothing?x=1" is looked up as "/query/nothing" and reported with its "?x=1".
      return {404, fmt::format("no such query handler: {}\n", req.target)};
    }
    // The function is copied so that it can run after the lock is released. The "/query/api"
    // function takes this mutex itself, and a slow query would otherwise hold up registration.
    fn = it->second;
  }
  absl::StatusOr<std::optional<nlohmann::json>> result = fn(req.query);
  if (!result.ok()) {
    return {500, fmt::format("query fail: {}\n", std::string(result.status().message()))};
  }
  // Only an absent value gives 404. A JSON null is a value and is answered with 200 and "null".
  if (!result->has_value()) return {404, "data not found\n"};
  try {
    // Invalid UTF-8 in a text becomes U+FFFD rather than failing the whole answer.
    return {200, (*result)->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"};
  } catch (const std::exception& e) {
    return {500, fmt::format("response json marshal: {}, raw:\n{}\n", e.what(), "")};
  }
}

}  // namespace

void Init(const logger::Logger* access_logger) {
  {
    // The lock must end with this block, because RegisterQueryHandler() locks the same mutex and
    // absl::Mutex is not reentrant.
    Registry& r = Get();
    absl::MutexLock lock(&r.mu);
    r.access_log = access_logger;
  }
  RegisterQueryHandler("/api", "get query api list",
                       [](const http::QueryParams&) -> absl::StatusOr<std::optional<nlohmann::json>> {
                         Registry& r = Get();
                         absl::ReaderMutexLock lock(&r.mu);
                         // The descriptions are read on each request, so the list includes queries
                         // registered after Init(), and this one too.
                         return nlohmann::json(r.descriptions);
                       });
}

// The path has to bring its own leading slash, as it is appended directly: "/api" becomes
// "/query/api". On a duplicate the first registration stays untouched.
void RegisterQueryHandler(std::string_view path, std::string_view description, QueryFunc handler) {
  std::string full = "/query" + std::string(path);
  Registry& r = Get();
  {
    absl::MutexLock lock(&r.mu);
    if (r.handlers.count(full) == 0) {
      r.handlers.emplace(full, std::move(handler));
      r.descriptions.emplace(full, std::string(description));
      return;
    }
  }
  // Reached only for a duplicate, and with the mutex already released, so nothing done while
  // stopping the process can block on it.
  logger::StderrLogger().Fatal(fmt::format("url {} already exists", full));
}

http::Handler QueryHandler() {
  return [](const http::Request& req, http::ResponseWriter& w) {
    Answer a = Run(req);
    w.SetStatus(a.status);
    w.Write(a.body);
    // The pointer is copied under the lock and used after it, so writing the log line does not
    // hold up other users of the registry. The logged status is that of the answer, whatever
    // Write() returned.
    const logger::Logger* log;
    {
      Registry& r = Get();
      absl::ReaderMutexLock lock(&r.mu);
      log = r.access_log;
    }
    if (log != nullptr) {
      log->Info("recv query", {{"url", req.target},
                               {"client", req.remote_addr},
                               {"user-agent", req.Header("User-Agent")},
                               {"status", a.status}});
    }
  };
}

// Also drops "/query/api", without which a second Init() would stop the process as a duplicate
// registration.
void ResetForTest() {
  Registry& r = Get();
  absl::MutexLock lock(&r.mu);
  r.handlers.clear();
  r.descriptions.clear();
  r.access_log = nullptr;
}

}  // namespace zintra::query
