/*
 * Implements time stamps, map comparison and percent decoding without state of their own, and
 * random letters from one generator that all threads share behind a mutex.
 */
#include "lib/utils/utils.h"

#include <ctime>
#include <random>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"

namespace zintra::utils {
namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

}  // namespace

std::string TimeStr(absl::Time t) {
  const std::time_t secs = absl::ToTimeT(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof(buf), "%Y%m%d%H%M%S", &tm);
  return std::string(buf, n);
}

std::string GetCurTimeStr() { return TimeStr(absl::Now()); }

std::string RandStringRunes(int n) {
  struct Rng {
    absl::Mutex mu;
    std::mt19937_64 gen ABSL_GUARDED_BY(mu){static_cast<uint64_t>(absl::ToUnixNanos(absl::Now()))};
  };
  static Rng* const rng = new Rng;  // never destroyed: callable until the very end
  std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
  // A zero or negative n gives an empty string; n is cast only when positive, so a negative value
  // cannot become a huge size.
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, ' ');
  absl::MutexLock lock(&rng->mu);
  for (char& c : out) c = kLetters[pick(rng->gen)];
  return out;
}

bool IsStringMapEq(const std::optional<StringMap>& a, const std::optional<StringMap>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a.has_value()) return true;
  // Keys are unique, so with equal sizes it is enough to find every entry of a in b; no second
  // pass over b is needed.
  if (a->size() != b->size()) return false;
  for (const auto& [key, value] : *a) {
    auto it = b->find(key);
    if (it == b->end() || it->second != value) return false;
  }
  return true;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Both digits must lie inside s. A failed escape copies just the '%' and the next characters
    // are read afresh, so "%4g" comes out unchanged. "%2B" gives 2 * 16 + 11 = 43, a '+', which
    // bypasses the plus rule below and stays a plus.
    if (c == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace zintra::utils
