// Requests that arrive too slowly: time-outs answer 408, trickled bodies are cut early, and
// slow clients cannot take every connection slot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "lib/forker/listener.h"
#include "lib/http/conn.h"
#include "lib/http/server.h"
#include "test/util/h2_frames.h"
#include "test/util/http_client.h"

namespace zintra::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::RawClient;

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  return testutil::H2Frame(type, flags, stream, payload);
}
std::string Hpack(const std::vector<std::pair<std::string, std::string>>& headers) {
  return testutil::HpackBlock(headers);
}

TEST(BodyDeadlineTest, ReadTimeoutBoundsTheRateDeadline) {
  ServerOptions o;
  o.read_timeout = absl::Seconds(60);
  o.min_body_rate = 1000;
  o.min_body_rate_grace = absl::Seconds(5);
  const absl::Time t0 = absl::FromUnixSeconds(1000);
  const struct {
    size_t rate;
    uint64_t received;
    absl::Duration after;
  } cases[] = {
      {1000, 0, absl::Seconds(5)},          // nothing yet: the grace
      {1000, 4000, absl::Seconds(5)},       // behind, within the grace
      {1000, 20000, absl::Seconds(20)},     // ahead: the rate earned 20 s
      {1000, 10000000, absl::Seconds(60)},  // never beyond the read time-out
      {0, 0, absl::Seconds(60)},            // no rate check
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.rate, " ", c.received));
    o.min_body_rate = c.rate;
    EXPECT_EQ(internal::BodyDeadline(o, t0, c.received), t0 + c.after);
  }
}

TEST(SlowSlotsTest, ShareOfMaxConnections) {
  ServerOptions o;
  o.max_connections = 10;
  o.max_slow_share = 0.3;
  internal::SlowSlots slots(o);
  EXPECT_EQ(slots.limit(), 3u);
  EXPECT_TRUE(slots.TryTake() && slots.TryTake() && slots.TryTake());
  EXPECT_FALSE(slots.TryTake());
  slots.Give();
  EXPECT_TRUE(slots.TryTake());
  o.max_slow_share = 0;  // at least one
  EXPECT_EQ(internal::SlowSlots(o).limit(), 1u);
}

class GuardTest : public ::testing::Test {
 protected:
  static ServerOptions Options() {
    ServerOptions o;
    o.classify_timeout = absl::Seconds(2);
    o.read_header_timeout = absl::Milliseconds(400);
    o.read_timeout = absl::Milliseconds(400);
    o.write_timeout = absl::Seconds(2);
    o.slow_request_after = absl::Seconds(10);
    return o;
  }
  void Start(ServerOptions opts) {
    auto l = forker::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok()) << l.status();
    listener_ = std::move(*l);
    server_ = std::make_unique<MuxServer>(
        [](const Request& req, ResponseWriter& w) { w.Write("got " + req.body); }, nullptr, opts);
    ASSERT_TRUE(server_->Start(listener_.get()).ok());
  }
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Shutdown(absl::Now() + absl::Seconds(5)).ok());
    }
  }
  int port() const { return listener_->port(); }

  std::unique_ptr<forker::Listener> listener_;
  std::unique_ptr<MuxServer> server_;
};

TEST_F(GuardTest, IncompleteRequestsAreAnswered408) {
  ServerOptions opts = Options();
  opts.min_body_rate = 1000;
  opts.min_body_rate_grace = absl::Milliseconds(200);
  const struct {
    const char* name;
    absl::Duration read_timeout;
    std::string bytes;
  } cases[] = {
      {"head without its end", absl::Milliseconds(400), "GET / HTTP/1.1\r\nHost: h\r\n"},
      {"body shorter than declared", absl::Milliseconds(400),
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab"},
      {"chunked body without its end", absl::Milliseconds(400),
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n"},
      // The read time-out is far; the rate check ends it after its grace.
      {"trickled body", absl::Seconds(30),
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opts.read_timeout = c.read_timeout;
    Start(opts);
    RawClient client(port());
    absl::Time start = absl::Now();
    ASSERT_TRUE(client.Send(c.bytes));
    std::string resp = client.ReadResponse(absl::Seconds(10));
    EXPECT_THAT(resp, StartsWith("HTTP/1.1 408 "));
    EXPECT_THAT(resp, HasSubstr("Connection: close"));
    EXPECT_LT(absl::Now() - start, absl::Seconds(5));
    shutdown(client.fd(), SHUT_WR);  // the server stops lingering then
    EXPECT_TRUE(client.WaitClosed(absl::Seconds(5)));
    EXPECT_TRUE(server_->Shutdown(absl::Now() + absl::Seconds(5)).ok());
    server_.reset();
  }
}

TEST_F(GuardTest, Http2BodyShorterThanDeclaredIsAnswered408) {
  Start(Options());
  RawClient client(port());
  const std::string block = Hpack({{":method", "POST"},
                                   {":scheme", "http"},
                                   {":path", "/"},
                                   {":authority", "h"},
                                   {"content-type", "text/plain"},
                                   {"content-length", "10"}});
  ASSERT_TRUE(client.Send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24) +
                          Frame(0x4, 0, 0, "") + Frame(0x1, 0x4, 1, block) +
                          Frame(0x0, 0, 1, "ab")));
  absl::Time start = absl::Now();
  std::string got = client.ReadUntil(
      [](const std::string& b) { return b.find("408 Request Timeout") != std::string::npos; },
      absl::Seconds(5));
  EXPECT_THAT(got, HasSubstr("408 Request Timeout"));
  EXPECT_LT(absl::Now() - start, absl::Seconds(4));
}

TEST_F(GuardTest, SlowClientsLeaveSlotsForPromptOnes) {
  ServerOptions opts = Options();
  opts.read_header_timeout = absl::Seconds(20);
  opts.read_timeout = absl::Seconds(20);
  opts.max_connections = 8;
  opts.max_slow_share = 0.25;  // two slow requests at once
  opts.slow_request_after = absl::Milliseconds(100);
  Start(opts);

  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n";
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(slow.back()->Send(head));
  }
  // Two of them are slow beyond the share: answered 408 and closed.
  std::vector<RawClient*> kept;
  int refused = 0;
  for (auto& c : slow) {
    std::string resp = c->ReadResponse(absl::Milliseconds(500));
    if (resp.empty()) {
      kept.push_back(c.get());
      continue;
    }
    EXPECT_THAT(resp, StartsWith("HTTP/1.1 408 "));
    ++refused;
  }
  EXPECT_EQ(refused, 2);
  ASSERT_EQ(kept.size(), 2u);

  // A prompt request is served while the slow ones hold their slots, and a new slow one is
  // refused in turn.
  RawClient prompt(port());
  ASSERT_TRUE(prompt.Send(testutil::RequestText("POST", "/", "hi", {}, false)));
  EXPECT_THAT(prompt.ReadResponse(), HasSubstr("got hi"));
  RawClient late(port());
  ASSERT_TRUE(late.Send(head));
  EXPECT_THAT(late.ReadResponse(), StartsWith("HTTP/1.1 408 "));
  // So is one that stays silent, long before classify_timeout.
  RawClient silent(port());
  EXPECT_TRUE(silent.WaitClosed(absl::Seconds(1)));

  // The slow ones that kept their slots finish and are served.
  for (RawClient* c : kept) {
    ASSERT_TRUE(c->Send("\r\nok"));
    EXPECT_THAT(c->ReadResponse(), HasSubstr("got ok"));
  }
  // Their slots are free again: two new slow ones keep their connections.
  RawClient next[2] = {RawClient(port()), RawClient(port())};
  for (RawClient& c : next) ASSERT_TRUE(c.Send(head));
  for (RawClient& c : next) EXPECT_EQ(c.ReadResponse(absl::Milliseconds(500)), "");
  for (RawClient& c : next) {
    ASSERT_TRUE(c.Send("\r\nok"));
    EXPECT_THAT(c.ReadResponse(), HasSubstr("got ok"));
  }
}

}  // namespace
}  // namespace zintra::http
