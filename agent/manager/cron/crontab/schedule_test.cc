#include "agent/manager/cron/crontab/schedule.h"

#include <string>
#include <vector>

#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zintra::crontab {
namespace {

using ::testing::HasSubstr;

absl::Time At(const std::string& rfc3339) {
  absl::Time t;
  std::string err;
  EXPECT_TRUE(absl::ParseTime(absl::RFC3339_full, rfc3339, &t, &err)) << rfc3339 << ": " << err;
  return t;
}

absl::TimeZone Zone(const std::string& name) {
  absl::TimeZone tz;
  EXPECT_TRUE(absl::LoadTimeZone(name, &tz)) << name;
  return tz;
}

// Runs shown with the offset of `tz`, so that a wrong instant shows its wall-clock time.
std::string Show(absl::Time t, const absl::TimeZone& tz) {
  return absl::FormatTime(absl::RFC3339_full, t, tz);
}

TEST(ScheduleTest, NextRuns) {
  const struct {
    std::string spec;
    std::string local;  // the agent's own zone
    std::string from;
    std::vector<std::string> want;  // the runs after `from`, one after another
  } cases[] = {
      {"30 2 * * *",
       "UTC",
       "2024-01-15T00:00:00Z",
       {"2024-01-15T02:30:00Z", "2024-01-16T02:30:00Z"}},
      {"  0\t0   * * *  ", "UTC", "2024-01-15T00:00:00Z", {"2024-01-16T00:00:00Z"}},
      {"? ? ? ? ?",
       "UTC",
       "2024-01-15T10:00:30Z",
       {"2024-01-15T10:01:00Z", "2024-01-15T10:02:00Z"}},
      {"5/20 * * * *",
       "UTC",
       "2024-01-15T10:00:00Z",
       {"2024-01-15T10:05:00Z", "2024-01-15T10:25:00Z", "2024-01-15T10:45:00Z",
        "2024-01-15T11:05:00Z"}},
      {"0/90 * * * *", "UTC", "2024-01-15T10:00:00Z", {"2024-01-15T11:00:00Z"}},
      {"0 0 1-7/3,20 * *",
       "UTC",
       "2024-01-01T12:00:00Z",
       {"2024-01-04T00:00:00Z", "2024-01-07T00:00:00Z", "2024-01-20T00:00:00Z",
        "2024-02-01T00:00:00Z"}},
      // Month and weekday names, any case; 1 July 2024 is a Monday.
      {"0 12 * JAN,jul mon",
       "UTC",
       "2024-02-01T00:00:00Z",
       {"2024-07-01T12:00:00Z", "2024-07-08T12:00:00Z"}},
      {"0 0 1 jan-Mar *",
       "UTC",
       "2024-03-02T00:00:00Z",
       {"2025-01-01T00:00:00Z", "2025-02-01T00:00:00Z"}},
      {"*/20 9-10 * * MON-FRI",
       "UTC",
       "2024-01-19T10:45:00Z",
       {"2024-01-22T09:00:00Z", "2024-01-22T09:20:00Z"}},
      {"0 0 * * 7", "UTC", "2024-01-01T00:00:00Z", {"2024-01-07T00:00:00Z"}},
      {"0 0 * * Sun", "UTC", "2024-01-01T00:00:00Z", {"2024-01-07T00:00:00Z"}},
      // Day of month and day of week both restricted: either one picks the day.
      {"0 0 13 * FRI",
       "UTC",
       "2024-10-01T00:00:00Z",
       {"2024-10-04T00:00:00Z", "2024-10-11T00:00:00Z", "2024-10-13T00:00:00Z",
        "2024-10-18T00:00:00Z"}},
      // One of them unrestricted: the other alone.
      {"0 0 13 * *", "UTC", "2024-10-01T00:00:00Z", {"2024-10-13T00:00:00Z"}},
      {"0 0 * * FRI", "UTC", "2024-10-01T00:00:00Z", {"2024-10-04T00:00:00Z"}},
      {"0 0 31 * *", "UTC", "2024-04-01T00:00:00Z", {"2024-05-31T00:00:00Z"}},
      {"0 0 29 2 *", "UTC", "2024-03-01T00:00:00Z", {"2028-02-29T00:00:00Z"}},
      {"0 0 29 2 *", "UTC", "2097-01-01T00:00:00Z", {"2104-02-29T00:00:00Z"}},
      {"@hourly", "UTC", "2024-01-15T10:30:00Z", {"2024-01-15T11:00:00Z"}},
      {"@daily", "UTC", "2024-01-15T10:30:00Z", {"2024-01-16T00:00:00Z"}},
      {"@midnight", "UTC", "2024-01-15T10:30:00Z", {"2024-01-16T00:00:00Z"}},
      {"@weekly", "UTC", "2024-01-03T10:30:00Z", {"2024-01-07T00:00:00Z"}},
      {"@monthly", "UTC", "2024-01-15T10:30:00Z", {"2024-02-01T00:00:00Z"}},
      {"@yearly", "UTC", "2024-01-15T10:30:00Z", {"2025-01-01T00:00:00Z"}},
      {"@ANNUALLY", "UTC", "2024-01-15T10:30:00Z", {"2025-01-01T00:00:00Z"}},
      // @every counts from the whole second before the given time.
      {"@every 90s",
       "UTC",
       "2024-01-01T00:00:00.5Z",
       {"2024-01-01T00:01:30Z", "2024-01-01T00:03:00Z"}},
      {"@every 1h30m",
       "UTC",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T01:30:00Z", "2024-01-01T03:00:00Z"}},
      {"@every 1.5s", "UTC", "2024-01-01T00:00:00Z", {"2024-01-01T00:00:01Z"}},
      {"@every 10ms", "UTC", "2024-01-01T00:00:00Z", {"2024-01-01T00:00:01Z"}},
      // The agent's zone, and a zone of the job's own.
      {"0 9 * * *", "America/New_York", "2024-01-15T00:00:00Z", {"2024-01-15T09:00:00-05:00"}},
      {"CRON_TZ=Asia/Tokyo @daily",
       "America/New_York",
       "2024-01-15T00:00:00Z",
       {"2024-01-16T00:00:00+09:00"}},
      {"TZ=Europe/Berlin 0 9 * * *", "UTC", "2024-07-01T00:00:00Z", {"2024-07-01T09:00:00+02:00"}},
      // Spring forward in New York, 02:00 EST -> 03:00 EDT on 10 March 2024: a skipped time
      // runs once, when the change happens.
      {"CRON_TZ=America/New_York 30 2 * * *",
       "UTC",
       "2024-03-09T12:00:00-05:00",
       {"2024-03-10T03:00:00-04:00", "2024-03-11T02:30:00-04:00"}},
      {"TZ=America/New_York */30 * * * *",
       "UTC",
       "2024-03-10T01:15:00-05:00",
       {"2024-03-10T01:30:00-05:00", "2024-03-10T03:00:00-04:00", "2024-03-10T03:30:00-04:00"}},
      // Fall back, 02:00 EDT -> 01:00 EST on 3 November 2024: a fixed hour runs once ...
      {"CRON_TZ=America/New_York 30 1 * * *",
       "UTC",
       "2024-11-03T00:00:00-04:00",
       {"2024-11-03T01:30:00-04:00", "2024-11-04T01:30:00-05:00"}},
      {"CRON_TZ=America/New_York 0,30 1 * * *",
       "UTC",
       "2024-11-03T00:00:00-04:00",
       {"2024-11-03T01:00:00-04:00", "2024-11-03T01:30:00-04:00", "2024-11-04T01:00:00-05:00"}},
      // ... while every-hour schedules run in both passes, also from inside the first pass.
      {"CRON_TZ=America/New_York 0 * * * *",
       "UTC",
       "2024-11-03T00:30:00-04:00",
       {"2024-11-03T01:00:00-04:00", "2024-11-03T01:00:00-05:00", "2024-11-03T02:00:00-05:00"}},
      {"CRON_TZ=America/New_York */30 * * * *",
       "UTC",
       "2024-11-03T01:45:00-04:00",
       {"2024-11-03T01:00:00-05:00", "2024-11-03T01:30:00-05:00", "2024-11-03T02:00:00-05:00"}},
      // Berlin: 31 March and 27 October 2024 are Sundays with a change at 02:00 / 03:00.
      {"CRON_TZ=Europe/Berlin 30 2 * * SUN",
       "UTC",
       "2024-03-30T12:00:00+01:00",
       {"2024-03-31T03:00:00+02:00", "2024-04-07T02:30:00+02:00"}},
      {"CRON_TZ=Europe/Berlin 30 2 * * SUN",
       "UTC",
       "2024-10-26T12:00:00+02:00",
       {"2024-10-27T02:30:00+02:00", "2024-11-03T02:30:00+01:00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec + " from " + c.from);
    const absl::TimeZone local = Zone(c.local);
    absl::StatusOr<Schedule> s = Schedule::Parse(c.spec, local);
    ASSERT_TRUE(s.ok()) << s.status();
    absl::Time t = At(c.from);
    for (const std::string& want : c.want) {
      t = s->Next(t);
      EXPECT_EQ(Show(t, s->zone()), Show(At(want), s->zone()));
    }
  }
}

TEST(ScheduleTest, Refused) {
  const struct {
    std::string spec;
    std::string error;
  } cases[] = {
      {"", "empty cron expression"},
      {" \t ", "empty cron expression"},
      {"0 0 * * * *", "expected 5 fields, found 6"},
      {"0 0 * *", "expected 5 fields, found 4"},
      {"60 * * * *", "minute field: value 60 out of range 0-59"},
      {"99999999999 * * * *", "minute field: value 99999999999 out of range"},
      {"* 24 * * *", "hour field: value 24 out of range 0-23"},
      {"* * 0 * *", "day of month field: value 0 out of range 1-31"},
      {"* * 32 * *", "day of month field: value 32"},
      {"* * * 13 *", "month field: value 13 out of range 1-12"},
      {"* * * * 8", "day of week field: value 8 out of range 0-7"},
      {"* * * FOO *", "month field: unknown value \"FOO\""},
      {"* * * JANUARY *", "month field: unknown value \"JANUARY\""},
      {"* * * * MON-FOO", "day of week field: unknown value \"FOO\""},
      {"0 0 * * JAN", "day of week field: unknown value \"JAN\""},
      {"MON * * * *", "minute field: unknown value \"MON\""},
      {"+5 * * * *", "minute field: unknown value \"+5\""},
      {"-1 * * * *", "minute field: missing value"},
      {"1- * * * *", "minute field: missing value"},
      {"*/0 * * * *", "minute field: step must be positive"},
      {"1-5/0 * * * *", "step must be positive"},
      {"*/x * * * *", "minute field: invalid step"},
      {"*/ * * * *", "minute field: invalid step"},
      {"1/2/3 * * * *", "minute field: too many steps"},
      {"5-1 * * * *", "minute field: range start 5 after end 1"},
      {"1,,2 * * * *", "minute field: empty item"},
      {"0 0 30 2 *", "day of month never occurs in the given months"},
      {"0 0 31 4,6,9,11 *", "day of month never occurs"},
      {"@reboot", "unknown descriptor \"@reboot\""},
      {"@daily 0", "unexpected text after @daily"},
      {"@every", "@every takes exactly one duration"},
      {"@every 1h 30m", "@every takes exactly one duration"},
      {"@every 0s", "@every: duration must be positive"},
      {"@every -5m", "@every: duration must be positive"},
      {"@every 1x", "@every: invalid duration \"1x\""},
      {"@every inf", "@every: invalid duration"},
      {"CRON_TZ=Mars/Olympus 0 0 * * *", "unknown time zone \"Mars/Olympus\""},
      {"CRON_TZ=/usr/share/zoneinfo/UTC 0 0 * * *", "unknown time zone"},
      {"CRON_TZ=../zoneinfo/UTC 0 0 * * *", "unknown time zone"},
      {"TZ=Europe/../UTC 0 0 * * *", "unknown time zone"},
      {"CRON_TZ= 0 0 * * *", "unknown time zone \"\""},
      {"CRON_TZ=Europe/Berlin", "missing cron expression after the time zone"},
      {"CRON_TZ=Europe/Berlin 0 0 * * * *", "expected 5 fields, found 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    absl::StatusOr<Schedule> s = Schedule::Parse(c.spec, absl::UTCTimeZone());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(s.status().message(), HasSubstr(c.error));
  }
}

TEST(ScheduleTest, NoRunBeyondRepresentableTime) {
  absl::StatusOr<Schedule> s = Schedule::Parse("@every 1h", absl::UTCTimeZone());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Next(absl::InfiniteFuture()), absl::InfiniteFuture());
  absl::StatusOr<Schedule> daily = Schedule::Parse("@daily", absl::UTCTimeZone());
  ASSERT_TRUE(daily.ok());
  EXPECT_EQ(daily->Next(absl::InfiniteFuture()), absl::InfiniteFuture());
}

}  // namespace
}  // namespace zintra::crontab
