// The built agent's local port under attack classes beyond floods of whole frames: HPACK bombs
// and CONTINUATION floods (on the HTTP/2 path our own server takes and on the gRPC path),
// clients that stall flow control or never read, thousands of idle connections, and large
// events. Each case starts a fresh agent, attacks it while a Watcher keeps asking it, then
// lets go, and asserts that
//   - every other call was answered, all but one in ten within kLatencyBound (and those within
//     ten times that);
//   - the agent's resident set stayed under PeakBound and came back under AfterBound;
//   - its descriptors came back to what it had before the attack;
//   - SIGTERM still ends it within its shutdown time and a second.
// Loopback only; every attack is bounded in connections, frames and time (an attack lasts
// until the Watcher has made kCallsDuringAttack calls, at most kAttackTime).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "grpcpp/create_channel.h"
#include "gtest/gtest.h"
#include "pb/local/local_event.grpc.pb.h"
#include "test/abuse/agent.h"
#include "test/abuse/h2flood.h"
#include "test/util/eventually.h"
#include "test/util/h2_frames.h"
#include "test/util/http_client.h"

namespace zintra::abuse {
namespace {

using testutil::H2Frame;
using testutil::HpackLiteral;

constexpr int kCallsDuringAttack = 20;
constexpr absl::Duration kAttackTime = absl::Seconds(10);
constexpr int kFdSlack = 4;  // descriptors the agent may keep beyond its count before

enum : uint8_t { kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kContinuation = 0x9 };
enum : uint8_t { kEndStream = 0x1, kEndHeaders = 0x4 };
const std::string kNoWindow("\x00\x04\x00\x00\x00\x00", 6);  // SETTINGS_INITIAL_WINDOW_SIZE 0
const std::string kEmptyMessage("\0\0\0\0\0", 5);            // a gRPC message of no bytes

// What an attack works with.
struct AttackEnv {
  int port = 0;
  std::string address;
  Watcher* watcher = nullptr;

  // The attack is in place (its connections open, its frames sent): from now on the other
  // client's calls must be answered in time. Then returns once the Watcher has made
  // kCallsDuringAttack calls and at least `at_least` has passed since the attack began, or
  // after kAttackTime.
  void Hold(absl::Time began, absl::Duration at_least = absl::Seconds(2)) const {
    watcher->CountFromNow();
    const int before = watcher->calls();
    testutil::Eventually(
        [&] {
          return watcher->calls() - before >= kCallsDuringAttack && absl::Now() - began >= at_least;
        },
        kAttackTime);
  }
};

// The request head of our two paths: a call our HTTP/2 server answers (a POST whose body never
// comes, so the stream stays open), and a gRPC call.
std::string Head(bool grpc) {
  std::string b = HpackLiteral(":method", "POST", false) + HpackLiteral(":scheme", "http", false) +
                  HpackLiteral(":authority", "127.0.0.1", false);
  if (grpc) {
    return b + HpackLiteral(":path", "/local.Status/GetVersion", false) +
           HpackLiteral("content-type", "application/grpc", false) +
           HpackLiteral("te", "trailers", false);
  }
  return b + HpackLiteral(":path", "/event", false) +
         HpackLiteral("content-type", "application/json", false) +
         HpackLiteral("content-length", "100", false);
}

// Connections that completed the preface; the attack fails when one cannot be opened.
std::vector<std::unique_ptr<H2Flood>> Connect(const AttackEnv& env, int n, bool read = true,
                                              const std::string& settings = "") {
  std::vector<std::unique_ptr<H2Flood>> conns;
  for (int i = 0; i < n; ++i) {
    conns.push_back(std::make_unique<H2Flood>());
    EXPECT_TRUE(conns.back()->Connect(env.port, read, settings)) << "connection " << i;
  }
  return conns;
}

// Header blocks that decode to about 4,000 times their size: the first stream's block puts a
// 4 KB field into the connection's dynamic table, and every block then names it 250 times
// with one byte each (about 1 MB decoded, just within what one request may carry). Each
// connection opens as many such streams as it may (100) and never ends them.
void HpackBomb(const AttackEnv& env, bool grpc) {
  constexpr int kConns = 8;
  constexpr int kStreams = 100;
  const std::string entry = HpackLiteral("x-bomb", std::string(4000, 'a'), true);
  const std::string refs(250, '\xbe');  // indexed field 62: the newest dynamic entry
  std::vector<std::unique_ptr<H2Flood>> conns = Connect(env, kConns);
  const absl::Time began = absl::Now();
  for (auto& c : conns) {
    std::string frames;
    for (int s = 0; s < kStreams; ++s) {
      const std::string block = Head(grpc) + (s == 0 ? entry : "") + refs;
      frames += H2Frame(kHeaders, kEndHeaders, 2 * s + 1, block);
    }
    c->Send(frames);
  }
  env.Hold(began);
}

// A header block that never ends: HEADERS without END_HEADERS, then CONTINUATION frames of one
// small field each, from four connections at once, after one whole request (which decides the
// path the connection takes).
void ContinuationFlood(const AttackEnv& env, bool grpc) {
  constexpr int kConns = 4;
  constexpr int kFramesPerConn = 200000;
  std::vector<std::unique_ptr<H2Flood>> conns = Connect(env, kConns);
  std::atomic<bool> stop{false};
  std::vector<std::thread> floods;
  const absl::Time began = absl::Now();
  for (auto& c : conns) {
    floods.emplace_back([&, c = c.get()] {
      std::string first = H2Frame(kHeaders, kEndHeaders | (grpc ? 0 : kEndStream), 1, Head(grpc));
      if (grpc) first += H2Frame(kData, kEndStream, 1, kEmptyMessage);
      if (!c->Send(first + H2Frame(kHeaders, 0, 3, Head(grpc)))) return;
      const std::string field = HpackLiteral("x-c", "v", false);
      std::string batch;
      for (int i = 0; i < 128; ++i) batch += H2Frame(kContinuation, 0, 3, field);
      for (int sent = 0; sent < kFramesPerConn && !stop.load() && !c->closed(); sent += 128) {
        if (!c->Send(batch)) break;
      }
    });
  }
  env.Hold(began);
  stop.store(true);
  for (std::thread& t : floods) t.join();
}

// Clients that open every stream they may and then take no answer: either their streams have
// no flow-control window (SETTINGS_INITIAL_WINDOW_SIZE 0, never raised), or they never read
// their socket and go on asking until the agent stops taking their requests.
void FlowControlStall(const AttackEnv& env, bool grpc, bool never_read) {
  constexpr int kConns = 10;
  constexpr int kStreams = 100;
  std::vector<std::unique_ptr<H2Flood>> conns =
      Connect(env, kConns, /*read=*/!never_read, never_read ? "" : kNoWindow);
  // A client that never reads asks for something larger (the metrics page, some KB), so that
  // its window and socket fill after a few answers rather than after thousands.
  const std::string head =
      grpc ? Head(true)
           : HpackLiteral(":method", "GET", false) + HpackLiteral(":scheme", "http", false) +
                 HpackLiteral(":authority", "127.0.0.1", false) +
                 HpackLiteral(":path", never_read ? "/metrics" : "/version", false);
  auto batch = [&](uint32_t first) {
    std::string frames;
    for (uint32_t id = first; id < first + 2 * kStreams; id += 2) {
      if (grpc) {
        frames += H2Frame(kHeaders, kEndHeaders, id, head) +
                  H2Frame(kData, kEndStream, id, kEmptyMessage);
      } else {
        frames += H2Frame(kHeaders, kEndHeaders | kEndStream, id, head);
      }
    }
    return frames;
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  const absl::Time began = absl::Now();
  for (auto& c : conns) {
    clients.emplace_back([&, c = c.get()] {
      uint32_t next = 1;
      // A window-less client has its streams stuck after one batch; one that never reads goes
      // on until the agent's flow control (or its own socket) holds it.
      do {
        if (!c->Send(batch(next), absl::Milliseconds(500))) break;
        next += 2 * kStreams;
      } while (never_read && !stop.load() && next < (1u << 20));
    });
  }
  env.Hold(began);
  stop.store(true);
  for (std::thread& t : clients) t.join();
}

// Connections that are opened and then sit there: saying nothing at all, sending only the
// HTTP/2 preface, or also acknowledging the server's SETTINGS (what an idle gRPC channel looks
// like). They stay until the slow-client share has acted (slow_request_after, 2 s).
enum class Idle { kSilent, kPreface, kPrefaceAndAck };

void IdleConnections(const AttackEnv& env, Idle how) {
  constexpr int kConns = 3000;
  const std::string hello =
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + H2Frame(0x4, 0, 0, "");
  const std::string ack = H2Frame(0x4, 0x1, 0, "");
  std::vector<std::unique_ptr<testutil::RawClient>> conns;
  const absl::Time began = absl::Now();
  for (int i = 0; i < kConns; ++i) {
    auto c = std::make_unique<testutil::RawClient>(env.port);
    ASSERT_TRUE(c->connected()) << "connection " << i;
    if (how != Idle::kSilent) c->Send(hello);
    conns.push_back(std::move(c));
  }
  if (how == Idle::kPrefaceAndAck) {
    for (auto& c : conns) {
      std::string got;
      c->ReadSome(&got, absl::Now() + absl::Seconds(2));  // the classifier's SETTINGS
      c->Send(ack);
    }
  }
  env.Hold(began, absl::Seconds(3));
}

// Events far beyond event.max_data_size (95 MB of data, within the default message limit of
// 100 MB), eight at once, over HTTP/JSON or gRPC: each is refused, and the memory it took
// is given back.
void LargeEvents(const AttackEnv& env, bool grpc) {
  constexpr int kClients = 8;
  const std::string data(95 << 20, 'a');
  std::string body;
  if (!grpc) body = absl::StrCat(R"({"topic":"big","data":")", absl::Base64Escape(data), R"("})");
  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  const absl::Time began = absl::Now();
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      if (grpc) {
        grpc::ChannelArguments args;
        args.SetMaxSendMessageSize(128 << 20);
        auto stub = ::local::Event::NewStub(
            grpc::CreateCustomChannel(env.address, grpc::InsecureChannelCredentials(), args));
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
        ::local::PushMsg req;
        ::local::PushMsgRep rep;
        req.set_topic("big");
        req.set_data(data);
        // Refused from its length prefix, far beyond what a push of one event may weigh.
        if (stub->Push(&ctx, req, &rep).error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
          ++refused;
        }
      } else {
        // The answer may come before the body is sent, and the connection end after it.
        testutil::RawClient c(env.port);
        const std::string head = absl::StrCat(
            "POST /event HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            "Content-Length: ",
            body.size(), "\r\n\r\n");
        std::string answer;
        if (c.Send(head)) {
          constexpr size_t kChunk = 1 << 20;
          for (size_t at = 0; at < body.size() && answer.empty(); at += kChunk) {
            if (!c.Send(std::string_view(body).substr(at, kChunk))) break;
            c.ReadSome(&answer, absl::Now() + absl::Milliseconds(1));
          }
          c.ReadAll(&answer, absl::Seconds(20));
        }
        if (answer.starts_with("HTTP/1.1 413") || answer.starts_with("HTTP/1.1 400")) ++refused;
      }
    });
  }
  env.Hold(began);
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(refused.load(), kClients);
}

struct Attack {
  const char* name;
  std::function<void(const AttackEnv&)> run;
  int fds = 0;  // descriptors the attack needs in this process and in the agent
};

void PrintTo(const Attack& a, std::ostream* os) { *os << a.name; }

class AttackTest : public ::testing::TestWithParam<Attack> {};

TEST_P(AttackTest, OthersAreAnsweredAndResourcesComeBack) {
  const Attack& attack = GetParam();
  if (attack.fds > 0 && !RaiseFdLimit(attack.fds + 1024)) {
    GTEST_SKIP() << "too few file descriptors allowed";
  }
  AgentProcess agent;
  ASSERT_TRUE(agent.Start().ok()) << agent.Output();
  Watcher watcher(agent.pid(), agent.port());
  ASSERT_NE(watcher.Call(), absl::InfiniteDuration());
  ASSERT_NE(watcher.Get(), absl::InfiniteDuration());
  const int64_t base_rss = Rss(agent.pid());
  const int base_fds = Fds(agent.pid());

  watcher.Start();
  const absl::Time t0 = absl::Now();
  attack.run(AttackEnv{agent.port(), agent.address(), &watcher});
  const absl::Duration took = absl::Now() - t0;
  watcher.Stop();

  int64_t rss = 0;
  int fds = 0;
  testutil::Eventually(
      [&] {
        rss = Rss(agent.pid());
        return rss < AfterBound(base_rss);
      },
      absl::Seconds(10));
  testutil::Eventually(
      [&] {
        fds = Fds(agent.pid());
        return fds <= base_fds + kFdSlack;
      },
      absl::Seconds(10));
  std::printf(
      "%s: attack %s; rss before %lld MiB, peak %lld MiB (bound %lld), after %lld MiB (bound "
      "%lld); fds before %d, peak %d, after %d; other client: %s\n",
      attack.name, absl::FormatDuration(took).c_str(), static_cast<long long>(base_rss / kMiB),
      static_cast<long long>(watcher.peak_rss() / kMiB),
      static_cast<long long>(PeakBound(base_rss) / kMiB), static_cast<long long>(rss / kMiB),
      static_cast<long long>(AfterBound(base_rss) / kMiB), base_fds, watcher.peak_fds(), fds,
      watcher.Summary().c_str());
  EXPECT_GE(watcher.calls(), kCallsDuringAttack);
  EXPECT_EQ(watcher.failed(), 0);
  // One call in ten may miss the bound, and none by ten times: under ASan on a busy machine
  // single calls take that long without any attack.
  EXPECT_LE(watcher.slow() * 10, watcher.calls());
  EXPECT_LT(watcher.worst(), 10 * kLatencyBound);
  EXPECT_LT(watcher.peak_rss(), PeakBound(base_rss));
  EXPECT_LT(rss, AfterBound(base_rss));
  EXPECT_LE(fds, base_fds + kFdSlack);
  EXPECT_NE(watcher.Call(), absl::InfiniteDuration());
  const absl::Duration stop = agent.Stop();
  EXPECT_LT(stop, absl::Seconds(kShutdownTimeout + 1)) << "stop took " << stop;
}

INSTANTIATE_TEST_SUITE_P(
    LocalPort, AttackTest,
    ::testing::Values(
        Attack{"HpackBombHttp2", [](const AttackEnv& e) { HpackBomb(e, false); }},
        Attack{"HpackBombGrpc", [](const AttackEnv& e) { HpackBomb(e, true); }},
        Attack{"ContinuationFloodHttp2", [](const AttackEnv& e) { ContinuationFlood(e, false); }},
        Attack{"ContinuationFloodGrpc", [](const AttackEnv& e) { ContinuationFlood(e, true); }},
        Attack{"NoWindowHttp2", [](const AttackEnv& e) { FlowControlStall(e, false, false); }},
        Attack{"NoWindowGrpc", [](const AttackEnv& e) { FlowControlStall(e, true, false); }},
        Attack{"NeverReadHttp2", [](const AttackEnv& e) { FlowControlStall(e, false, true); }},
        Attack{"NeverReadGrpc", [](const AttackEnv& e) { FlowControlStall(e, true, true); }},
        Attack{"IdleSilent", [](const AttackEnv& e) { IdleConnections(e, Idle::kSilent); },
               3000 * 4},
        Attack{"IdlePreface", [](const AttackEnv& e) { IdleConnections(e, Idle::kPreface); },
               3000 * 4},
        Attack{"IdleGrpcChannels",
               [](const AttackEnv& e) { IdleConnections(e, Idle::kPrefaceAndAck); }, 3000 * 4},
        Attack{"LargeEventsHttp", [](const AttackEnv& e) { LargeEvents(e, false); }},
        Attack{"LargeEventsGrpc", [](const AttackEnv& e) { LargeEvents(e, true); }}),
    [](const ::testing::TestParamInfo<Attack>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zintra::abuse
