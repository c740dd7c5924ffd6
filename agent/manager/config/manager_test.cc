/*
 * Runs a ConfigManager against a scripted fake upstream and a clock that moves when the test moves
 * it, then judges it by upstream call counts, log lines, gauge values and cached state. The tests
 * set up the upstream's versions, indexes and items first, build a manager, and then either call
 * it directly or start its workers with Run() and advance the clock. Where overlap matters, a call
 * is held at the upstream so that other work is sure to arrive meanwhile. Call and line counts add
 * up until they are cleared, so expected numbers are totals since the last clear.
 */
#include "agent/manager/config/manager.h"

#include <atomic>
#include <set>
#include <thread>

#include "agent/manager/config/test_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/utils/utils.h"
#include "lib/zintrasync/context.h"
#include "test/util/eventually.h"
#include "test/util/threads.h"

namespace zintra::configmgr {
namespace {

using fakeupstream::kGetConfig;
using fakeupstream::kGetIndex;
using fakeupstream::kGetVersion;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

using testutil::ThreadsNamed;

// Keeps order and repeats, so that callers can tell request order from the upstream's order.
std::vector<std::string> Md5s(const std::vector<remote::ConfigItem>& items) {
  std::vector<std::string> out;
  for (const remote::ConfigItem& it : items) out.push_back(it.md5());
  return out;
}

// Walks the sync worker through four passes: first load, no change, a new version, no change
// again. Then it cancels the context and checks that a further interval starts nothing.
TEST_F(ConfigManagerTest, SyncWorkerFollowsTheVersion) {
  env_.server->SetConfig(V("v1", "20200101000000"),
                         {I("cron", "jobs", "a", "{}"), I("agent", "version", "b", "{}")});
  std::unique_ptr<ConfigManager> m = NewManager();
  const zintrasync::ContextPtr ctx =
      zintrasync::Context::WithCancel(zintrasync::Context::Background());
  ASSERT_TRUE(m->Run(ctx).ok());  // returns once the sync and the cleaner are scheduled
  EXPECT_EQ(clock_.timer().Scheduled(), 2);

  // A pass ends with one of these lines; its thread then ends.
  const auto passes = [&] {
    // Either line marks a finished pass, so the sum counts passes whatever their outcome. The sink
    // is not cleared in this test, so the count keeps growing.
    return Lines("update config to new version") + Lines("config version not change");
  };
  // `n` is the total number of passes expected so far, not how many to run. A failed ASSERT inside
  // a lambda leaves just the lambda; the test itself goes on.
  const auto pass = [&](int n) {
    // Settle before moving the clock, so that work from the previous tick is in place before the
    // next one falls due.
    ASSERT_TRUE(TimerSettled());
    clock_.Advance(Fast().sync_interval);
    ASSERT_TRUE(testutil::Eventually([&] { return passes() == n; }));
  };

  ASSERT_TRUE(TimerSettled());
  // The interval is crossed in two steps, one second short of it and then the last second, to pin
  // the first pass to the full interval rather than to the start of Run().
  clock_.Advance(Fast().sync_interval - absl::Seconds(1));
  ASSERT_TRUE(TimerSettled());
  EXPECT_EQ(passes(), 0);  // not before the first interval has passed
  clock_.Advance(absl::Seconds(1));
  ASSERT_TRUE(testutil::Eventually([&] { return passes() == 1; }));
  // No thread stays between passes.
  EXPECT_TRUE(testutil::Eventually([] { return ThreadsNamed("config-sync") == 0; }));
  EXPECT_EQ(m->Version().md5(), "v1");
  // A first load takes the whole chain once: version, then the index of that version, then its
  // items.
  EXPECT_EQ(Calls(kGetVersion), 1);
  EXPECT_EQ(Calls(kGetIndex), 1);
  EXPECT_EQ(Calls(kGetConfig), 1);

  pass(2);  // unchanged: only the version is asked again
  EXPECT_EQ(Calls(kGetVersion), 2);
  EXPECT_EQ(Calls(kGetIndex), 1);
  EXPECT_EQ(Calls(kGetConfig), 1);

  // v2 keeps item "a" and replaces "b" with "c". Since "a" is cached from v1, the third pass needs
  // a new index but a single item.
  env_.server->SetConfig(V("v2", "20200102000000"),
                         {I("cron", "jobs", "a", "{}"), I("agent", "version", "c", "{}")});
  pass(3);
  EXPECT_EQ(m->Version().md5(), "v2");
  EXPECT_EQ(Calls(kGetIndex), 2);
  // Fatal because the next check reads the second request by position.
  ASSERT_EQ(Calls(kGetConfig), 2);
  // Only the item the cache lacks is asked for.
  EXPECT_THAT(env_.server->Requests<remote::ConfigRequest>(kGetConfig)[1].md5s(), ElementsAre("c"));

  // With v2 already held, this pass adds one version call, making 4, while index and item calls
  // stay at 2.
  pass(4);
  EXPECT_EQ(Calls(kGetVersion), 4);
  EXPECT_EQ(Calls(kGetIndex), 2);
  EXPECT_EQ(Calls(kGetConfig), 2);
  for (const fakeupstream::Call& c : env_.server->Calls()) {
    EXPECT_THAT(c.ttl, ElementsAre("1")) << c.method;  // own calls carry hop count 0 + 1
  }

  ctx->Cancel();
  // There is no waiting here: both workers must have logged their exit and left the timer by the
  // time Cancel() returns.
  EXPECT_EQ(Lines("syncConfig exit with parent cancel"), 1);
  EXPECT_EQ(Lines("cleanExpiredConfig exit with parent cancel"), 1);
  EXPECT_EQ(clock_.timer().Scheduled(), 0);  // nothing more is started
  // A sync tick that survived the cancel would fall due now and show up as a fifth pass once
  // Stop() has returned.
  clock_.Advance(Fast().sync_interval);
  m->Stop();
  EXPECT_EQ(passes(), 4);
  // Whatever connection uses the passes took must have been given back.
  EXPECT_EQ(env_.conn->InUse(), 0);
}

// Ticks that come while a pass waits on the upstream make one more pass once it ends, never a
// second one beside it. At the end of the context nothing new starts, and Stop() waits for the
// pass under way.
TEST_F(ConfigManagerTest, SyncPassesNeverOverlapAndStopWaitsForOne) {
  env_.server->SetConfig(V("v1", "20200101000000"), {I("cron", "jobs", "a", "{}")});
  std::unique_ptr<ConfigManager> m = NewManager();
  const zintrasync::ContextPtr ctx =
      zintrasync::Context::WithCancel(zintrasync::Context::Background());
  ASSERT_TRUE(m->Run(ctx).ok());
  const auto passes = [&] {
    return Lines("update config to new version") + Lines("config version not change");
  };
  const auto tick = [&] {
    ASSERT_TRUE(TimerSettled());
    clock_.Advance(Fast().sync_interval);
  };

  // The first pass blocks inside its version call, so the ticks that follow are sure to land while
  // it is running.
  env_.server->Hold(kGetVersion, true);
  tick();
  ASSERT_TRUE(env_.server->WaitForCalls(kGetVersion, 1, absl::Seconds(10)));
  // Four ticks have fired after this loop, one that started the held pass and three during it. The
  // three collapse into a single follow-up, so the total becomes 2 passes, not 4.
  for (int i = 0; i < 3; ++i) tick();
  // Without this wait the two checks below could run before the last tick was handled and miss a
  // second thread.
  ASSERT_TRUE(TimerSettled());
  EXPECT_EQ(env_.server->HeldCalls(kGetVersion), 1);
  EXPECT_EQ(ThreadsNamed("config-sync"), 1);
  env_.server->Hold(kGetVersion, false);
  ASSERT_TRUE(testutil::Eventually([&] { return passes() == 2; }));
  // The count of 2 may be reached while another pass is still to come. Once the thread is gone the
  // count is final, which is why it is checked again.
  ASSERT_TRUE(testutil::Eventually([] { return ThreadsNamed("config-sync") == 0; }));
  EXPECT_EQ(passes(), 2);
  EXPECT_EQ(Calls(kGetVersion), 2);

  // The third pass is now parked at the upstream when the context ends, the state in which Stop()
  // has something to wait for.
  env_.server->Hold(kGetVersion, true);
  tick();
  ASSERT_TRUE(env_.server->WaitForCalls(kGetVersion, 3, absl::Seconds(10)));
  ctx->Cancel();
  tick();  // no tick after the end
  // Starts at -1, which is no possible pass count, so 3 can only come from the stopper thread.
  std::atomic<int> at_stop{-1};
  std::thread stopper([&] {
    m->Stop();
    // Read directly after Stop() returns. Had Stop() not waited, the held pass might not have
    // logged its line yet and this could be 2.
    at_stop = passes();
  });
  env_.server->Hold(kGetVersion, false);
  stopper.join();
  // The pass under way completes and logs its result although its context was cancelled before the
  // upstream answered.
  EXPECT_EQ(at_stop, 3);
  EXPECT_EQ(Calls(kGetVersion), 3);
  EXPECT_EQ(ThreadsNamed("config-sync"), 0);
  EXPECT_EQ(env_.conn->InUse(), 0);
}

// Each case syncs an optional held version, moves the clock and syncs again. The upstream wins
// unless its time sorts before the held one as a string: "10" counts as older than "9" because '1'
// sorts before '9'. With equal times, a different md5 is still taken.
TEST_F(ConfigManagerTest, VersioningComparesTimesAsText) {
  const struct {
    const char* name;
    remote::ConfigVersion held;  // empty md5: nothing held before
    remote::ConfigVersion upstream;
    const char* want_md5;
    const char* want_log;
    bool renewed;  // the sync time moves to the second sync
  } cases[] = {
      {"first sync takes an empty time", V("", ""), V("v1", ""), "v1",
       "update config to new version", true},
      {"newer upstream", V("v1", "20200101000000"), V("v2", "20200102000000"), "v2",
       "update config to new version", true},
      {"same time, other md5", V("v1", "20200101000000"), V("v2", "20200101000000"), "v2",
       "update config to new version", true},
      {"unchanged", V("v1", "20200101000000"), V("v1", "20200101000000"), "v1",
       "config version not change", true},
      {"older upstream", V("v2", "20200102000000"), V("v1", "20200101000000"), "v2",
       "local config time newer than sync from config", false},
      {"byte order, not numbers", V("v1", "9"), V("v2", "10"), "v1",
       "local config time newer than sync from config", false},
  };
  // Each version has an item of its own, "iv1" or "iv2", so the cache checks below can tell which
  // version was fetched. The loop variable is a std::string because "i" + md5 would not compile
  // for two character pointers.
  for (const std::string md5 : {"v1", "v2"}) {
    env_.server->SetConfigIndex(md5, Index({"i" + md5}));
    env_.server->AddConfigItem(I("sys", md5, "i" + md5, "{}"));
  }
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The upstream keeps versions per agent id, so a new id for each case, "agent-1" to "agent-6",
    // keeps one case's version from reaching the next.
    const std::string id = "agent-" + std::to_string(++n);
    std::unique_ptr<ConfigManager> m = NewManager(Fast(), nullptr, id);
    // Taken before the clock moves, so it is the time of the first sync in the cases that have
    // one.
    const std::string first_sync = utils::TimeStr(clock_.Now());
    if (!c.held.md5().empty()) {
      env_.server->SetConfigVersion(id, c.held);
      ASSERT_TRUE(m->SyncConfigFromServer().ok());
    }
    // Gives the second sync a different time string from the first; otherwise a renewed and a kept
    // sync time would look alike.
    clock_.Advance(absl::Minutes(1));
    // Drops the first sync's own "update config to new version" line, which would make the count 2
    // in the cases that expect an update.
    sink_->Clear();
    env_.server->SetConfigVersion(id, c.upstream);
    ASSERT_TRUE(m->SyncConfigFromServer().ok());

    EXPECT_EQ(m->Version().md5(), c.want_md5);
    EXPECT_EQ(Lines(c.want_log), 1);
    absl::StatusOr<std::optional<std::string>> t = m->GetConfigByName("sync", "time");
    ASSERT_TRUE(t.ok()) << t.status();
    // An unchanged version still renews the sync time. When the upstream is older, the held
    // configuration stays as it was, including the time of its sync.
    EXPECT_EQ(**t, c.renewed ? utils::TimeStr(clock_.Now()) : first_sync);
    // Whatever the outcome, the upstream's index and items are cached.
    const RawConfig raw = m->GetRawConfig();
    EXPECT_EQ(raw.index.count(c.upstream.md5()), 1u);
    EXPECT_EQ(raw.config.count("i" + c.upstream.md5()), 1u);
    // A refused version must leave both times in the log, for example local "9" and server "10".
    if (!c.renewed) {
      const nlohmann::json e = Entries(c.want_log).at(0);
      EXPECT_EQ(e["local"], c.held.time());
      EXPECT_EQ(e["server"], c.upstream.time());
    }
  }
}

// Breaks the sync at different steps and checks what the caller sees: the step's name in front of
// the upstream's message, and the upstream's status code kept. No failure may leave a connection
// in use or a version taken.
TEST_F(ConfigManagerTest, UpstreamFailuresAreReportedReleasedAndNotCounted) {
  // Half a second also bounds how long the held call in the last case keeps the test waiting.
  Settings s = Fast();
  s.sync_interval = absl::Milliseconds(500);  // also the deadline of each upstream call
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
    const char* want_error;
    absl::StatusCode want_code;
  } cases[] = {
      {"version call fails",
       [&] {
         // Has no undo because the error is spent on one call: the next case needs its version
         // call to succeed in order to reach the index step.
         env_.server->InjectError(kGetVersion, {grpc::StatusCode::UNAVAILABLE, "down"});
       },
       [] {}, "get config version fail: down", absl::StatusCode::kUnavailable},
      {"unknown version", [&] { env_.server->SetConfigVersion("agent-1", V("nowhere", "1")); },
       [&] { env_.server->SetConfigVersion("agent-1", V("v1", "1")); },
       "get config index fail: config version not found", absl::StatusCode::kNotFound},
      {"normal error",
       [&] {
         // The version and index calls succeed here, so the error appears at the item step. Every
         // case has a new manager with an empty cache, so the item must be asked for.
         env_.server->InjectError(kGetConfig, {grpc::StatusCode::FAILED_PRECONDITION, "not now"});
       },
       [] {}, "get config fail: not now", absl::StatusCode::kFailedPrecondition},
      {"no connection", [&] { env_.conn->SetAvailable(false); },
       [&] { env_.conn->SetAvailable(true); }, "get config version fail: no avaliable connection",
       absl::StatusCode::kUnavailable},
      {"past its own deadline", [&] { env_.server->Hold(kGetVersion, true); },
       [&] { env_.server->Hold(kGetVersion, false); },
       "get config version fail: ", absl::StatusCode::kDeadlineExceeded},
  };
  env_.server->SetConfig(V("v1", "1"), {I("sys", "x", "a", "{}")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ConfigManager> m = NewManager(s);
    env_.conn->Disable();  // a fresh connection, with no failures counted yet
    // Connecting before arrange() gives the "no connection" case a current connection whose
    // failure count can be read afterwards.
    ASSERT_TRUE(env_.conn->GetConn().ok());
    // Gives back the use taken by GetConn(), which would otherwise show up in the InUse() check
    // below.
    env_.conn->Current()->UserDone();
    c.arrange();
    const absl::Status st = m->SyncConfigFromServer();
    // Runs before the checks, so the next case starts from a working upstream whatever they find.
    c.undo();
    EXPECT_THAT(st.message(), HasSubstr(c.want_error));
    EXPECT_EQ(st.code(), c.want_code);
    EXPECT_EQ(env_.conn->Current()->fail_count(), 0) << "configuration fetches are not counted";
    EXPECT_EQ(env_.conn->InUse(), 0);
    // Holds also for the cases where the version call itself succeeded: a version is not taken
    // until its index and items are there.
    EXPECT_EQ(m->Version().md5(), "");
  }
}

// Holds the first upstream call while eight threads ask for the same thing, first for items and
// then for an index, and expects one call for each kind.
TEST_F(ConfigManagerTest, ConcurrentIdenticalFetchesShareOneUpstreamCall) {
  env_.server->SetConfig(V("v1", "1"), {I("sys", "a", "a", "{}"), I("sys", "b", "b", "{}")});
  std::unique_ptr<ConfigManager> m = NewManager();
  constexpr int kCallers = 8;

  // Children asking for the same items, in either order, through this proxy (hop count 2).
  env_.server->Hold(kGetConfig, true);
  // Sized up front so that each thread writes to its own slot; no lock is needed and nothing is
  // reallocated under them.
  std::vector<absl::StatusOr<std::vector<remote::ConfigItem>>> items(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    // `i` is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      items[i] = m->GetConfig(
          i % 2 ? std::vector<std::string>{"b", "a"} : std::vector<std::string>{"a", "b", "a"}, 2);
    });
  }
  // Waits for the first call alone, so some callers may not have asked yet. They do not raise the
  // call count either: after the release they find the items cached.
  ASSERT_TRUE(env_.server->WaitForCalls(kGetConfig, 1, absl::Seconds(10)));
  env_.server->Hold(kGetConfig, false);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Calls(kGetConfig), 1);
  const fakeupstream::Call call = env_.server->Calls(kGetConfig).at(0);
  // {"b", "a"} and {"a", "b", "a"} both become the sorted, duplicate-free list a, b, which is what
  // lets the callers share one call.
  EXPECT_THAT(call.Request<remote::ConfigRequest>().md5s(), ElementsAre("a", "b"));
  // The hop count goes up by one on the way through: 2 comes in, 3 goes out.
  EXPECT_THAT(call.ttl, ElementsAre("3"));
  for (const auto& r : items) {
    ASSERT_TRUE(r.ok()) << r.status();
    // A caller that shared the call gets the upstream's two items; one that came after the
    // cache was filled gets an item per requested md5, the repeated "a" too.
    const std::vector<std::string> got = Md5s(*r);
    // Going through a set hides the order and the repeated "a", the two things that differ between
    // callers.
    EXPECT_THAT(std::set<std::string>(got.begin(), got.end()), ElementsAre("a", "b"));
  }
  EXPECT_EQ(gauges_.config, 2);

  // Two children asking for the same uncached index.
  env_.server->Hold(kGetIndex, true);
  std::vector<absl::StatusOr<remote::ConfigIndex>> indexes(kCallers);
  // The threads have all been joined; clearing a vector that held a joinable thread would end the
  // process.
  threads.clear();
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] { indexes[i] = m->GetIndex("v1", 1); });
  }
  ASSERT_TRUE(env_.server->WaitForCalls(kGetIndex, 1, absl::Seconds(10)));
  env_.server->Hold(kGetIndex, false);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Calls(kGetIndex), 1);
  EXPECT_THAT(env_.server->Calls(kGetIndex).at(0).ttl, ElementsAre("2"));
  for (const auto& r : indexes) {
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_THAT(r->md5s(), ElementsAre("a", "b"));
  }
  EXPECT_EQ(gauges_.index, 1);
  EXPECT_EQ(env_.conn->InUse(), 0);
}

// Shows where the order of a result comes from and which md5s go upstream. No version or index is
// set up, since GetConfig() works from item md5s alone.
TEST_F(ConfigManagerTest, GetConfigAsksOnlyForWhatTheCacheLacks) {
  for (const char* md5 : {"a", "b", "c"}) env_.server->AddConfigItem(I("sys", md5, md5, "{}"));
  std::unique_ptr<ConfigManager> m = NewManager();

  absl::StatusOr<std::vector<remote::ConfigItem>> r = m->GetConfig({"b", "a"}, 0);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_THAT(Md5s(*r), ElementsAre("a", "b"));  // the upstream's order
  // The request is sorted, so b, a goes out as a, b and the answer follows that order.
  EXPECT_THAT(env_.server->Requests<remote::ConfigRequest>(kGetConfig).at(0).md5s(),
              ElementsAre("a", "b"));

  r = m->GetConfig({"b", "a"}, 0);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_THAT(Md5s(*r), ElementsAre("b", "a"));  // all cached: request order, no call
  EXPECT_EQ(Calls(kGetConfig), 1);

  // "d" is unknown upstream: simply absent, and asked for again next time.
  r = m->GetConfig({"d", "a", "c"}, 0);
  ASSERT_TRUE(r.ok()) << r.status();
  // "a" comes from the cache and "c" from the call. The unknown "d" causes no error and leaves no
  // placeholder.
  EXPECT_THAT(Md5s(*r), ElementsAre("a", "c"));
  ASSERT_EQ(Calls(kGetConfig), 2);
  EXPECT_THAT(env_.server->Requests<remote::ConfigRequest>(kGetConfig).at(1).md5s(),
              ElementsAre("c", "d"));

  // An empty request succeeds with an empty result and makes no call.
  r = m->GetConfig({}, 0);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(Calls(kGetConfig), 2);
}

// Hands the state of a synced manager to a new one and checks that the two agree without one
// upstream call.
TEST_F(ConfigManagerTest, SuccessorTakesThePredecessorsStateWithoutTheUpstream) {
  env_.server->SetConfig(V("v1", "20200101000000"),
                         {I("cron", "jobs", "a", R"({"jobs": []})", {"zintra://cron/x.1.m"}),
                          I("agent", "version", "b", R"("1.0.4")")});
  // Puts a second entry beside v1 in the version cache, so the test also covers entries that are
  // not the agent's own version.
  env_.server->SetConfigVersion("child-1", V("vchild", "20200101000000"));
  std::unique_ptr<ConfigManager> old = NewManager();
  ASSERT_TRUE(old->SyncConfigFromServer().ok());
  ASSERT_TRUE(old->GetVersion("child-1", 1).ok());  // a child's version in the version cache
  absl::StatusOr<FinalConfig> want = old->GetFinalConfig();
  ASSERT_TRUE(want.ok()) << want.status();
  // Forgets the predecessor's calls, so that the empty list checked later speaks for the
  // successor.
  env_.server->ClearCalls();

  // Separate gauge values keep the successor's counts apart from the predecessor's.
  GaugeValues g;
  std::unique_ptr<ConfigManager> next = NewManager(Fast(), &g);
  int fetches = 0;
  next->Init(true, [&](const std::string& path) -> absl::StatusOr<nlohmann::json> {
    ++fetches;
    EXPECT_EQ(path, "/query/config/raw");
    return nlohmann::json::parse(old->QueryRawConfig().dump());  // as it crosses HTTP
  });
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(next->Version().md5(), "v1");
  absl::StatusOr<FinalConfig> got = next->GetFinalConfig();
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, *want);
  EXPECT_EQ(next->GetFiles(), old->GetFiles());
  EXPECT_EQ(next->GetRawConfig().version_cache, old->GetRawConfig().version_cache);
  EXPECT_TRUE(env_.server->Calls().empty());
  // Two versions are v1 and vchild. The index of vchild was never asked for, so there is one
  // index, and the items are "a" and "b".
  EXPECT_EQ(g.version, 2);
  EXPECT_EQ(g.index, 1);
  EXPECT_EQ(g.config, 2);
  ASSERT_EQ(Entries("sync config from parent success").size(), 1u);
  EXPECT_EQ(Entries("sync config from parent success")[0]["md5"], "v1");
}

// A handover that fails in transport, fails in parsing or does not apply must all end in a normal
// sync. The bad document files an item with md5 "z" under "a", which RawConfigFromJson() refuses.
TEST_F(ConfigManagerTest, FailedHandoverFallsBackToTheUpstream) {
  env_.server->SetConfig(V("v1", "1"), {I("sys", "x", "a", "{}")});
  const struct {
    const char* name;
    bool is_child;
    absl::StatusOr<nlohmann::json> answer;
    int want_fetches;
  } cases[] = {
      {"predecessor unreachable", true, absl::UnavailableError("connection refused"), 1},
      {"bad document", true, nlohmann::json::parse(R"({"config":{"a":{"md5":"z"}}})"), 1},
      {"no predecessor", false, nlohmann::json::object(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.server->ClearCalls();
    sink_->Clear();
    std::unique_ptr<ConfigManager> m = NewManager();
    int fetches = 0;
    m->Init(c.is_child, [&](const std::string&) {
      ++fetches;
      return c.answer;
    });
    EXPECT_EQ(fetches, c.want_fetches);
    // The number of fetches doubles as the number of failure lines: one failed try logs once, and
    // without a predecessor nothing is tried or logged.
    EXPECT_EQ(Lines("sync config from parent fail"), c.want_fetches);
    EXPECT_EQ(Calls(kGetVersion), 1);
    EXPECT_EQ(m->Version().md5(), "v1");
  }
}

TEST_F(ConfigManagerTest, CleaningDropsWhatNoLiveVersionNeeds) {
  // Own version: items s (shared) and o. Child 1: s and c. Child 2: r, and asked again later.
  env_.server->SetConfigVersion("agent-1", V("vo", "1"));
  env_.server->SetConfigVersion("child-1", V("vc", "1"));
  env_.server->SetConfigVersion("child-2", V("vr", "1"));
  env_.server->SetConfigIndex("vo", Index({"s", "o"}));
  env_.server->SetConfigIndex("vc", Index({"s", "c"}));
  env_.server->SetConfigIndex("vr", Index({"r"}));
  for (const char* md5 : {"s", "o", "c", "r"}) env_.server->AddConfigItem(I("x", md5, md5, "1"));
  Settings s = Fast();
  // Longer than the 349 seconds the test covers, so no sync pass can run in between and disturb
  // the call counts or ages.
  s.sync_interval = absl::Hours(10);
  s.clean_interval = absl::Seconds(100);
  // Entries made at 0 s survive the cleaning at 249 s and are too old at 349 s. An entry renewed
  // at 249 s is then 100 s old and stays.
  s.max_age = absl::Seconds(250);
  std::unique_ptr<ConfigManager> m = NewManager(s);

  ASSERT_TRUE(m->SyncConfigFromServer().ok());
  // Asks as a child would: version, then that version's index, then the items it lists.
  for (const auto& [child, version] : {std::pair{"child-1", "vc"}, std::pair{"child-2", "vr"}}) {
    ASSERT_TRUE(m->GetVersion(child, 1).ok());
    absl::StatusOr<remote::ConfigIndex> ind = m->GetIndex(version, 1);
    ASSERT_TRUE(ind.ok()) << ind.status();
    ASSERT_TRUE(m->GetConfig({ind->md5s().begin(), ind->md5s().end()}, 1).ok());
  }
  EXPECT_EQ(gauges_.version, 3);
  EXPECT_EQ(gauges_.index, 3);
  // Four items, not five, because "s" belongs to two indexes but is stored once.
  EXPECT_EQ(gauges_.config, 4);

  clock_.Advance(absl::Seconds(249));
  m->CleanExpiredConfig();  // nothing is old enough yet
  EXPECT_EQ(gauges_.config, 4);
  // Asking again renews the age of "vr", which keeps its index and item "r" through the next
  // cleaning.
  ASSERT_TRUE(m->GetVersion("child-2", 1).ok());  // child 2 is still served

  const zintrasync::ContextPtr ctx =
      zintrasync::Context::WithCancel(zintrasync::Context::Background());
  // The workers start at 249 s, so the first periodic cleaning falls at 249 + 100 = 349 s.
  ASSERT_TRUE(m->Run(ctx).ok());
  ASSERT_TRUE(TimerSettled());
  clock_.Advance(s.clean_interval);  // the worker cleans at 349 s
  ASSERT_TRUE(testutil::Eventually([&] { return gauges_.config == 3; }));
  ctx->Cancel();
  m->Stop();

  const RawConfig raw = m->GetRawConfig();
  std::vector<std::string> versions, indexes, items;
  for (const auto& [md5, t] : raw.version_cache) versions.push_back(md5);
  for (const auto& [md5, ind] : raw.index) indexes.push_back(md5);
  for (const auto& [md5, it] : raw.config) items.push_back(md5);
  // The current version stays however old; child 1's version and its own item go.
  EXPECT_THAT(versions, ElementsAre("vo", "vr"));
  EXPECT_THAT(indexes, ElementsAre("vo", "vr"));
  // "c" goes with the index of "vc". "s" was listed there too but stays, because the index of "vo"
  // still needs it.
  EXPECT_THAT(items, ElementsAre("o", "r", "s"));
  EXPECT_EQ(gauges_.version, 2);
  EXPECT_EQ(gauges_.index, 2);
  // Two cleanings have run, the direct one at 249 s and the worker's at 349 s, and together they
  // log this line once.
  EXPECT_EQ(Lines("start to clean expired config"), 1);

  // A removed index is fetched again when asked for.
  const int before = Calls(kGetIndex);
  ASSERT_TRUE(m->GetIndex("vc", 1).ok());
  EXPECT_EQ(Calls(kGetIndex), before + 1);
}

// Configured values count as seconds. The first row equals the defaults, so the second, 7 and 9,
// is the one that shows the values are read. For the age, zero is a valid setting and a negative
// value becomes zero.
TEST(ConfigSettingsTest, FromConf) {
  const struct {
    int64_t sync, clean, age;
    absl::Duration want_sync, want_clean, want_age;
  } cases[] = {
      {50, 120, 600, absl::Seconds(50), absl::Seconds(120), absl::Seconds(600)},
      {7, 9, 0, absl::Seconds(7), absl::Seconds(9), absl::ZeroDuration()},
      // A period of zero would make its worker spin: the default instead.
      {0, -5, -1, absl::Seconds(50), absl::Seconds(120), absl::ZeroDuration()},
  };
  for (const auto& c : cases) {
    conf::ConfYaml y;
    y.config.sync_interval = c.sync;
    y.config.clean_interval = c.clean;
    y.config.max_age = c.age;
    const Settings s = SettingsFromConf(y);
    EXPECT_EQ(s.sync_interval, c.want_sync);
    EXPECT_EQ(s.clean_interval, c.want_clean);
    EXPECT_EQ(s.max_age, c.want_age);
  }
}

}  // namespace
}  // namespace zintra::configmgr
