// A graceful stop under load: clients that send on their keep-alive connections back to back
// lose no request while a successor takes the shared listening socket over.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "lib/forker/listener.h"
#include "lib/http/server.h"
#include "test/util/eventually.h"
#include "test/util/http_client.h"

namespace zintra::http {
namespace {

using testutil::Eventually;
using testutil::RawClient;

ServerOptions Options() {
  ServerOptions o;
  o.classify_timeout = absl::Seconds(2);
  o.read_header_timeout = absl::Seconds(2);
  o.read_timeout = absl::Seconds(2);
  o.write_timeout = absl::Seconds(2);
  o.stop_idle_grace = absl::Milliseconds(300);
  o.io_threads = 2;
  return o;
}

struct Tally {
  std::atomic<int> ok{0};
  std::atomic<int> by_successor{0};
  std::atomic<int> failed{0};
  std::string first_failure;  // written by its client loop only
};

// GET after GET on one keep-alive connection, a new connection only after "Connection: close".
// No retry: every request that gets no complete 2xx answer counts as failed.
void Client(int port, const std::atomic<bool>& stop, Tally* t) {
  const std::string request = testutil::RequestText("GET", "/", "", {}, false);
  std::unique_ptr<RawClient> conn;
  while (!stop) {
    if (!conn) conn = std::make_unique<RawClient>(port);
    std::string resp;
    if (conn->connected() && conn->Send(request)) resp = conn->ReadResponse(absl::Seconds(5));
    testutil::HttpResponse r;
    size_t body_at = testutil::ParseHead(resp, &r);
    if (body_at == std::string::npos || r.status < 200 || r.status > 299) {
      if (t->first_failure.empty()) t->first_failure = absl::StrCat("answer: [", resp, "]");
      ++t->failed;
      conn.reset();
      continue;
    }
    ++t->ok;
    if (absl::EndsWith(resp, "new")) ++t->by_successor;
    if (r.headers["connection"] == "close") conn.reset();
  }
}

TEST(RestartTest, KeepAliveClientsLoseNoRequestAcrossAGracefulStop) {
  auto listener = forker::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.status();
  const int port = (*listener)->port();
  auto old_server = std::make_unique<MuxServer>(
      [](const Request&, ResponseWriter& w) { w.Write("old"); }, nullptr, Options());
  ASSERT_TRUE(old_server->Start(listener->get()).ok());

  constexpr int kClients = 16;
  std::atomic<bool> stop{false};
  std::vector<Tally> tallies(kClients);
  std::vector<std::thread> clients;
  for (Tally& t : tallies) clients.emplace_back(Client, port, std::cref(stop), &t);
  auto all = [&](auto field, int above) {
    for (Tally& t : tallies) {
      if ((t.*field).load() <= above) return false;
    }
    return true;
  };
  EXPECT_TRUE(Eventually([&] { return all(&Tally::ok, 20); }));

  // The successor accepts on the same socket while the predecessor stops.
  absl::StatusOr<int> dup = (*listener)->Dup();
  ASSERT_TRUE(dup.ok()) << dup.status();
  auto inherited = forker::Listener::FromFd(*dup);
  ASSERT_TRUE(inherited.ok()) << inherited.status();
  MuxServer successor([](const Request&, ResponseWriter& w) { w.Write("new"); }, nullptr,
                      Options());
  ASSERT_TRUE(successor.Start(inherited->get()).ok());
  EXPECT_TRUE(old_server->Shutdown(absl::Now() + absl::Seconds(10)).ok());
  old_server.reset();

  EXPECT_TRUE(Eventually([&] { return all(&Tally::by_successor, 20); }));
  stop = true;
  for (std::thread& c : clients) c.join();
  EXPECT_TRUE(successor.Shutdown(absl::Now() + absl::Seconds(10)).ok());
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(absl::StrCat("client ", i));
    EXPECT_EQ(tallies[i].failed, 0) << tallies[i].first_failure;
  }
}

}  // namespace
}  // namespace zintra::http
