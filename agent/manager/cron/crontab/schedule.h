// Schedule: a parsed cron expression and its next-run computation.
//
// Accepted forms (surrounding blanks are ignored):
//   - five blank-separated fields: minute (0-59), hour (0-23), day of month (1-31), month
//     (1-12 or JAN-DEC) and day of week (0-6 or SUN-SAT, 7 is also Sunday). Each field is a
//     comma-separated list of items; an item is "*" (or "?"), a value, or a range "a-b",
//     optionally followed by a step "/n" ("a/n" means from a to the field's maximum). Names
//     are case-insensitive and allowed only in the month and day-of-week fields.
//   - the descriptors @yearly (@annually), @monthly, @weekly, @daily (@midnight), @hourly;
//   - "@every <duration>" with a duration as "90s", "1h30m" or "1.5h" (units ns, us, ms, s,
//     m, h). Durations are cut to whole seconds and below one second count as one second;
//     runs fall on whole seconds.
//   - any of the above after "CRON_TZ=<zone> " or "TZ=<zone> ", which evaluates the fields in
//     that IANA zone instead of the given default zone. Zone names are plain relative names
//     ("Europe/Berlin", "UTC"); absolute paths and ".." are refused, so a configured name
//     can only open a file of the zone database.
//
// Day of month and day of week: when both fields are restricted (neither is a bare "*" or
// "?"), a day matches when either field matches; otherwise both must match. Expressions
// whose days can never occur (day of month 30 in February only) are refused, so every
// accepted five-field schedule has a next run.
//
// Daylight-saving changes in the schedule's zone: a wall-clock time that a change skips runs
// at the instant the change happens (a 02:30 job runs once, at 03:00 new time, on the day
// clocks spring forward from 02:00 to 03:00). A wall-clock time that occurs twice runs at its
// first occurrence only, unless the hour field is "*": schedules that run every hour follow
// elapsed time and run in both passes of the repeated hour.
//
// Immutable after Parse; const methods are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"

namespace zintra::crontab {

class Schedule {
 public:
  // Parses `spec`; five-field schedules without a zone prefix use `local`. Errors are
  // InvalidArgument with a message naming what is wrong.
  static absl::StatusOr<Schedule> Parse(std::string_view spec, const absl::TimeZone& local);

  // The first run strictly after `t`. absl::InfiniteFuture() when there is none within the
  // years absl::Time can represent (and for an infinite `t`).
  absl::Time Next(absl::Time t) const;

  // The interval of an "@every" schedule, zero for the others.
  absl::Duration every() const { return every_; }
  const absl::TimeZone& zone() const { return zone_; }

 private:
  Schedule() = default;

  bool DayMatches(const absl::CivilDay& d) const;
  // The first civil minute at or after `c` whose fields all match; false when none comes
  // within the scan limit.
  bool NextMatch(absl::CivilMinute c, absl::CivilMinute* out) const;

  absl::Duration every_ = absl::ZeroDuration();
  absl::TimeZone zone_;
  // Bit i set: value i matches.
  uint64_t minutes_ = 0;
  uint32_t hours_ = 0;
  uint32_t days_ = 0;     // 1-31
  uint16_t months_ = 0;   // 1-12
  uint8_t weekdays_ = 0;  // 0-6, 0 = Sunday
  bool days_star_ = false;
  bool weekdays_star_ = false;
  bool hours_star_ = false;
};

}  // namespace zintra::crontab
