// The diagnostic answers of the connection manager.
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "agent/upstream/upstream.h"

namespace zintra::upstream {
namespace {

// RFC 3339 with as many fractional digits as needed, in local time ("Z" for a zero offset).
std::string TimeText(absl::Time t) {
  const absl::TimeZone tz = absl::LocalTimeZone();
  const bool utc = tz.At(t).offset == 0;
  return absl::FormatTime(utc ? "%Y-%m-%dT%H:%M:%E*SZ" : "%Y-%m-%dT%H:%M:%E*S%Ez", t, tz);
}

// A list as the query answers write it: an absent (empty) list is null.
nlohmann::json List(const std::vector<std::string>& v) {
  return v.empty() ? nlohmann::json(nullptr) : nlohmann::json(v);
}

}  // namespace

absl::StatusOr<nlohmann::json> AgentUpstream::QueryCurrent() const {
  absl::StatusOr<std::shared_ptr<ServerConn>> sc = PeekConn();
  if (!sc.ok()) return sc.status();
  return nlohmann::json((*sc)->Address());
}

nlohmann::json AgentUpstream::QueryHistory() const {
  nlohmann::json out = nlohmann::json::object();
  absl::MutexLock l(&his_lock_);
  for (const auto& [replaced, sc] : his_conns_) out[TimeText(replaced)] = sc->Address();
  return out;
}

nlohmann::json AgentUpstream::QueryFail() const {
  nlohmann::json out = nlohmann::json::object();
  absl::ReaderMutexLock l(&fail_lock_);
  for (const auto& [addr, failed] : last_fail_addrs_) out[addr] = TimeText(failed);
  return out;
}

nlohmann::json AgentUpstream::QueryAddress() const {
  return nlohmann::json{{"redirect", List(redirect_addr_->GetAddrs())},
                        {"default", List(default_addr_->GetAddrs())},
                        {"last", List(last_addr_->GetAddrs())}};
}

}  // namespace zintra::upstream
