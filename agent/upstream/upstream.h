// AgentUpstream: the agent's single current connection to its upstream peer, and everything
// around it: which server to dial (a hot-restart predecessor's server, then the configured and
// fall-back servers in random order, then wherever the peer redirects), when a connection has
// failed often enough to be replaced, retiring replaced connections without cutting their calls,
// and which addresses to avoid for a while after they failed.
//
// GetConn() is on the path of every upstream call: one shared lock and an atomic increment.
// Connection attempts (DNS, Ping, GetServer) run in the change worker and never block it.
//
// Lifetime: Create() makes the first connection attempt; Run() runs the change worker (on its
// own thread) and the history cleaner (on the clock's timer) until its context is cancelled;
// ClearConn() force-closes everything after every user has stopped. Run() must have returned before
// the destructor, which force-closes what is left (ClearConn) and joins the closing workers. The
// owner (the composition root in agent/server) registers the queries and gauges with the free
// functions below.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "agent/upstream/address.h"
#include "agent/upstream/conn/conn.h"
#include "agent/upstream/shared_mutex.h"
#include "lib/grpcutils/creds.h"
#include "lib/logger/logger.h"
#include "lib/utils/clock.h"
#include "lib/zintrasync/context.h"
#include "nlohmann/json.hpp"

namespace zintra::conf {
struct ConfYaml;
}

namespace zintra::upstream {

// The upstream settings, as plain values (durations already converted, paths absolute).
struct UpstreamConf {
  std::vector<std::string> server;       // upstream.server
  std::vector<std::string> last_server;  // upstream.last_server
  std::vector<std::string> redirect;     // the predecessor's server after a hot restart
  std::vector<std::string> local_dns = {kLocalDNS};
  absl::Duration dns_timeout = absl::Seconds(3);
  int64_t max_fail = 3;
  absl::Duration close_timeout = absl::Seconds(600);
  absl::Duration keepalive_interval = absl::Seconds(10);
  absl::Duration keepalive_timeout = absl::Seconds(5);
  absl::Duration conn_retry_wait = absl::Seconds(5);
  int64_t max_history_conn = 3;
  absl::Duration his_conn_max_age = absl::Seconds(600);
  absl::Duration his_conn_clean_interval = absl::Seconds(90);
  std::string remote_address;  // rpc.remote.address: the own proxy address, never dialled
  grpcutils::CredsConf creds;  // client credentials (is_server false, name = server_name)

  // Everything but `redirect` from the configuration record.
  static UpstreamConf FromConf(const conf::ConfYaml& c);
};

// What AgentUpstream asks of the rest of the process.
struct UpstreamHooks {
  // The agent ID sent with Ping and GetServer; unset: agentid::GetID.
  std::function<std::string()> get_id;
  // Gauge setters for "upstream_history" and "upstream_fail"; either may be unset.
  std::function<void(double)> set_history;
  std::function<void(double)> set_fail;
  // Name resolution for the address records; unset: DNS over upstream.local_dns.
  std::function<std::vector<std::string>(const std::string& host)> resolve;
  // The time of replacements, failures and the ages the cleaner compares, and the clock the
  // workers wait through for conn_retry_wait and his_conn_clean_interval; not owned, must
  // outlive the instance.
  const utils::Clock* clock = &utils::RealClock::Get();
  // When cancelled, a connection attempt in progress (name resolution, Ping, GetServer) ends
  // at once; the run frame passes its run context so that a stop is never held up by an
  // unanswering resolver or peer. Null: never.
  zintrasync::ContextPtr cancel;
};

class AgentUpstream : public ConnProvider {
 public:
  // Builds the address records and makes the first connection attempt. Errors only for a
  // broken fall-back list ("init last addr fail: %v") or redirect list ("init empty redirect
  // addr fail: %v"); an unreachable upstream is logged and left to the change worker.
  // `log` must outlive the instance.
  static absl::StatusOr<std::unique_ptr<AgentUpstream>> Create(UpstreamConf conf,
                                                               UpstreamHooks hooks,
                                                               const logger::Logger& log);
  AgentUpstream(const AgentUpstream&) = delete;
  AgentUpstream& operator=(const AgentUpstream&) = delete;
  ~AgentUpstream() override;

  // One use of the current connection; release it with ServerConn::UserDone().
  absl::StatusOr<ConnUse> GetConn() override ABSL_LOCKS_EXCLUDED(conn_lock_);
  // GetConn without the channel: the current connection with one use taken.
  absl::StatusOr<std::shared_ptr<ServerConn>> GetServerConn() ABSL_LOCKS_EXCLUDED(conn_lock_);

  // The change worker and the history cleaner, until `ctx` is cancelled. Always OK.
  absl::Status Run(const zintrasync::ContextPtr& ctx);
  // Force-closes every history connection and the current one (calls still running fail).
  void ClearConn();

  // The diagnostic answers of "/upstream/current", "/upstream/history", "/upstream/fail" and
  // "/upstream/address".
  absl::StatusOr<nlohmann::json> QueryCurrent() const ABSL_LOCKS_EXCLUDED(conn_lock_);
  nlohmann::json QueryHistory() const ABSL_LOCKS_EXCLUDED(his_lock_);
  nlohmann::json QueryFail() const ABSL_LOCKS_EXCLUDED(fail_lock_);
  nlohmann::json QueryAddress() const;

 private:
  AgentUpstream(UpstreamConf conf, UpstreamHooks hooks, const logger::Logger& log,
                std::unique_ptr<ServerAddress> default_addr,
                std::unique_ptr<ServerAddress> redirect_addr,
                std::unique_ptr<ServerAddress> last_addr);

  // Replaces the current connection. Runs in one worker at a time (Create, then the change
  // worker), so two replacements never overlap.
  absl::Status UpdateConn() ABSL_LOCKS_EXCLUDED(conn_lock_, his_lock_);
  absl::StatusOr<std::shared_ptr<ServerConn>> NewServerConn(const std::string& address);
  absl::StatusOr<std::shared_ptr<ServerConn>> CreateConn();
  // True once hooks_.cancel is cancelled.
  bool Cancelled() const;
  void AddFailAddr(const std::string& address) ABSL_LOCKS_EXCLUDED(fail_lock_);
  std::vector<std::string> MergeFailAddrs(const std::vector<std::string>& addrs, bool keep_empty)
      ABSL_LOCKS_EXCLUDED(fail_lock_);
  void CleanMaxHisConn() ABSL_LOCKS_EXCLUDED(his_lock_);
  absl::Status AutoChangeConn(const zintrasync::ContextPtr& ctx);
  // One pass of the history cleaner; on the clock's timer.
  void CleanHistoryConn();
  // The current connection without taking a use; an error as GetServerConn gives it.
  absl::StatusOr<std::shared_ptr<ServerConn>> PeekConn() const ABSL_LOCKS_EXCLUDED(conn_lock_);
  // Closes `old` gracefully on a worker of its own.
  void StartClose(std::shared_ptr<ServerConn> old) ABSL_LOCKS_EXCLUDED(closers_lock_);
  void JoinClosers(bool all) ABSL_LOCKS_EXCLUDED(closers_lock_);
  void SetHistoryGauge(size_t n) const;
  void SetFailGauge(size_t n) const;

  // Member order is lifetime order: the closing workers (last) hold connections only.
  const UpstreamConf conf_;
  const UpstreamHooks hooks_;
  const logger::Logger& log_;

  mutable SharedMutex conn_lock_;  // connLock
  std::shared_ptr<ServerConn> conn_ ABSL_GUARDED_BY(conn_lock_);

  // The address records are fixed at construction; each guards its own resolution.
  const std::unique_ptr<ServerAddress> default_addr_;   // upstream.server
  const std::unique_ptr<ServerAddress> redirect_addr_;  // the predecessor's server
  const std::unique_ptr<ServerAddress> last_addr_;      // upstream.last_server

  mutable absl::Mutex his_lock_;  // hisLock
  std::multimap<absl::Time, std::shared_ptr<ServerConn>> his_conns_ ABSL_GUARDED_BY(his_lock_);

  mutable absl::Mutex fail_lock_;  // failLock
  std::map<std::string, absl::Time> last_fail_addrs_ ABSL_GUARDED_BY(fail_lock_);

  // Graceful-close workers of retired connections; each sets its flag when it has finished.
  struct Closer {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  absl::Mutex closers_lock_;
  std::list<Closer> closers_ ABSL_GUARDED_BY(closers_lock_);
};

// The link as the process runs it: `c` is the configuration record. A hot-restart successor
// first asks its predecessor for its upstream server (GetParentUpstream on rpc.local.address)
// and dials that one first; then AgentUpstream::Create.
absl::StatusOr<std::unique_ptr<AgentUpstream>> CreateFromConf(const conf::ConfYaml& c,
                                                              UpstreamHooks hooks,
                                                              const logger::Logger& log);

// Sets `hooks`' gauge setters to the gauges "upstream_history" and "upstream_fail"
// (registered on the first call).
void SetMetricGauges(UpstreamHooks& hooks);

// Registers the queries "/upstream/current", "/upstream/history", "/upstream/fail" and
// "/upstream/address" on `up`, which must outlive every server that serves queries. Once per
// process (a second registration stops the process).
void RegisterQueries(const AgentUpstream& up);

// The predecessor's current upstream address, asked from its local endpoint
// (`local_address` + "/query/upstream/current") with a time-out of 1 second.
absl::StatusOr<std::string> GetParentUpstream(const std::string& local_address);

}  // namespace zintra::upstream
