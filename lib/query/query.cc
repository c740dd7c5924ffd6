#include "lib/query/query.h"

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>
#include <variant>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "lib/logger/logger.h"

namespace zintra::query {
namespace {

using AnyQuery = std::variant<QueryFunc, StreamQueryFunc>;

struct Registry {
  absl::Mutex mu;  // guards the tables and the logger
  std::map<std::string, AnyQuery> handlers ABSL_GUARDED_BY(mu);
  std::map<std::string, std::string> descriptions ABSL_GUARDED_BY(mu);
  const logger::Logger* access_log ABSL_GUARDED_BY(mu) = nullptr;
};

Registry& Get() {
  static Registry* r = new Registry;  // never destroyed: servers may run until exit
  return *r;
}

// Writes a streaming query's pieces to the response; the status goes out with the first one.
class ResponseAnswer : public AnswerWriter {
 public:
  explicit ResponseAnswer(http::ResponseWriter& w) : w_(w) {}
  bool Write(std::string_view json_text) override {
    if (!started_) {
      started_ = true;
      w_.SetStatus(200);
    }
    if (ok_ && !json_text.empty()) ok_ = w_.Write(json_text);
    return ok_;
  }
  bool started() const { return started_; }

 private:
  http::ResponseWriter& w_;
  bool started_ = false;
  bool ok_ = true;
};

// Answers `req` with `fn`; the status answered.
int Serve(const QueryFunc& fn, const http::Request& req, http::ResponseWriter& w) {
  const auto answer = [&w](int status, std::string_view body) {
    w.SetStatus(status);
    w.Write(body);
    return status;
  };
  absl::StatusOr<std::optional<nlohmann::json>> result = fn(req.query);
  if (!result.ok()) {
    return answer(500, fmt::format("query fail: {}\n", std::string(result.status().message())));
  }
  if (!result->has_value()) return answer(404, "data not found\n");
  std::string text;
  try {
    text = DumpJson(**result);
  } catch (const std::exception& e) {
    return answer(500, fmt::format("response json marshal: {}, raw:\n{}\n", e.what(), ""));
  }
  result->reset();  // the value is not needed beside its text
  w.SetStatus(200);
  w.Write(text);
  w.Write("\n");
  return 200;
}

int Serve(const StreamQueryFunc& fn, const http::Request& req, http::ResponseWriter& w) {
  ResponseAnswer out(w);
  absl::Status st = fn(req.query, out);
  if (out.started()) {
    if (st.ok()) out.Write("\n");
    return 200;
  }
  if (!st.ok()) {
    w.SetStatus(500);
    w.Write(fmt::format("query fail: {}\n", std::string(st.message())));
    return 500;
  }
  w.SetStatus(404);
  w.Write("data not found\n");
  return 404;
}

// Answers `req`; the status answered.
int Run(const http::Request& req, http::ResponseWriter& w) {
  Registry& r = Get();
  AnyQuery fn;
  {
    absl::ReaderMutexLock lock(&r.mu);
    auto it = r.handlers.find(req.path);
    if (it == r.handlers.end()) {
      w.SetStatus(404);
      w.Write(fmt::format("no such query handler: {}\n", req.target));
      return 404;
    }
    fn = it->second;
  }
  return std::visit([&](const auto& f) { return Serve(f, req, w); }, fn);
}

void Register(std::string_view path, std::string_view description, AnyQuery handler) {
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
  logger::StderrLogger().Fatal(fmt::format("url {} already exists", full));
}

}  // namespace

void Init(const logger::Logger* access_logger) {
  {
    Registry& r = Get();
    absl::MutexLock lock(&r.mu);
    r.access_log = access_logger;
  }
  RegisterQueryHandler(
      "/api", "get query api list",
      [](const http::QueryParams&) -> absl::StatusOr<std::optional<nlohmann::json>> {
        Registry& r = Get();
        absl::ReaderMutexLock lock(&r.mu);
        return nlohmann::json(r.descriptions);
      });
}

std::string DumpJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void RegisterQueryHandler(std::string_view path, std::string_view description, QueryFunc handler) {
  Register(path, description, AnyQuery(std::in_place_index<0>, std::move(handler)));
}

void RegisterStreamQueryHandler(std::string_view path, std::string_view description,
                                StreamQueryFunc handler) {
  Register(path, description, AnyQuery(std::in_place_index<1>, std::move(handler)));
}

http::Handler QueryHandler() {
  return [](const http::Request& req, http::ResponseWriter& w) {
    const int status = Run(req, w);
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
                               {"status", status}});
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
