// A ResponseWriter that records what a handler answered, and ways to call a handler with a
// request made from a target, for tests of code that serves through http::Handler.
//
// Thread-safe: a streaming handler may write on one thread while the test waits on another.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "lib/http/http.h"
#include "lib/zintrasync/context.h"

namespace zintra::testutil {

class RecordingWriter : public http::ResponseWriter {
 public:
  RecordingWriter() = default;
  RecordingWriter(const RecordingWriter& other) { *this = other; }
  RecordingWriter& operator=(const RecordingWriter& other);

  void SetStatus(int s) override {
    absl::MutexLock lock(&mu_);
    status_ = s;
  }
  void SetHeader(std::string_view name, std::string_view value) override {
    absl::MutexLock lock(&mu_);
    headers_[std::string(name)] = std::string(value);
  }
  bool Write(std::string_view data) override {
    absl::MutexLock lock(&mu_);
    body_.append(data);
    return !gone_;
  }
  bool Flush() override {
    absl::MutexLock lock(&mu_);
    ++flushes_;
    return !gone_;
  }

  // Later writes and flushes fail, as they do once the client went away.
  void SetGone() {
    absl::MutexLock lock(&mu_);
    gone_ = true;
  }
  // Waits until the handler flushed at least once; false when `timeout` passes first.
  bool WaitFlushed(absl::Duration timeout) const {
    absl::MutexLock lock(&mu_);
    return mu_.AwaitWithTimeout(absl::Condition(
                                    +[](const int* n) { return *n > 0; }, &flushes_),
                                timeout);
  }

  int status() const {
    absl::MutexLock lock(&mu_);
    return status_;
  }
  // The value set for a header (names compare case-insensitively), or empty.
  std::string Header(std::string_view name) const {
    absl::MutexLock lock(&mu_);
    auto it = headers_.find(std::string(name));
    return it == headers_.end() ? "" : it->second;
  }
  std::string body() const {
    absl::MutexLock lock(&mu_);
    return body_;
  }

 private:
  mutable absl::Mutex mu_;
  int status_ ABSL_GUARDED_BY(mu_) = 200;
  std::map<std::string, std::string, http::CaseInsensitiveLess> headers_ ABSL_GUARDED_BY(mu_);
  std::string body_ ABSL_GUARDED_BY(mu_);
  int flushes_ ABSL_GUARDED_BY(mu_) = 0;
  bool gone_ ABSL_GUARDED_BY(mu_) = false;
};

inline RecordingWriter& RecordingWriter::operator=(const RecordingWriter& other) {
  if (this == &other) return *this;
  absl::MutexLock theirs(&other.mu_);
  absl::MutexLock mine(&mu_);
  status_ = other.status_;
  headers_ = other.headers_;
  body_ = other.body_;
  flushes_ = other.flushes_;
  gone_ = other.gone_;
  return *this;
}

// A request for `target` ("/path?query"), as the servers build it.
inline http::Request MakeRequest(std::string_view method, std::string_view target) {
  http::Request req;
  req.method = std::string(method);
  req.target = std::string(target);
  const size_t q = target.find('?');
  req.path = http::PercentDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) {
    req.raw_query = std::string(target.substr(q + 1));
    req.query = http::ParseQuery(req.raw_query);
  }
  req.ctx = zintrasync::Context::Background();
  return req;
}

// Calls `handler` with MakeRequest(method, target) and returns what it answered.
inline RecordingWriter Serve(const http::Handler& handler, std::string_view method,
                             std::string_view target) {
  RecordingWriter w;
  handler(MakeRequest(method, target), w);
  return w;
}

}  // namespace zintra::testutil
