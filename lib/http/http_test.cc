/*
 * Pins down query parsing, case-insensitive header lookup and the router's choice of handler. The
 * router's handlers write distinct bodies, so the recorded response shows which pattern won. No
 * socket is involved: requests are built by hand and answers land in a recording writer.
 */
#include "lib/http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/util/response_writer.h"

namespace zintra::http {
namespace {

using ::testing::ElementsAre;

// Empty pieces between ampersands are dropped, and a key without an equals sign gets one empty
// value. Only the first equals sign splits. Broken escapes stay as written, while a good one is
// decoded in keys too: "k%41y" becomes "kAy".
TEST(ParseQueryTest, Cases) {
  const struct {
    const char* raw;
    QueryParams want;
  } cases[] = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}},
      {"name=a%20b+c&x=%2F", {{"name", {"a b c"}}, {"x", {"/"}}}},
      {"flag&&empty=", {{"flag", {""}}, {"empty", {""}}}},
      {"bad=%zz%4&k%41y=v", {{"bad", {"%zz%4"}}, {"kAy", {"v"}}}},
      {"eq=a=b", {{"eq", {"a=b"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(ParseQuery(c.raw), c.want);
  }
}

TEST(RequestTest, HeadersAreCaseInsensitive) {
  Request req;
  req.headers.emplace("User-Agent", "curl/8");
  req.headers.emplace("x-multi", "1");
  req.headers.emplace("X-Multi", "2");
  EXPECT_EQ(req.Header("user-agent"), "curl/8");
  // Both spellings are one key; the value inserted first is returned.
  EXPECT_EQ(req.Header("X-MULTI"), "1");
  EXPECT_EQ(req.Header("absent"), "");
  EXPECT_EQ(req.headers.count("x-MULTI"), 2u);
}

TEST(RouterTest, LongestPrefixAndExactMatch) {
  Router router;
  auto named = [](std::string name) {
    return [name](const Request&, ResponseWriter& w) { w.Write(name); };
  };
  router.Handle("/", named("root"));
  router.Handle("/query/", named("query"));
  router.Handle("/query/deep/", named("deep"));
  router.Handle("/metrics", named("metrics"));
  // A pattern ending in a slash covers what lies below it, one without matches only itself. So
  // "/query/deep" misses "/query/deep/" and falls to "/query/", and "/metrics/x" falls to the
  // root.
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/", "root"},           {"/anything/else", "root"}, {"/query/", "query"},
      {"/query/api", "query"}, {"/query/deep", "query"},   {"/query/deep/x", "deep"},
      {"/query", "root"},      {"/metrics", "metrics"},    {"/metrics/x", "root"},
  };
  Handler h = router.AsHandler();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req;
    req.path = c.path;
    testutil::RecordingWriter w;
    h(req, w);
    EXPECT_EQ(w.body(), c.want);
  }
}

TEST(RouterTest, NoMatchAnswers404) {
  Router router;
  router.Handle("/metrics", [](const Request&, ResponseWriter& w) { w.Write("m"); });
  for (const char* path : {"/", "/metric", "/metrics/", "*"}) {
    SCOPED_TRACE(path);
    Request req;
    req.path = path;
    testutil::RecordingWriter w;
    router.Serve(req, w);
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.body(), "404 page not found\n");
  }
}

// EXPECT_EXIT runs the statement in a child process, so the test binary itself survives the exit.
TEST(RouterDeathTest, DuplicatePatternStops) {
  Router router;
  router.Handle("/x", [](const Request&, ResponseWriter&) {});
  EXPECT_EXIT(router.Handle("/x", [](const Request&, ResponseWriter&) {}),
              ::testing::ExitedWithCode(1), "multiple registrations");
}

}  // namespace
}  // namespace zintra::http
