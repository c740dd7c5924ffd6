// Fuzzes the cron expression parser with arbitrary text: no crash, no hang, and every accepted
// expression yields strictly increasing runs, five-field ones without end (each accepted day
// set occurs), across the daylight-saving changes of the default zone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "absl/time/time.h"
#include "agent/manager/cron/crontab/schedule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const absl::TimeZone local = [] {
    absl::TimeZone tz;
    if (!absl::LoadTimeZone("America/New_York", &tz)) abort();
    return tz;
  }();
  const std::string_view spec(reinterpret_cast<const char*>(data), size);
  absl::StatusOr<zintra::crontab::Schedule> s = zintra::crontab::Schedule::Parse(spec, local);
  if (!s.ok()) {
    if (s.status().message().empty()) abort();
    return 0;
  }
  // Shortly before the spring and autumn changes of 2024 in New York and Berlin.
  for (int64_t start : {1710046800, 1730610000, 1711846800, 1729987200}) {
    absl::Time t = absl::FromUnixSeconds(start);
    for (int i = 0; i < 8; ++i) {
      const absl::Time next = s->Next(t);
      if (next == absl::InfiniteFuture()) {
        if (s->every() == absl::ZeroDuration()) abort();
        break;
      }
      if (next <= t) abort();
      t = next;
    }
  }
  return 0;
}
