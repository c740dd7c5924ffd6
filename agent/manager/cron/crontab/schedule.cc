#include "agent/manager/cron/crontab/schedule.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"

namespace zintra::crontab {
namespace {

constexpr std::array<absl::string_view, 12> kMonthNames = {
    "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<absl::string_view, 7> kWeekdayNames = {"sun", "mon", "tue", "wed",
                                                            "thu", "fri", "sat"};

// How one of the five fields is read. Names, when given, stand for first_name + index.
struct FieldSpec {
  const char* what;
  int min;
  int max;
  const absl::string_view* names = nullptr;
  int name_count = 0;
  int first_name = 0;
};

constexpr FieldSpec kMinute{"minute", 0, 59};
constexpr FieldSpec kHour{"hour", 0, 23};
constexpr FieldSpec kDayOfMonth{"day of month", 1, 31};
constexpr FieldSpec kMonth{"month", 1, 12, kMonthNames.data(), 12, 1};
// 7 is read as a second Sunday and folded onto 0 after parsing.
constexpr FieldSpec kDayOfWeek{"day of week", 0, 7, kWeekdayNames.data(), 7, 0};

// A parsed field: the bit of every matching value, and whether the field is unrestricted.
struct FieldBits {
  uint64_t bits = 0;
  bool star = false;
};

absl::Status FieldError(const FieldSpec& f, absl::string_view detail) {
  return absl::InvalidArgumentError(absl::StrFormat("%s field: %s", f.what, detail));
}

absl::StatusOr<int> ParseValue(const FieldSpec& f, absl::string_view text) {
  if (text.empty()) return FieldError(f, "missing value");
  const bool digits = std::all_of(text.begin(), text.end(), [](char ch) {
    return std::isdigit(static_cast<unsigned char>(ch));
  });
  if (digits) {
    int v = 0;
    if (text.size() > 9 || !absl::SimpleAtoi(text, &v) || v < f.min || v > f.max) {
      return FieldError(f, absl::StrFormat("value %s out of range %d-%d", text, f.min, f.max));
    }
    return v;
  }
  for (int i = 0; i < f.name_count; ++i) {
    if (absl::EqualsIgnoreCase(text, f.names[i])) return f.first_name + i;
  }
  return FieldError(f, absl::StrFormat("unknown value \"%s\"", text));
}

// One list item: "*", "?", "a", "a-b", each optionally followed by "/step".
absl::Status ParseItem(const FieldSpec& f, absl::string_view item, FieldBits* out) {
  std::vector<absl::string_view> parts = absl::StrSplit(item, '/');
  if (parts.size() > 2) return FieldError(f, absl::StrFormat("too many steps in \"%s\"", item));
  const absl::string_view range = parts[0];
  int step = 1;
  if (parts.size() == 2) {
    const absl::string_view s = parts[1];
    const bool digits = !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
      return std::isdigit(static_cast<unsigned char>(ch));
    });
    if (!digits || s.size() > 9 || !absl::SimpleAtoi(s, &step)) {
      return FieldError(f, absl::StrFormat("invalid step in \"%s\"", item));
    }
    if (step == 0) return FieldError(f, absl::StrFormat("step must be positive in \"%s\"", item));
  }

  int lo = 0;
  int hi = 0;
  if (range == "*" || range == "?") {
    lo = f.min;
    hi = f.max;
    if (step == 1) out->star = true;
  } else {
    const size_t dash = range.find('-');
    if (dash == absl::string_view::npos) {
      absl::StatusOr<int> v = ParseValue(f, range);
      if (!v.ok()) return v.status();
      lo = *v;
      // "a/n" runs from a to the field's end.
      hi = parts.size() == 2 ? f.max : lo;
    } else {
      absl::StatusOr<int> a = ParseValue(f, range.substr(0, dash));
      if (!a.ok()) return a.status();
      absl::StatusOr<int> b = ParseValue(f, range.substr(dash + 1));
      if (!b.ok()) return b.status();
      lo = *a;
      hi = *b;
      if (lo > hi) {
        return FieldError(f,
                          absl::StrFormat("range start %d after end %d in \"%s\"", lo, hi, item));
      }
    }
  }
  for (int v = lo; v <= hi; v += step) out->bits |= uint64_t{1} << v;
  return absl::OkStatus();
}

absl::StatusOr<FieldBits> ParseField(const FieldSpec& f, absl::string_view field) {
  FieldBits out;
  for (absl::string_view item : absl::StrSplit(field, ',')) {
    if (item.empty()) return FieldError(f, absl::StrFormat("empty item in \"%s\"", field));
    absl::Status s = ParseItem(f, item, &out);
    if (!s.ok()) return s;
  }
  return out;
}

// The five-field form of each descriptor.
absl::StatusOr<absl::string_view> Descriptor(absl::string_view name) {
  static constexpr std::pair<absl::string_view, absl::string_view> kDescriptors[] = {
      {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
      {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@midnight", "0 0 * * *"},
      {"@hourly", "0 * * * *"},
  };
  for (const auto& [n, fields] : kDescriptors) {
    if (absl::EqualsIgnoreCase(name, n)) return fields;
  }
  return absl::InvalidArgumentError(absl::StrFormat("unknown descriptor \"%s\"", name));
}

// Only names inside the zone database: no absolute paths, no "..", no odd characters.
bool SafeZoneName(absl::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (absl::string_view part : absl::StrSplit(name, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
    for (char ch : part) {
      if (!absl::ascii_isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-' &&
          ch != '+') {
        return false;
      }
    }
  }
  return true;
}

int DaysInMonth(int month) {
  static constexpr int kDays[] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[month];
}

bool IsBlank(char ch) { return ch == ' ' || ch == '\t'; }

}  // namespace

absl::StatusOr<Schedule> Schedule::Parse(std::string_view text, const absl::TimeZone& local) {
  // Debian's Abseil has its own string_view type.
  absl::string_view spec = absl::StripAsciiWhitespace(absl::string_view(text.data(), text.size()));
  if (spec.empty()) return absl::InvalidArgumentError("empty cron expression");

  Schedule s;
  s.zone_ = local;
  for (absl::string_view prefix : {"CRON_TZ=", "TZ="}) {
    if (!absl::StartsWith(spec, prefix)) continue;
    const size_t end = std::find_if(spec.begin(), spec.end(), IsBlank) - spec.begin();
    const absl::string_view name = spec.substr(prefix.size(), end - prefix.size());
    if (!SafeZoneName(name) || !absl::LoadTimeZone(std::string(name), &s.zone_)) {
      return absl::InvalidArgumentError(absl::StrFormat("unknown time zone \"%s\"", name));
    }
    spec = absl::StripLeadingAsciiWhitespace(spec.substr(end));
    if (spec.empty()) {
      return absl::InvalidArgumentError("missing cron expression after the time zone");
    }
    break;
  }

  std::vector<absl::string_view> fields =
      absl::StrSplit(spec, absl::ByAnyChar(" \t"), absl::SkipEmpty());
  if (fields[0].front() == '@') {
    if (absl::EqualsIgnoreCase(fields[0], "@every")) {
      if (fields.size() != 2) {
        return absl::InvalidArgumentError("@every takes exactly one duration, such as 90s");
      }
      absl::Duration d;
      if (!absl::ParseDuration(fields[1], &d) || d == absl::InfiniteDuration() ||
          d == -absl::InfiniteDuration()) {
        return absl::InvalidArgumentError(
            absl::StrFormat("@every: invalid duration \"%s\"", fields[1]));
      }
      if (d <= absl::ZeroDuration()) {
        return absl::InvalidArgumentError(
            absl::StrFormat("@every: duration must be positive: \"%s\"", fields[1]));
      }
      s.every_ = std::max(absl::Seconds(1), absl::Trunc(d, absl::Seconds(1)));
      return s;
    }
    absl::StatusOr<absl::string_view> expanded = Descriptor(fields[0]);
    if (!expanded.ok()) return expanded.status();
    if (fields.size() != 1) {
      return absl::InvalidArgumentError(
          absl::StrFormat("unexpected text after %s: \"%s\"", fields[0], spec));
    }
    std::vector<absl::string_view> five = absl::StrSplit(*expanded, ' ');
    fields = std::move(five);
  }
  if (fields.size() != 5) {
    return absl::InvalidArgumentError(
        absl::StrFormat("expected 5 fields, found %d: \"%s\"", fields.size(), spec));
  }

  const FieldSpec* specs[] = {&kMinute, &kHour, &kDayOfMonth, &kMonth, &kDayOfWeek};
  FieldBits bits[5];
  for (int i = 0; i < 5; ++i) {
    absl::StatusOr<FieldBits> b = ParseField(*specs[i], fields[i]);
    if (!b.ok()) return b.status();
    bits[i] = *b;
  }
  s.minutes_ = bits[0].bits;
  s.hours_ = static_cast<uint32_t>(bits[1].bits);
  s.hours_star_ = bits[1].star;
  s.days_ = static_cast<uint32_t>(bits[2].bits);
  s.days_star_ = bits[2].star;
  s.months_ = static_cast<uint16_t>(bits[3].bits);
  const uint64_t weekdays = bits[4].bits | ((bits[4].bits >> 7) & 1);
  s.weekdays_ = static_cast<uint8_t>(weekdays & 0x7f);
  s.weekdays_star_ = bits[4].star;

  // With the day of week unrestricted only the day of month picks days: refuse sets that no
  // month of the schedule has (a job that could never run).
  if (s.weekdays_star_ && !s.days_star_) {
    bool possible = false;
    for (int m = 1; m <= 12 && !possible; ++m) {
      if ((s.months_ >> m & 1) == 0) continue;
      const uint32_t in_month = static_cast<uint32_t>((uint64_t{1} << (DaysInMonth(m) + 1)) - 2);
      possible = (s.days_ & in_month) != 0;
    }
    if (!possible) {
      return absl::InvalidArgumentError(absl::StrFormat(
          "day of month never occurs in the given months: \"%s\"", absl::StrJoin(fields, " ")));
    }
  }
  return s;
}

bool Schedule::DayMatches(const absl::CivilDay& d) const {
  const bool dom = (days_ >> d.day() & 1) != 0;
  // absl counts weekdays from Monday = 0; cron from Sunday = 0.
  const int wd = (static_cast<int>(absl::GetWeekday(d)) + 1) % 7;
  const bool dow = (weekdays_ >> wd & 1) != 0;
  if (days_star_ || weekdays_star_) return dom && dow;
  return dom || dow;
}

bool Schedule::NextMatch(absl::CivilMinute c, absl::CivilMinute* out) const {
  // Feb 29 on a given weekday set is the rarest accepted day: at most eight years apart
  // (2096 to 2104).
  const absl::civil_year_t limit = c.year() + 10;
  while (c.year() <= limit) {
    if ((months_ >> c.month() & 1) == 0) {
      c = absl::CivilMinute(absl::CivilMonth(c) + 1);
      continue;
    }
    if (!DayMatches(absl::CivilDay(c))) {
      c = absl::CivilMinute(absl::CivilDay(c) + 1);
      continue;
    }
    if ((hours_ >> c.hour() & 1) == 0) {
      c = absl::CivilMinute(absl::CivilHour(c) + 1);
      continue;
    }
    const uint64_t rest = minutes_ & (~uint64_t{0} << c.minute());
    if (rest == 0) {
      c = absl::CivilMinute(absl::CivilHour(c) + 1);
      continue;
    }
    *out = absl::CivilMinute(absl::CivilHour(c)) + std::countr_zero(rest);
    return true;
  }
  return false;
}

absl::Time Schedule::Next(absl::Time t) const {
  if (t == absl::InfiniteFuture() || t == absl::InfinitePast()) return absl::InfiniteFuture();
  if (every_ > absl::ZeroDuration()) {
    return absl::UnixEpoch() + absl::Floor(t - absl::UnixEpoch(), absl::Seconds(1)) + every_;
  }

  const absl::CivilSecond now = absl::ToCivilSecond(t, zone_);
  absl::CivilMinute start(now);
  // In the first pass of a repeated interval, the second pass of the wall-clock times
  // already passed also lies ahead.
  absl::TimeZone::CivilTransition tr;
  if (zone_.NextTransition(t, &tr) && tr.to < tr.from && now >= tr.to) {
    start = absl::CivilMinute(tr.to);
  }

  // Matching wall-clock times are visited in order; their first instants never decrease, and
  // a second pass always comes after the first pass of every later time. So the scan ends at
  // the first time whose first instant lies after `t`.
  absl::Time best = absl::InfiniteFuture();
  absl::CivilMinute c = start;
  for (int guard = 0; guard < 100000; ++guard) {
    absl::CivilMinute m;
    if (!NextMatch(c, &m)) break;
    const absl::TimeZone::TimeInfo ti = zone_.At(m);
    absl::Time first = ti.pre;
    absl::Time second = absl::InfiniteFuture();
    if (ti.kind == absl::TimeZone::TimeInfo::SKIPPED) first = ti.trans;
    if (ti.kind == absl::TimeZone::TimeInfo::REPEATED && hours_star_) second = ti.post;
    if (second > t) best = std::min(best, second);
    if (first > t) return std::min(best, first);
    c = m + 1;
  }
  return best;
}

}  // namespace zintra::crontab
