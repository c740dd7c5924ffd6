// The connection manager's ties to the process: its settings from the configuration record,
// the redirect of a hot-restart successor, its gauges and its queries.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "agent/conf/conf.h"
#include "agent/upstream/upstream.h"
#include "lib/forker/forker.h"
#include "lib/http/get_json.h"
#include "lib/metric/metric.h"
#include "lib/query/query.h"
#include "lib/utils/status_macros.h"

namespace zintra::upstream {
namespace {

using Answer = absl::StatusOr<std::optional<nlohmann::json>>;

}  // namespace

void RegisterQueries(const AgentUpstream& up) {
  const AgentUpstream* u = &up;
  query::RegisterQueryHandler("/upstream/current", "get current connection address",
                              [u](const http::QueryParams&) -> Answer {
                                ZINTRA_ASSIGN_OR_RETURN(nlohmann::json addr, u->QueryCurrent());
                                return addr;
                              });
  query::RegisterQueryHandler(
      "/upstream/history", "get history connection address",
      [u](const http::QueryParams&) -> Answer { return u->QueryHistory(); });
  query::RegisterQueryHandler("/upstream/fail", "get last fail connection address",
                              [u](const http::QueryParams&) -> Answer { return u->QueryFail(); });
  query::RegisterQueryHandler(
      "/upstream/address", "get all address",
      [u](const http::QueryParams&) -> Answer { return u->QueryAddress(); });
}

void SetMetricGauges(UpstreamHooks& hooks) {
  prometheus::Gauge& history = metric::NewGauge("upstream_history", "Number of history connection");
  prometheus::Gauge& fail = metric::NewGauge("upstream_fail", "Number of last fail connection");
  hooks.set_history = [&history](double v) { history.Set(v); };
  hooks.set_fail = [&fail](double v) { fail.Set(v); };
}

// Leaves redirect at its default: it doesn't come from the configuration, and Init fills it in a
// child process.
UpstreamConf UpstreamConf::FromConf(const conf::ConfYaml& c) {
  const conf::SectionUpstream& s = c.upstream;
  UpstreamConf u;
  u.server = s.server;
  u.last_server = s.last_server;
  u.local_dns = s.local_dns;
  // Durations are plain numbers of seconds in the configuration, so 5 becomes absl::Seconds(5). A
  // new duration field needs the same conversion.
  u.dns_timeout = absl::Seconds(s.dns_timeout);
  u.max_fail = s.max_fail;
  u.close_timeout = absl::Seconds(s.close_timeout);
  u.keepalive_interval = absl::Seconds(s.keepalive_interval);
  u.keepalive_timeout = absl::Seconds(s.keepalive_timeout);
  u.conn_retry_wait = absl::Seconds(s.conn_retry_wait);
  u.max_history_conn = s.max_history_conn;
  u.his_conn_max_age = absl::Seconds(s.his_conn_max_age);
  u.his_conn_clean_interval = absl::Seconds(s.his_conn_clean_interval);
  u.remote_address = c.rpc.remote.address;
  u.creds.key = c.core.crypto_key;
  u.creds.is_server = false;
  u.creds.ca_path = conf::GetAbsPath(c.root_dir, s.ca_path);
  u.creds.cert_path = conf::GetAbsPath(c.root_dir, s.cert_path);
  u.creds.key_path = conf::GetAbsPath(c.root_dir, s.key_path);
  u.creds.name = s.server_name;
  return u;
}

absl::StatusOr<std::string> GetParentUpstream(const std::string& local_address) {
  nlohmann::json answer;
  ZINTRA_RETURN_IF_ERROR(
      http::GetJson(absl::StrCat(local_address, "/query/upstream/current"), &answer, 1));
  if (!answer.is_string()) {
    return absl::InvalidArgumentError(
        absl::StrCat("cannot decode ", answer.type_name(), " into an address text"));
  }
  return answer.get<std::string>();
}

absl::StatusOr<std::unique_ptr<AgentUpstream>> CreateFromConf(const conf::ConfYaml& c,
                                                              UpstreamHooks hooks,
                                                              const logger::Logger& log) {
  log.Debug("init upstream module");
  UpstreamConf uc = UpstreamConf::FromConf(c);
  if (forker::IsChild()) {
    absl::StatusOr<std::string> parent =
        GetParentUpstream(forker::PredecessorAddress(c.rpc.local.address));
    if (parent.ok()) {
      log.Info("get parent upstream success", {{"address", *parent}});
      uc.redirect = {*parent};
    } else {
      log.Error("get parent upstream fail", {{"error", parent.status()}});
    }
  }
  return AgentUpstream::Create(std::move(uc), std::move(hooks), log);
}

}  // namespace zintra::upstream
