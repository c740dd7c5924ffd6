// Small helpers shared by many modules: compact time stamps, random letter strings and the
// comparison of text maps.
//
// Thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"

namespace zintra::utils {

using StringMap = std::map<std::string, std::string>;

// `t` in local time as 14 digits, YYYYMMDDhhmmss.
std::string TimeStr(absl::Time t);
// The current local time as 14 digits, YYYYMMDDhhmmss.
std::string GetCurTimeStr();

// `n` letters drawn uniformly from a-z and A-Z by a process-wide generator seeded once with
// the time. For unique temporary names only, never for secrets.
std::string RandStringRunes(int n);

// Equal when both are absent, or both are present with the same entries. An absent map
// differs from a present empty one.
bool IsStringMapEq(const std::optional<StringMap>& a, const std::optional<StringMap>& b);

// Decodes %XX escapes (and "+" as a space when `plus_is_space`); a '%' that starts no valid
// escape is kept as it is.
std::string PercentDecode(std::string_view s, bool plus_is_space = false);

}  // namespace zintra::utils
