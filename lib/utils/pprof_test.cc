/*
 * Exercises the profiling routes by calling their handlers directly, with no server or socket in
 * between. Each request goes through Get, which gives the chosen handler a writer that keeps
 * status, headers and body in memory for the assertions. The test runs one table of cases while a
 * named helper thread is kept alive, then checks the number of routes and the 404 for an unknown
 * path.
 */
#include "lib/utils/pprof.h"

#include <map>
#include <string>
#include <thread>

#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"

namespace zintra::utils {
namespace {

class FakeResponseWriter : public http::ResponseWriter {
 public:
  void SetStatus(int status) override { status_ = status; }
  void SetHeader(std::string_view name, std::string_view value) override {
    headers_[std::string(name)] = std::string(value);
  }
  bool Write(std::string_view data) override {
    body_.append(data);
    return true;
  }
  bool Flush() override { return true; }

  int status_ = 200;
  std::map<std::string, std::string> headers_;
  std::string body_;
};

FakeResponseWriter Get(const std::map<std::string, http::Handler>& routes,
                       const std::string& route, const std::string& path) {
  http::Request req;
  req.method = "GET";
  req.path = path;
  req.target = path;
  FakeResponseWriter w;
  // The map key and the request path are separate arguments, so a test can send a handler a path
  // that differs from its key; at() throws when the key is missing.
  routes.at(route)(req, w);
  return w;
}

TEST(PProfTest, RoutesAnswerHonestly) {
  const auto routes = PProfHandlers();
  // A named thread, so the thread list has something recognisable to show.
  absl::Notification named, done;
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), "pprof-probe");
    named.Notify();
    done.WaitForNotification();
  });
  // The name must be set before the thread list is read, and the worker must still exist then, so
  // it stays parked until done is notified after the loop.
  named.WaitForNotification();

  const struct {
    const char* path;
    int status;
    const char* contains;
  } cases[] = {
      {"/debug/pprof/", 200, "/debug/pprof/goroutine"},
      {"/debug/pprof/cmdline", 200, "utils_test"},
      {"/debug/pprof/goroutine", 200, "\"pprof-probe\" state: "},
      {"/debug/pprof/goroutine", 200, "symbolised stacks are not available"},
      {"/debug/pprof/heap", 200, "uordblks: "},
      {"/debug/pprof/heap", 200, "VmRSS:"},
      {"/debug/pprof/profile", 501, "not available"},
      {"/debug/pprof/trace", 501, "not available"},
      {"/debug/pprof/symbol", 501, "not available"},
      {"/debug/pprof/threadcreate", 501, "not available"},
      {"/debug/pprof/block", 501, "not available"},
      {"/debug/pprof/mutex", 501, "not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FakeResponseWriter w = Get(routes, c.path, c.path);
    EXPECT_EQ(w.status_, c.status);
    EXPECT_NE(w.body_.find(c.contains), std::string::npos) << w.body_;
    EXPECT_EQ(w.headers_["Content-Type"], "text/plain; charset=utf-8");
  }
  done.Notify();
  worker.join();
  // Four routes that answer 200 plus the six that answer 501.
  EXPECT_EQ(routes.size(), 10u);

  // Paths below the index that name no route (reached through the prefix match) are unknown.
  FakeResponseWriter w = Get(routes, "/debug/pprof/", "/debug/pprof/allocs");
  EXPECT_EQ(w.status_, 404);
}

}  // namespace
}  // namespace zintra::utils
