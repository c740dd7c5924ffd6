/*
 * Holds the rules that connections share: how many slow requests may run, when a body is too late,
 * how a request target is split, and which header names and values may go out. Nearly all of it is
 * plain functions over their arguments. The state that lasts between calls is the atomic count in
 * SlowSlots and the per-thread date text in HttpDate, so nothing here takes a lock. Screen goes
 * through SetTarget, so the screen callback sees the path in the same decoded form as
 * Request::path.
 */
#include "lib/http/conn.h"

#include <algorithm>
#include <cctype>

#include "absl/time/clock.h"

namespace zintra::http::internal {

// The product is cut to a whole number and raised to at least 1: a share of 0.25 gives 250 slots
// for 1000 connections, but for 3 connections 0.75 becomes 0 and then 1.
SlowSlots::SlowSlots(const ServerOptions& opts)
    : limit_(std::max<size_t>(1, static_cast<size_t>(std::clamp(opts.max_slow_share, 0.0, 1.0) *
                                                     static_cast<double>(opts.max_connections)))) {}

bool SlowSlots::TryTake() {
  size_t n = taken_.load();
  while (n < limit_) {
    // A failed exchange reloads n, so the limit is tested again before the next try. A plain
    // increment could let two threads both take the last slot.
    if (taken_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

// Call it once per successful TryTake(). The count is unsigned: one call too many at zero would
// wrap it to a huge value, and TryTake() would then fail.
void SlowSlots::Give() { taken_.fetch_sub(1); }

absl::Time BodyDeadline(const ServerOptions& opts, absl::Time start, uint64_t received) {
  absl::Time deadline = start + opts.read_timeout;
  // A rate of 0 turns the rate rule off and would otherwise be a division by zero below.
  if (opts.min_body_rate == 0) return deadline;
  // At start + received / rate the average falls to the minimum.
  absl::Duration earned =
      absl::Seconds(static_cast<double>(received) / static_cast<double>(opts.min_body_rate));
  // With a read timeout of 60 s, a grace of 5 s and 1000 bytes/s, 2000 received bytes earn 2 s, so
  // the grace holds and the deadline is start + 5 s. 20000 bytes move it to start + 20 s, and
  // 100000 stop at start + 60 s.
  return std::min(deadline, start + std::max(opts.min_body_rate_grace, earned));
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative values, which bytes from 0x80 up
    // are where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool IStartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && IEquals(s.substr(0, prefix.size()), prefix);
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view t = list.substr(0, comma);
    // After the last item the list becomes empty, which ends the loop. For "close, Upgrade" the
    // second item is " Upgrade", hence the trimming before the comparison.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (IEquals(t, token)) return true;
  }
  return false;
}

void SetTarget(Request& req, std::string target) {
  std::string_view rest = target;
  // An absolute-form target ("http://host/path") names the path after its authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (IStartsWith(rest, scheme)) {
      rest.remove_prefix(scheme.size());
      size_t slash = rest.find_first_of("/?");
      rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      break;
    }
  }
  size_t q = rest.find('?');
  // The split at '?' comes before decoding, so a percent-encoded question mark stays part of the
  // path.
  req.path = PercentDecode(rest.substr(0, q), false);
  if (q != std::string_view::npos) {
    req.raw_query = std::string(rest.substr(q + 1));
    req.query = ParseQuery(req.raw_query);
  }
  if (req.path.empty()) req.path.push_back('/');  // not operator=: GCC 12 -O3 -Wrestrict
  // This move must stay last: `rest` is a view into `target`.
  req.target = std::move(target);
}

std::optional<EarlyAnswer> Screen(const ServerOptions& opts, std::string_view method,
                                  std::string_view target, uint64_t content_length) {
  if (!opts.screen || content_length == 0) return std::nullopt;
  Request head;
  SetTarget(head, std::string(target));
  return opts.screen(method, head.path, content_length);
}

bool IsHopByHopHeader(std::string_view name) {
  for (std::string_view h : {"Connection", "Content-Length", "Transfer-Encoding", "Keep-Alive",
                             "Upgrade", "Proxy-Connection", "TE"}) {
    if (IEquals(name, h)) return true;
  }
  return false;
}

bool IsSafeHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test too. Values
    // are checked more loosely: tabs and high bytes pass.
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::string HttpDate() {
  // The text changes once a second; each thread keeps the last one it made.
  thread_local int64_t second = -1;
  thread_local std::string text;
  const absl::Time now = absl::Now();
  const int64_t s = absl::ToUnixSeconds(now);
  if (s != second) {
    text = absl::FormatTime("%a, %d %b %Y %H:%M:%S GMT", now, absl::UTCTimeZone());
    second = s;
  }
  return text;
}

}  // namespace zintra::http::internal
