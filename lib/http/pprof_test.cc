#include "lib/http/pprof.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"
#include "lib/state/state.h"
#include "test/util/response_writer.h"

namespace zintra::http {
namespace {

// main()'s arguments, as glibc passes them to the functions of .init_array.
int g_argc = 0;
char** g_argv = nullptr;
char** g_envp = nullptr;
void SaveArgs(int argc, char** argv, char** envp) {
  g_argc = argc;
  g_argv = argv;
  g_envp = envp;
}
[[gnu::section(".init_array"), gnu::used]] void (*save_args)(int, char**, char**) = SaveArgs;

std::string ReadProc(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

testutil::RecordingWriter Get(const std::map<std::string, Handler>& routes,
                              const std::string& route, const std::string& path) {
  testutil::RecordingWriter w;
  routes.at(route)(testutil::MakeRequest("GET", path), w);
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
  named.WaitForNotification();

  const struct {
    const char* path;
    int status;
    const char* contains;
  } cases[] = {
      {"/debug/pprof/", 200, "/debug/pprof/goroutine"},
      {"/debug/pprof/cmdline", 200, "http_pprof_test"},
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
    testutil::RecordingWriter w = Get(routes, c.path, c.path);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_NE(w.body().find(c.contains), std::string::npos) << w.body();
    EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  done.Notify();
  worker.join();
  EXPECT_EQ(routes.size(), 10u);

  // Paths below the index that name no route (reached through the prefix match) are unknown.
  testutil::RecordingWriter w = Get(routes, "/debug/pprof/", "/debug/pprof/allocs");
  EXPECT_EQ(w.status(), 404);
}

// The agent sets its process title, which overwrites what /proc/self/cmdline shows; the
// route still answers the command line the process was started with.
TEST(PProfTest, CmdlineIsTheCommandLineNotTheTitle) {
  ASSERT_NE(g_argv, nullptr);
  std::string started = ReadProc("/proc/self/cmdline");
  ASSERT_FALSE(started.empty());
  started.pop_back();  // the NUL after the last argument

  state::InitProcTitle(g_argc, g_argv, g_envp);
  state::SetProcTitle("zintra-agent (RUNNING)");
  ASSERT_NE(ReadProc("/proc/self/cmdline").rfind("zintra-agent (RUNNING)", 0), std::string::npos)
      << "the title did not reach /proc/self/cmdline";

  testutil::RecordingWriter w =
      Get(PProfHandlers(), "/debug/pprof/cmdline", "/debug/pprof/cmdline");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), started);
}

}  // namespace
}  // namespace zintra::http
