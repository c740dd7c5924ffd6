/*
 * Turns raw request data into lookups (query parameters, headers, routes) and gives any
 * ResponseWriter the form of an AsyncWriter. Where a writer cannot detach, the wrapper and the
 * returned wait function share one notification, which holds the handler, and with it the writer,
 * in place until the response is finished.
 */
#include "lib/http/http.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "absl/synchronization/notification.h"
#include "lib/logger/logger.h"

namespace zintra::http {
namespace {

// Writes through a ResponseWriter that cannot be detached; the handler waits for `finished`.
class WriteThrough final : public AsyncWriter {
 public:
  WriteThrough(ResponseWriter& w, std::shared_ptr<absl::Notification> finished)
      : w_(w), finished_(std::move(finished)) {}
  ~WriteThrough() override { Finish(""); }

  void SetStatus(int status) override { w_.SetStatus(status); }
  void SetHeader(std::string_view name, std::string_view value) override {
    w_.SetHeader(name, value);
  }
  void Write(std::string data, std::function<void(bool ok)> done) override {
    // A write after Finish skips w_, which may be gone with the handler by then, and reports
    // false.
    const bool ok = !ended_.load() && w_.Write(data) && w_.Flush();
    if (done) done(ok);
  }
  void Finish(std::string last) override {
    // One caller gets through, so the destructor that follows an explicit Finish neither writes
    // nor notifies again; a Notification may be notified only once.
    if (ended_.exchange(true)) return;
    if (!last.empty()) w_.Write(last);
    // Comes last: the waiting handler may return at once and take w_ with it.
    finished_->Notify();
  }

 private:
  ResponseWriter& w_;
  const std::shared_ptr<absl::Notification> finished_;
  std::atomic<bool> ended_{false};
};

}  // namespace

StreamingResponse DetachOrWrap(ResponseWriter& w) {
  if (std::shared_ptr<AsyncWriter> detached = w.Detach()) return {std::move(detached), [] {}};
  auto finished = std::make_shared<absl::Notification>();
  // The wait function holds the notification but not the writer, so dropping the last writer
  // reference still ends the wait. A caller that keeps its own reference must finish it first.
  return {std::make_shared<WriteThrough>(w, finished),
          [finished] { finished->WaitForNotification(); }};
}

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

QueryParams ParseQuery(std::string_view raw_query) {
  QueryParams params;
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty()) continue;
    // Splitting comes before decoding, so an escaped separator stays in its value: a=1%262&a=x=y
    // gives a the values 1&2 and x=y.
    size_t eq = pair.find('=');
    std::string key = PercentDecode(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
    params[std::move(key)].push_back(std::move(value));
  }
  return params;
}

void Router::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern[0] != '/') {
    logger::StderrLogger().Fatal("http: invalid route pattern", {{"pattern", pattern}});
  }
  if (routes_.count(pattern) != 0) {
    logger::StderrLogger().Fatal("http: multiple registrations for route", {{"pattern", pattern}});
  }
  routes_.emplace(std::move(pattern), std::move(handler));
}

void Router::Serve(const Request& req, ResponseWriter& w) const {
  const Handler* best = nullptr;
  if (auto it = routes_.find(req.path); it != routes_.end()) {
    best = &it->second;
  } else {
    // The candidates are the prefixes of the path that end in "/", longest first.
    for (size_t pos = req.path.rfind('/'); pos != std::string::npos;
         pos = pos == 0 ? std::string::npos : req.path.rfind('/', pos - 1)) {
      // For /a/b/c the tries are /a/b/, /a/ and /. The path /a tries only /, so it does not reach
      // a route /a/.
      auto sub = routes_.find(req.path.substr(0, pos + 1));
      if (sub != routes_.end()) {
        best = &sub->second;
        break;
      }
    }
  }
  if (best == nullptr) {
    w.SetStatus(404);
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.Write("404 page not found\n");
    return;
  }
  (*best)(req, w);
}

Handler Router::AsHandler() const {
  return [this](const Request& req, ResponseWriter& w) { Serve(req, w); };
}

}  // namespace zintra::http
