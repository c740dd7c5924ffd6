#include "lib/utils/utils.h"

#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "lib/utils/clock.h"
#include "lib/utils/signal_exit.h"

namespace zintra::utils {
namespace {

TEST(UtilsTest, TimeStrIsLocalTimeInFourteenDigits) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  // In a POSIX TZ string the offset is what is added to local time to reach UTC, so "CST-8" is
  // eight hours ahead and the epoch reads 08:00 there. "EST5" is five hours behind, which turns
  // 05:00 UTC into local midnight.
  const struct {
    const char* tz;
    int64_t unix;
    const char* want;
  } cases[] = {
      {"UTC0", 0, "19700101000000"},
      {"CST-8", 0, "19700101080000"},
      {"UTC0", 1709251199, "20240229235959"},  // leap day, last second
      {"EST5", 1704085200, "20240101000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    // localtime_r need not read TZ again by itself, so each change of the variable is followed by
    // tzset.
    tzset();
    EXPECT_EQ(TimeStr(absl::FromUnixSeconds(c.unix)), c.want);
  }
  // An unset TZ and an empty one can mean different zones, so a variable that was absent is
  // removed again, not set to "".
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  const std::string now = GetCurTimeStr();
  ASSERT_EQ(now.size(), 14u);
  EXPECT_EQ(now.find_first_not_of("0123456789"), std::string::npos);
}

TEST(UtilsTest, RandStringRunesUsesOnlyLettersAndVaries) {
  EXPECT_EQ(RandStringRunes(0), "");
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i) {
    // Each thread writes its own element of a vector that is already at full size, so the results
    // need no lock.
    threads.emplace_back([&results, i] { results[i] = RandStringRunes(32); });
  }
  for (auto& t : threads) t.join();
  std::set<char> letters;
  for (const std::string& r : results) {
    ASSERT_EQ(r.size(), 32u);
    EXPECT_EQ(r.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
              std::string::npos);
    seen.insert(r);
    letters.insert(r.begin(), r.end());
  }
  EXPECT_EQ(seen.size(), results.size());
  // The 8 * 32 = 256 letters would hold at most 26 distinct ones if a single case were drawn.
  EXPECT_GT(letters.size(), 26u);  // both cases are drawn
}

TEST(UtilsTest, IsStringMapEq) {
  const std::optional<StringMap> absent;
  const std::optional<StringMap> empty = StringMap{};
  const std::optional<StringMap> ab = StringMap{{"a", "1"}, {"b", "2"}};
  const std::optional<StringMap> ab_other_value = StringMap{{"a", "1"}, {"b", "3"}};
  // Same size as ab, so the comparison gets past the size check and must notice the missing key.
  const std::optional<StringMap> ac = StringMap{{"a", "1"}, {"c", "2"}};
  const std::optional<StringMap> ba = StringMap{{"b", "2"}, {"a", "1"}};
  const std::optional<StringMap> a = StringMap{{"a", "1"}};
  const struct {
    const char* name;
    const std::optional<StringMap>& x;
    const std::optional<StringMap>& y;
    bool want;
  } cases[] = {
      {"both absent", absent, absent, true},
      {"absent vs empty", absent, empty, false},
      {"empty vs absent", empty, absent, false},
      {"both empty", empty, empty, true},
      {"same entries", ab, ba, true},
      {"one value differs", ab, ab_other_value, false},
      {"other key", ab, ac, false},
      {"fewer entries", ab, a, false},
      {"more entries", a, ab, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsStringMapEq(c.x, c.y), c.want);
  }
}

TEST(SignalExitTest, RecognisedByIdentityNotText) {
  const absl::Status s = SignalExitError();
  EXPECT_EQ(s.message(), "receive signal to exit");
  EXPECT_TRUE(IsSignalExit(s));
  // Copying a status keeps its payloads, so the mark survives; the statuses built by hand below
  // have the same text but no mark.
  const absl::Status copy = s;
  EXPECT_TRUE(IsSignalExit(copy));
  EXPECT_FALSE(IsSignalExit(absl::CancelledError("receive signal to exit")));
  EXPECT_FALSE(IsSignalExit(absl::UnknownError("receive signal to exit")));
  EXPECT_FALSE(IsSignalExit(absl::OkStatus()));
}

TEST(ClockTest, RealClockWaitsForSignalOrDeadline) {
  const Clock& c = RealClock::Get();
  EXPECT_LE(absl::Now() - c.Now(), absl::Seconds(1));
  zintrasync::Signal ready;
  ready.Set();
  EXPECT_EQ(c.WaitFor(absl::Hours(1), {nullptr, &ready}), 1);
  zintrasync::Signal never;
  EXPECT_EQ(c.WaitFor(absl::Milliseconds(5), {&never}), zintrasync::kWaitTimeout);
}

}  // namespace
}  // namespace zintra::utils
