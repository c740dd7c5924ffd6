// Open event streams by the thousand, over HTTP and gRPC, hold no thread each: the local port
// keeps answering at once.
#include <dirent.h>
#include <sys/resource.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "test/e2e/local/fixture.h"
#include "test/util/http_client.h"

namespace zintra::e2e {
namespace {

using nlohmann::json;
using testutil::HttpDo;
using testutil::HttpResponse;
using testutil::HttpStream;

constexpr int kStreams = 1000;  // of each kind

int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Two descriptors per HTTP stream (client and server side) and some slack.
bool EnoughDescriptors() {
  constexpr rlim_t kNeed = 3 * kStreams + 1024;
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= kNeed) return true;
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < kNeed) return false;
  r.rlim_cur = kNeed;
  return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

TEST_F(LocalServerTest, ThousandsOfOpenStreamsLeaveTheLocalPortResponsive) {
  if (!EnoughDescriptors()) GTEST_SKIP() << "too few file descriptors allowed";
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(HttpDo(address_, "GET", "/version").status, 200);
  const int threads_before = ThreadCount();

  // Far more HTTP streams than the server has handler threads (64).
  std::vector<std::unique_ptr<HttpStream>> http_subs;
  for (int i = 0; i < kStreams; ++i) {
    http_subs.push_back(
        std::make_unique<HttpStream>(address_, "/event?topic=load", absl::Seconds(5)));
    ASSERT_EQ(http_subs.back()->status(), 200) << "HTTP subscriber " << i << " got no answer";
  }
  std::vector<std::unique_ptr<grpc::ClientContext>> grpc_ctxs;
  std::vector<std::unique_ptr<grpc::ClientReader<::local::SubMsg>>> grpc_subs;
  ::local::Topic topic;
  topic.set_topic("load");
  for (int i = 0; i < kStreams; ++i) {
    grpc_ctxs.push_back(std::make_unique<grpc::ClientContext>());
    grpc_ctxs.back()->set_deadline(absl::ToChronoTime(absl::Now() + absl::Seconds(60)));
    grpc_subs.push_back(event_->Subscribe(grpc_ctxs.back().get(), topic));
    grpc_subs.back()->WaitForInitialMetadata();
  }

  const absl::Time start = absl::Now();
  HttpResponse version = HttpDo(address_, "GET", "/version");
  const absl::Duration took = absl::Now() - start;
  EXPECT_EQ(version.status, 200);
  EXPECT_LT(took, absl::Milliseconds(100));
  // A thread per stream would show as thousands here.
  EXPECT_LT(ThreadCount() - threads_before, 100);

  // Every stream is alive: an event reaches the first and the last of each kind.
  const std::string data = R"({"n":1})";
  HttpResponse push = HttpDo(address_, "POST", "/event",
                             json{{"topic", "load"}, {"data", absl::Base64Escape(data)}}.dump());
  ASSERT_EQ(push.status, 200) << push.body;
  for (HttpStream* s : {http_subs.front().get(), http_subs.back().get()}) {
    std::optional<std::string> line = s->ReadLine();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(json::parse(*line)["result"]["data"], absl::Base64Escape(data));
  }
  for (auto* reader : {grpc_subs.front().get(), grpc_subs.back().get()}) {
    ::local::SubMsg msg;
    ASSERT_TRUE(reader->Read(&msg));
    EXPECT_EQ(msg.data(), data);
  }

  for (auto& ctx : grpc_ctxs) ctx->TryCancel();
  for (auto& reader : grpc_subs) (void)reader->Finish();
  http_subs.clear();
}

}  // namespace
}  // namespace zintra::e2e
