// AgentUpstream against fake upstream servers over real mutual TLS on loopback. The workers'
// intervals (conn_retry_wait, his_conn_clean_interval) run on a fake clock that the tests
// advance; connection and call deadlines are real.
#include "agent/upstream/upstream.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "grpcpp/client_context.h"
#include "gtest/gtest.h"
#include "pb/remote/agent.grpc.pb.h"
#include "test/certs/testcerts.h"
#include "test/e2e/upstream/dns_responder.h"
#include "test/fakeupstream/fake_upstream.h"
#include "test/util/eventually.h"
#include "test/util/fake_clock.h"
#include "test/util/memory_log.h"

namespace zintra::upstream {
namespace {

using fakeupstream::FakeUpstream;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

using testutil::Eventually;

// A bound in real time for waits and calls. kRetryWait below is time on the fake clock instead: it
// is both the configured retry interval and the step by which AdvanceUntil moves the clock.
constexpr absl::Duration kWait = absl::Seconds(10);
constexpr absl::Duration kRetryWait = absl::Seconds(1);

// A loopback address where nothing listens (the port of tcpmux, unused on test machines):
// connecting is refused at once.
constexpr char kDeadAddress[] = "127.0.0.1:1";

// Certificate and key paths for a fake server. StartServer replaces each field left empty with the
// default server material, so a test names only what it wants to differ.
struct ServerTLS {
  std::string cert;
  std::string key;
};

class UpstreamTest : public ::testing::Test {
 protected:
  // Also runs when an ASSERT has left the test body early, so the runner thread is joined before
  // the fixture is destroyed.
  void TearDown() override { Stop(); }

  std::unique_ptr<FakeUpstream> StartServer(ServerTLS tls = {}) {
    const testcerts::Certs& certs = testcerts::Get();
    fakeupstream::Options o;
    o.ca_path = certs.ca_crt;
    o.cert_path = tls.cert.empty() ? certs.server_crt : tls.cert;
    o.key_path = tls.key.empty() ? certs.server_key : tls.key;
    auto fake = FakeUpstream::Start(o);
    EXPECT_TRUE(fake.ok()) << fake.status();
    // A failed start has already been recorded by the EXPECT above; the caller then gets null.
    return fake.ok() ? *std::move(fake) : nullptr;
  }

  UpstreamConf Conf(std::vector<std::string> servers) {
    const testcerts::Certs& certs = testcerts::Get();
    UpstreamConf c;
    c.server = std::move(servers);
    c.local_dns = {kLocalDNS};
    c.dns_timeout = absl::Seconds(1);
    // The third counted failure disables a connection. The loops of three FailAdd calls in the
    // tests below depend on this value.
    c.max_fail = 3;
    c.close_timeout = absl::Seconds(30);
    c.conn_retry_wait = kRetryWait;
    c.his_conn_clean_interval = absl::Seconds(60);
    c.creds.ca_path = certs.ca_crt;
    c.creds.cert_path = certs.agent_crt;
    c.creds.key_path = certs.agent_key;
    c.creds.name = testcerts::kServerName;
    return c;
  }

  // The lambdas capture the fixture and can be called from the upstream's worker threads, hence
  // the lock in each. The fixture must therefore outlive up_, which Stop() resets.
  UpstreamHooks Hooks() {
    UpstreamHooks h;
    h.get_id = [this] {
      absl::MutexLock l(&mu_);
      return id_;
    };
    h.set_history = [this](double v) {
      absl::MutexLock l(&mu_);
      history_gauge_ = v;
    };
    h.set_fail = [this](double v) {
      absl::MutexLock l(&mu_);
      fail_gauge_.push_back(v);
    };
    h.clock = &clock_;
    return h;
  }

  // Lets retry intervals pass until `cond` holds.
  bool AdvanceUntil(const std::function<bool()>& cond) {
    // The condition is checked before each step, so the clock stops moving once it holds. Stepping
    // repeatedly also wakes a worker that began its wait only after an earlier step.
    return Eventually([&] {
      if (cond()) return true;
      clock_.Advance(kRetryWait);
      return cond();
    });
  }

  // Connecting happens inside AgentUpstream::Create, so the calls it makes have reached the fake
  // servers when this returns. A second Create in one test replaces the earlier upstream.
  void Create(UpstreamConf conf) {
    auto up = AgentUpstream::Create(std::move(conf), Hooks(), log_);
    ASSERT_TRUE(up.ok()) << up.status();
    up_ = *std::move(up);
  }

  // Runs the change worker and the cleaner until Stop().
  void Run() {
    // ctx_ is set before the thread starts, because the thread reads it and Stop() cancels through
    // it.
    ctx_ = zintrasync::Context::WithCancel(zintrasync::Context::Background());
    runner_ = std::thread([this] { EXPECT_TRUE(up_->Run(ctx_).ok()); });
  }

  // The order matters: cancelling lets Run return, the join ends its use of up_, and only then are
  // the connections cleared and the object destroyed. Each step checks its own state, so a test
  // may call this at the end of a loop pass and TearDown may call it again.
  void Stop() {
    if (ctx_ != nullptr) ctx_->Cancel();
    if (runner_.joinable()) runner_.join();
    if (up_ != nullptr) up_->ClearConn();
    up_.reset();
  }

  // An error from QueryCurrent becomes an empty text, which lets tests poll for an address without
  // handling a status.
  std::string Current() {
    auto cur = up_->QueryCurrent();
    return cur.ok() ? cur->get<std::string>() : "";
  }

  void SetID(std::string id) {
    absl::MutexLock l(&mu_);
    id_ = std::move(id);
  }

  std::pair<std::shared_ptr<testutil::MemorySink>, std::shared_ptr<logger::Logger>> mem_ =
      testutil::NewMemoryLogger();
  // Bound to the logger inside mem_, so it must be declared after it: members are initialized in
  // declaration order.
  const logger::Logger& log_ = *mem_.second;

  absl::Mutex mu_;
  std::string id_ ABSL_GUARDED_BY(mu_);
  // Starts below any possible count, so a gauge that was never set cannot pass for one set to 0.
  double history_gauge_ ABSL_GUARDED_BY(mu_) = -1;
  // Keeps each value the hook was given, so a test can look for a passing state as well as the
  // latest one.
  std::vector<double> fail_gauge_ ABSL_GUARDED_BY(mu_);

  testutil::FakeClock clock_;
  // Declared after the clock, the mutex and the gauges that its hooks use, and so destroyed before
  // them.
  std::unique_ptr<AgentUpstream> up_;
  zintrasync::ContextPtr ctx_;
  std::thread runner_;
};

// A use of the current connection that is released when the scope ends.
struct Held {
  // Takes over one use obtained from GetConn(). Copying is deleted because a copy would call
  // UserDone() a second time for the same use.
  explicit Held(ConnUse u) : use(std::move(u)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { use.server_conn->UserDone(); }
  const ConnUse use;
};

grpc::Status PingOn(const std::shared_ptr<grpc::Channel>& ch, absl::Duration timeout = kWait) {
  grpc::ClientContext cc;
  // gRPC measures this deadline on the real clock, so advancing clock_ has no effect on it.
  cc.set_deadline(absl::ToChronoTime(absl::Now() + timeout));
  remote::PingRep rep;
  return remote::Agent::NewStub(ch)->Ping(&cc, remote::AgentID(), &rep);
}

TEST_F(UpstreamTest, FirstConnectionPingsWithCurrentIDThenAsksGetServer) {
  auto a = StartServer();
  Create(Conf({a->address()}));
  EXPECT_EQ(Current(), a->address());
  const std::vector<fakeupstream::Call> calls = a->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, fakeupstream::kPing);
  EXPECT_EQ(calls[0].Request<remote::AgentID>().id(), "");
  EXPECT_EQ(calls[1].method, fakeupstream::kGetServer);
  EXPECT_TRUE(calls[1].ttl.empty());
  EXPECT_THAT(calls[0].peer_identity, ::testing::Contains("zintra-agent"));

  // The hook reads id_ when it is called, so the next connection sends the new id in both of its
  // calls.
  SetID("agent-7");
  Create(Conf({a->address()}));
  EXPECT_EQ(a->Requests<remote::AgentID>(fakeupstream::kPing).back().id(), "agent-7");
  EXPECT_EQ(a->Requests<remote::AgentID>(fakeupstream::kGetServer).back().id(), "agent-7");

  Held h{*up_->GetConn()};
  EXPECT_EQ(h.use.server_conn->Address(), a->address());
  EXPECT_TRUE(PingOn(h.use.conn).ok());
}

// Each row sets what server a answers to GetServer and checks which connection is kept, whether b
// was dialled and which addresses are listed as failed. In the second row the dead address comes
// first and still is not listed as failed: finding the answering server in the list ends the
// matter before any dialling.
TEST_F(UpstreamTest, GetServerRedirection) {
  auto a = StartServer();
  auto b = StartServer();
  const std::string dead = kDeadAddress;
  const struct {
    const char* name;
    std::vector<std::string> servers;  // GetServer's answer
    std::string want;                  // the connection kept
    bool b_dialled;
    std::vector<std::string> failed;
  } cases[] = {
      {"moves to a listed server", {b->address()}, b->address(), true, {}},
      {"stays when the list names the answering server",
       {"127.0.0.1:1", a->address()},
       a->address(),
       false,
       {}},
      {"stays when listed servers are unreachable", {dead}, a->address(), false, {dead}},
      {"stays when the list cannot be parsed", {"no-port"}, a->address(), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both servers are shared by all rows, so their call records must be emptied for the counts
    // below to belong to this row.
    a->ClearCalls();
    b->ClearCalls();
    a->SetServers(c.servers);
    Create(Conf({a->address()}));
    EXPECT_EQ(Current(), c.want);
    // A redirect target is only pinged, never asked for yet another server.
    EXPECT_EQ(b->CallCount(fakeupstream::kPing), c.b_dialled ? 1 : 0);
    EXPECT_EQ(b->CallCount(fakeupstream::kGetServer), 0);
    std::vector<std::string> failed;
    // Kept in a named object because items() only refers to the json it is called on; a temporary
    // would be gone before the loop body ran.
    const nlohmann::json fail = up_->QueryFail();
    for (const auto& [addr, when] : fail.items()) failed.push_back(addr);
    EXPECT_EQ(failed, c.failed);
    Stop();
  }
}

TEST_F(UpstreamTest, FailuresDisableAndTheChangeWorkerReplaces) {
  auto a = StartServer();
  auto b = StartServer();
  Create(Conf({a->address(), b->address()}));
  const std::string first = Current();
  // The test does not assume which of the two servers is tried first, so the expected replacement
  // is worked out from the first choice.
  const std::string second = first == a->address() ? b->address() : a->address();
  // This use is held through the whole replacement. It keeps the old connection in service, and
  // the reference below stays valid through it.
  auto holder = std::make_unique<Held>(*up_->GetConn());
  ServerConn& old = *holder->use.server_conn;

  // Normal errors and OK never count, however many.
  for (int i = 0; i < 10; ++i) {
    old.FailAdd(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "manager says no"));
    old.FailAdd(absl::ResourceExhaustedError("rate limited"));
    old.FailAdd(grpc::Status::OK);
  }
  // Thirty reports have been made by now, ten of each kind, and none has counted.
  EXPECT_EQ(old.fail_count(), 0);
  // Other failures count over the connection's whole life, not only in a row.
  old.FailAdd(grpc::Status(grpc::StatusCode::UNAVAILABLE, "link down"));
  // The count goes from 1 to 2 here. The precondition error that follows neither adds to it nor
  // resets it, so the connection is still one short of the limit of 3.
  old.FailAdd(absl::UnknownError("ttl 5 reach max 5, loop"));
  old.FailAdd(absl::FailedPreconditionError("normal"));
  EXPECT_FALSE(old.Disabled());
  {
    Held more{*up_->GetConn()};  // still handed out
  }
  // The third counted failure. From here on GetConn() refuses new uses, while the existing holder
  // keeps its own.
  old.FailAdd(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "slow"));
  EXPECT_TRUE(old.Disabled());
  EXPECT_EQ(up_->GetConn().status().message(), "current connection is disabled");
  EXPECT_EQ(up_->QueryCurrent().status().message(), "current connection is disabled");

  Run();
  // No replacement before upstream.conn_retry_wait has passed.
  ASSERT_TRUE(clock_.WaitForWaiters(2, kWait));  // the change worker and the cleaner
  EXPECT_EQ(Current(), "");
  // Advancing is useful only once the workers are waiting, as checked above; a step made earlier
  // would pass before their interval had begun.
  clock_.Advance(kRetryWait);
  ASSERT_TRUE(Eventually([&] { return Current() == second; }));

  // The old link keeps serving its holder until the holder lets go.
  EXPECT_FALSE(old.Closed());
  EXPECT_TRUE(PingOn(holder->use.conn).ok());
  nlohmann::json history = up_->QueryHistory();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history.begin().value(), first);
  EXPECT_TRUE(up_->QueryFail().contains(first));
  {
    absl::MutexLock l(&mu_);
    EXPECT_EQ(history_gauge_, 1);
    EXPECT_EQ(fail_gauge_.back(), 1);
  }
  // Resetting the holder drops its reference to the connection, so another one is taken first to
  // observe the close.
  std::shared_ptr<ServerConn> keep = holder->use.server_conn;
  holder.reset();  // UserDone
  EXPECT_TRUE(keep->NotifyClosed().WaitFor(absl::Seconds(3)));
  EXPECT_EQ(keep->user_count(), 0);
}

TEST_F(UpstreamTest, OldConnectionClosedAfterCloseTimeoutCuttingItsCalls) {
  auto a = StartServer();
  UpstreamConf conf = Conf({a->address()});
  // Far shorter than the 30 seconds in Conf(), as this test really waits for the close.
  conf.close_timeout = absl::Seconds(1);
  Create(conf);
  auto holder = std::make_unique<Held>(*up_->GetConn());
  std::shared_ptr<ServerConn> old = holder->use.server_conn;

  // The server leaves the call unanswered, so it is certain to be running when the connection is
  // closed.
  a->Hold(fakeupstream::kSendStatus, true);
  grpc::Status running;
  std::thread call([&] {
    grpc::ClientContext cc;
    // Well beyond the close timeout, so the CANCELLED expected below can come only from the close;
    // running out of time would give DEADLINE_EXCEEDED.
    cc.set_deadline(absl::ToChronoTime(absl::Now() + absl::Seconds(30)));
    remote::SendStatusRep rep;
    running =
        remote::Agent::NewStub(holder->use.conn)->SendStatus(&cc, remote::AgentsStatus(), &rep);
  });
  ASSERT_TRUE(Eventually([&] { return a->HeldCalls(fakeupstream::kSendStatus) == 1; }));
  for (int i = 0; i < 3; ++i) old->FailAdd(absl::UnavailableError("down"));
  Run();
  // The only server comes back as the replacement: every candidate had failed, so the fail
  // list was cleared, and the address is not listed as failed.
  ASSERT_TRUE(AdvanceUntil([&] { return up_->QueryHistory().size() == 1; }));
  EXPECT_EQ(Current(), a->address());
  EXPECT_TRUE(up_->QueryFail().empty());
  EXPECT_TRUE(old->NotifyClosed().WaitFor(absl::Seconds(5)));
  EXPECT_EQ(old->user_count(), 1);  // closed although its holder never let go
  call.join();
  // Read without a lock because the join above has ended the thread that wrote it.
  EXPECT_EQ(running.error_code(), grpc::StatusCode::CANCELLED);
  a->Hold(fakeupstream::kSendStatus, false);
}

// With servers X, Y and Z in the order they are used, the first pass puts X into the history and
// the second adds Y. As only one entry is allowed, X is dropped and closed, while Y stays open.
TEST_F(UpstreamTest, HistoryBoundedAndCleanedByAge) {
  std::unique_ptr<FakeUpstream> servers[] = {StartServer(), StartServer(), StartServer()};
  UpstreamConf conf = Conf({servers[0]->address(), servers[1]->address(), servers[2]->address()});
  conf.max_history_conn = 1;
  conf.his_conn_clean_interval = absl::Seconds(1);
  conf.his_conn_max_age = absl::Seconds(600);
  Create(conf);
  Run();
  // Both uses stay held to the end, so neither connection can close merely because its last user
  // has left.
  std::vector<std::unique_ptr<Held>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<Held>(*up_->GetConn()));
    ServerConn& sc = *held.back()->use.server_conn;
    for (int j = 0; j < 3; ++j) sc.FailAdd(absl::UnavailableError("down"));
    // While the connection is disabled, Current() already differs from the old address. The first
    // comparison keeps the wait going until a replacement is there.
    ASSERT_TRUE(AdvanceUntil([&] { return Current() != "" && Current() != sc.Address(); }));
  }
  // Both earlier servers failed, so the third one is current; the oldest history entry gave
  // way to the newer one although its holder still has it.
  // The replacement is current before the history takes the old one in and trims itself.
  ServerConn& first = *held[0]->use.server_conn;
  ServerConn& second = *held[1]->use.server_conn;
  EXPECT_TRUE(Eventually([&] { return first.Closed(); }));
  EXPECT_FALSE(second.Closed());
  EXPECT_EQ(up_->QueryHistory().size(), 1u);
  EXPECT_EQ(up_->QueryFail().size(), 2u);

  // Past upstream.his_conn_max_age the cleaner retires the rest and forgets the failures.
  clock_.Advance(absl::Seconds(601));
  ASSERT_TRUE(AdvanceUntil([&] { return up_->QueryFail().empty(); }));
  EXPECT_TRUE(second.Closed());
  EXPECT_TRUE(up_->QueryHistory().empty());
  // The lock is released when the test body ends, before TearDown calls into the upstream, whose
  // hooks take the same mutex.
  absl::MutexLock l(&mu_);
  EXPECT_EQ(history_gauge_, 0);
  EXPECT_EQ(fail_gauge_.back(), 0);
}

TEST_F(UpstreamTest, ClearConnCutsRunningCalls) {
  auto a = StartServer();
  Create(Conf({a->address()}));
  Held h{*up_->GetConn()};
  // Set only after Create, which sends a ping of its own and would otherwise be held up by it.
  a->Hold(fakeupstream::kPing, true);
  grpc::Status status;
  std::thread call([&] { status = PingOn(h.use.conn, absl::Seconds(30)); });
  ASSERT_TRUE(Eventually([&] { return a->HeldCalls(fakeupstream::kPing) == 1; }));
  const absl::Time start = absl::Now();
  up_->ClearConn();
  call.join();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  // The bound lies far below the call's 30-second deadline, so the call was cut and did not run
  // out.
  EXPECT_LT(absl::Now() - start, absl::Seconds(5));
  EXPECT_TRUE(h.use.server_conn->Closed());
  // A call started on the closed channel fails too.
  EXPECT_EQ(PingOn(h.use.conn).error_code(), grpc::StatusCode::CANCELLED);
  a->Hold(fakeupstream::kPing, false);
}

TEST_F(UpstreamTest, RefusedPingMarksFailedAndFullFailListIsCleared) {
  auto a = StartServer();
  a->RefusePing(true);
  // Creation succeeds even though no server accepts the agent; the lack of a connection shows only
  // when one is asked for.
  Create(Conf({a->address()}));
  EXPECT_EQ(up_->GetConn().status().message(), "no avaliable connection");
  EXPECT_TRUE(up_->QueryFail().contains(a->address()));
  EXPECT_TRUE(mem_.first->Contains("connect all server fail: [" + a->address() + "]"));
  // A refused ping ends the attempt, so the server is not asked for a redirection.
  EXPECT_EQ(a->CallCount(fakeupstream::kGetServer), 0);

  a->RefusePing(false);
  Run();
  ASSERT_TRUE(AdvanceUntil([&] { return Current() == a->address(); }));
  // One refused ping during Create and one accepted on the retry: clearing the full fail list
  // leads to a single new dial of the only server.
  EXPECT_EQ(a->CallCount(fakeupstream::kPing), 2);
  EXPECT_TRUE(up_->QueryFail().empty());
  absl::MutexLock l(&mu_);
  EXPECT_THAT(fail_gauge_, ::testing::Contains(0.0));
}

TEST_F(UpstreamTest, HotRestartSuccessorGoesToPredecessorsServerFirst) {
  auto pred = StartServer();
  auto configured = StartServer();
  UpstreamConf conf = Conf({configured->address()});
  conf.redirect = {pred->address()};
  Create(conf);
  EXPECT_EQ(Current(), pred->address());
  EXPECT_EQ(pred->CallCount(fakeupstream::kPing), 1);
  // Like a redirect target, the predecessor's server is pinged but not asked for yet another
  // server.
  EXPECT_EQ(pred->CallCount(fakeupstream::kGetServer), 0);
  EXPECT_EQ(configured->Calls().size(), 0u);
  EXPECT_THAT(up_->QueryAddress()["redirect"], ElementsAre(pred->address()));

  // Once it failed, the predecessor's server is skipped for the configured one.
  Held h{*up_->GetConn()};
  for (int i = 0; i < 3; ++i) h.use.server_conn->FailAdd(absl::UnavailableError("down"));
  Run();
  ASSERT_TRUE(AdvanceUntil([&] { return Current() == configured->address(); }));
  // The configured server goes through the ordinary first connection, GetServer included.
  EXPECT_EQ(configured->CallCount(fakeupstream::kGetServer), 1);
}

TEST_F(UpstreamTest, ServerNameResolvedThroughConfiguredDNS) {
  auto dns = testing::DNSResponder::Start();
  ASSERT_NE(dns, nullptr) << "binding UDP port 53 on loopback needs root";
  dns->Set("center.zintra.test", {"127.0.0.1"});
  auto a = StartServer();
  UpstreamConf conf = Conf({"center.zintra.test:" + std::to_string(a->port())});
  // Replaces the hosts-file lookup of Conf(), so the name can be resolved only by the responder.
  conf.local_dns = {dns->ip()};
  Create(conf);
  // The connection is known by its resolved IP and port, not by the name in the configuration.
  EXPECT_EQ(Current(), a->address());
  EXPECT_THAT(up_->QueryAddress()["default"], ElementsAre(a->address()));
}

// In each row the handshake fails for one reason, given in why as a part of the logged error.
// Agent fields left empty keep the valid material of Conf(), so one side at a time is wrong.
TEST_F(UpstreamTest, TLSMisconfigurationNeverConnects) {
  const testcerts::Certs& certs = testcerts::Get();
  const struct {
    const char* name;
    ServerTLS server;
    std::string agent_ca, agent_cert, agent_key;
    const char* why;
  } cases[] = {
      {"agent trusts another CA", {}, certs.other_ca_crt, "", "", "certificate verify failed"},
      {"client certificate from another CA",
       {},
       "",
       certs.other_agent_crt,
       certs.other_agent_key,
       "may not trust this agent's certificate"},
      {"server certificate without the server name",
       {certs.wrongname_crt, certs.wrongname_key},
       "",
       "",
       "",
       "Peer name zintra-center is not in peer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mem_.first->Clear();
    auto fake = StartServer(c.server);
    ASSERT_NE(fake, nullptr);
    UpstreamConf conf = Conf({fake->address()});
    if (!c.agent_ca.empty()) conf.creds.ca_path = c.agent_ca;
    if (!c.agent_cert.empty()) conf.creds.cert_path = c.agent_cert;
    if (!c.agent_key.empty()) conf.creds.key_path = c.agent_key;
    Create(conf);
    EXPECT_EQ(up_->GetConn().status().message(), "no avaliable connection");
    // The handshake fails first, so no ping reaches the service, yet the address is still listed
    // as failed.
    EXPECT_EQ(fake->CallCount(fakeupstream::kPing), 0);
    EXPECT_TRUE(up_->QueryFail().contains(fake->address()));
    // Without this flag the loop would pass when the expected log entry is absent altogether.
    bool said = false;
    for (const nlohmann::json& e : mem_.first->Entries()) {
      if (e["msg"] == "newServerConn ping fail") {
        said = e["error"].get<std::string>().find(c.why) != std::string::npos;
        EXPECT_TRUE(said) << e.dump();
      }
    }
    EXPECT_TRUE(said);
    // Tears the upstream down before this row's server goes out of scope.
    Stop();
  }
  // Unreadable material fails before any dialling, naming the step.
  UpstreamConf conf = Conf({"127.0.0.1:1"});
  // Only the key path is wrong, so the logged error has to name the key step and this file.
  conf.creds.key_path = "/nonexistent/agent.key";
  Create(conf);
  EXPECT_TRUE(mem_.first->Contains("init tls config fail: read key file /nonexistent/agent.key"));
}

}  // namespace
}  // namespace zintra::upstream
