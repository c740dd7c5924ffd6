#include "agent/manager/cron/crontab/scheduler.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test/util/eventually.h"
#include "test/util/fake_clock.h"

namespace zintra::crontab {
namespace {

using testutil::Eventually;

class MemoryLog : public SchedulerLog {
 public:
  void Info(std::string_view msg) override { Add("info: ", msg); }
  void Error(std::string_view msg) override { Add("error: ", msg); }

  bool Has(std::string_view text) const {
    absl::MutexLock lock(&mu_);
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  void Add(std::string_view level, std::string_view msg) {
    absl::MutexLock lock(&mu_);
    lines_.push_back(std::string(level) + std::string(msg));
  }
  mutable absl::Mutex mu_;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mu_);
};

class SchedulerTest : public ::testing::Test {
 protected:
  // The entry's next run, once the scheduler has set it.
  bool NextIs(EntryId id, absl::Time want) {
    return Eventually([&] {
      for (const EntryInfo& e : sched_.Entries()) {
        if (e.id == id) return e.next == want;
      }
      return false;
    });
  }
  // No run is still going. A job's counter moves before its run thread marks the run done, and
  // a run time reached before that is skipped, so tests wait for this before they advance.
  bool Idle() {
    return Eventually([&] {
      for (const EntryInfo& e : sched_.Entries()) {
        if (e.running) return false;
      }
      return true;
    });
  }

  testutil::FakeClock clock_;
  const absl::Time t0_ = clock_.Now();
  MemoryLog log_;
  Scheduler sched_{clock_, log_, absl::UTCTimeZone()};
};

TEST_F(SchedulerTest, RunsAtScheduledTimesAndOncePerJump) {
  std::atomic<int> runs{0};
  absl::StatusOr<EntryId> id = sched_.Add("@every 10s", [&] { ++runs; });
  ASSERT_TRUE(id.ok()) << id.status();
  // 1700000000 is 2023-11-14 22:13:20 UTC.
  absl::StatusOr<EntryId> cron = sched_.Add("*/5 * * * *", [] {});
  ASSERT_TRUE(cron.ok());
  sched_.Start();
  ASSERT_TRUE(NextIs(*cron, absl::FromUnixSeconds(1700000100)));

  ASSERT_TRUE(NextIs(*id, t0_ + absl::Seconds(10)));
  clock_.Advance(absl::Seconds(9));
  ASSERT_TRUE(clock_.WaitForWaiters(1, absl::Seconds(5)));
  EXPECT_EQ(runs.load(), 0);
  clock_.Advance(absl::Seconds(1));
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  ASSERT_TRUE(NextIs(*id, t0_ + absl::Seconds(20)));
  ASSERT_TRUE(Idle());

  // A jump over many run times runs once and schedules from the new time.
  clock_.Advance(absl::Hours(1));
  ASSERT_TRUE(NextIs(*id, t0_ + absl::Hours(1) + absl::Seconds(20)));
  EXPECT_TRUE(Eventually([&] { return runs.load() == 2; }));
  sched_.Stop();
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(SchedulerTest, AddAndRemoveWhileStarted) {
  sched_.Start();
  ASSERT_TRUE(clock_.WaitForWaiters(1, absl::Seconds(5)));  // parked with nothing to run
  std::atomic<int> a_runs{0};
  std::atomic<int> b_runs{0};
  absl::StatusOr<EntryId> a = sched_.Add("@every 5s", [&] { ++a_runs; });
  absl::StatusOr<EntryId> b = sched_.Add("@every 5s", [&] { ++b_runs; });
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  clock_.Advance(absl::Seconds(5));
  ASSERT_TRUE(Eventually([&] { return a_runs.load() == 1 && b_runs.load() == 1; }));
  ASSERT_TRUE(NextIs(*a, t0_ + absl::Seconds(10)));
  ASSERT_TRUE(NextIs(*b, t0_ + absl::Seconds(10)));
  ASSERT_TRUE(Idle());

  sched_.Remove(*b);
  sched_.Remove(*b);  // unknown by now: ignored
  ASSERT_EQ(sched_.Entries().size(), 1u);
  clock_.Advance(absl::Seconds(5));
  ASSERT_TRUE(Eventually([&] { return a_runs.load() == 2; }));
  ASSERT_TRUE(NextIs(*a, t0_ + absl::Seconds(15)));
  EXPECT_EQ(b_runs.load(), 1);
}

TEST_F(SchedulerTest, InvalidExpressionAddsNothing) {
  absl::StatusOr<EntryId> id = sched_.Add("0 0 * * * *", [] {});
  ASSERT_FALSE(id.ok());
  EXPECT_THAT(id.status().message(), ::testing::HasSubstr("expected 5 fields"));
  EXPECT_TRUE(sched_.Entries().empty());
}

TEST_F(SchedulerTest, SkipsWhilePreviousRunGoesOn) {
  absl::Notification release;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  absl::StatusOr<EntryId> id = sched_.Add("@every 10s", [&] {
    if (++started == 1) release.WaitForNotification();
    ++finished;
  });
  ASSERT_TRUE(id.ok());
  sched_.Start();
  ASSERT_TRUE(NextIs(*id, t0_ + absl::Seconds(10)));
  clock_.Advance(absl::Seconds(10));
  ASSERT_TRUE(Eventually([&] { return started.load() == 1; }));
  ASSERT_TRUE(NextIs(*id, t0_ + absl::Seconds(20)));

  clock_.Advance(absl::Seconds(10));
  ASSERT_TRUE(Eventually([&] { return log_.Has("skip entry 1: previous run still going"); }));
  EXPECT_EQ(started.load(), 1);
  ASSERT_TRUE(NextIs(*id, t0_ + absl::Seconds(30)));

  release.Notify();
  ASSERT_TRUE(Eventually([&] { return !sched_.Entries()[0].running; }));
  EXPECT_EQ(finished.load(), 1);
  clock_.Advance(absl::Seconds(10));
  EXPECT_TRUE(Eventually([&] { return finished.load() == 2; }));
  EXPECT_EQ(started.load(), 2);
}

TEST_F(SchedulerTest, ThrowingRunIsReportedAndStaysScheduled) {
  std::atomic<int> runs{0};
  absl::StatusOr<EntryId> id = sched_.Add("@every 1s", [&] {
    ++runs;
    throw std::runtime_error("boom");
  });
  ASSERT_TRUE(id.ok());
  sched_.Start();
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(NextIs(*id, t0_ + absl::Seconds(i)));
    clock_.Advance(absl::Seconds(1));
    ASSERT_TRUE(Eventually([&] { return runs.load() == i; }));
    // The failed run must have ended, or the next due time is skipped as still running.
    ASSERT_TRUE(Eventually([&] { return !sched_.Entries()[0].running; }));
  }
  EXPECT_TRUE(Eventually([&] { return log_.Has("error: entry 1: run failed: boom"); }));
}

TEST_F(SchedulerTest, StopDoesNotWaitForRunsAndTheDestructorJoinsThem) {
  absl::Notification release;
  std::atomic<bool> finished{false};
  auto sched = std::make_unique<Scheduler>(clock_, log_, absl::UTCTimeZone());
  absl::StatusOr<EntryId> id = sched->Add("@every 1s", [&] {
    release.WaitForNotification();
    finished = true;
  });
  ASSERT_TRUE(id.ok());
  sched->Start();
  clock_.Advance(absl::Seconds(1));
  ASSERT_TRUE(Eventually([&] { return log_.Has("run entry 1"); }));
  sched->Stop();  // returns with the run still blocked
  EXPECT_FALSE(finished.load());
  EXPECT_TRUE(log_.Has("info: stop"));

  // Stopped: due times pass without runs; a new start schedules from its own time.
  clock_.Advance(absl::Seconds(5));
  sched->Start();
  ASSERT_TRUE(
      Eventually([&] { return sched->Entries()[0].next == clock_.Now() + absl::Seconds(1); }));
  sched->Stop();

  release.Notify();
  sched.reset();
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace zintra::crontab
