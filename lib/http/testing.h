// Test helpers for code that serves HTTP through http::Handler: a ResponseWriter that records
// what a handler answered, and a way to call a handler with a request made from a target.
//
// Not thread-safe; for tests only.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/http/http.h"
#include "lib/zintrasync/context.h"

namespace zintra::http {

class RecordingWriter : public ResponseWriter {
 public:
  void SetStatus(int s) override { status = s; }
  void SetHeader(std::string_view name, std::string_view value) override {
    headers[std::string(name)] = std::string(value);
  }
  bool Write(std::string_view data) override {
    body.append(data);
    return true;
  }
  bool Flush() override { return true; }

  int status = 200;
  std::map<std::string, std::string, CaseInsensitiveLess> headers;
  std::string body;
};

// A request for `target` ("/path?query"), as the servers build it.
inline Request MakeRequest(std::string_view method, std::string_view target) {
  Request req;
  req.method = std::string(method);
  req.target = std::string(target);
  const size_t q = target.find('?');
  req.path = PercentDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) {
    req.raw_query = std::string(target.substr(q + 1));
    req.query = ParseQuery(req.raw_query);
  }
  req.ctx = zintrasync::Context::Background();
  return req;
}

inline RecordingWriter Serve(const Handler& handler, std::string_view method,
                             std::string_view target) {
  RecordingWriter w;
  handler(MakeRequest(method, target), w);
  return w;
}

}  // namespace zintra::http
