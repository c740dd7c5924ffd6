#include "agent/lib/agentttl/agentttl.h"

#include <charconv>
#include <limits>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "fmt/format.h"

namespace zintra::agentttl {
namespace {

// A decimal integer with an optional sign, nothing else.
bool ParseInt(std::string_view text, int64_t* out) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return false;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

}  // namespace

absl::StatusOr<int64_t> LoopCheckMetadata(
    const std::multimap<grpc::string_ref, grpc::string_ref>& metadata, int64_t max_ttl) {
  // Equal keys keep their arrival order in a multimap: lower_bound is the first value.
  const grpc::string_ref key(kTTLKey);
  const auto it = metadata.lower_bound(key);
  if (it == metadata.end() || it->first != key) return 0;
  const std::string_view text(it->second.data(), it->second.size());
  int64_t ttl = 0;
  if (!ParseInt(text, &ttl)) {
    return absl::UnknownError(fmt::format("invalid ttl \"{}\": not a valid integer", text));
  }
  if (ttl < max_ttl) return ttl;
  return absl::UnknownError(fmt::format("ttl {} reach max {}, loop", ttl, max_ttl));
}

absl::StatusOr<int64_t> LoopCheck(const grpc::ServerContextBase& ctx, int64_t max_ttl) {
  return LoopCheckMetadata(ctx.client_metadata(), max_ttl);
}

zintrasync::ContextPtr GetNewTTLCtx(const zintrasync::ContextPtr& ctx, int64_t ttl) {
  // Saturate rather than overflow on a hostile count.
  const int64_t next = ttl == std::numeric_limits<int64_t>::max() ? ttl : ttl + 1;
  return zintrasync::Context::WithMetadata(ctx, {{kTTLKey, std::to_string(next)}});
}

}  // namespace zintra::agentttl
