// ConfigManager: keeps the configuration items the management service assigns to this agent,
// follows the service's versions of them and hands them to the rest of the agent.
//
// Configuration is content-addressed in three levels: a version (md5, time) per agent id, an
// index (the item md5s) per version md5, and the items per item md5. Indexes and items never
// change once fetched and are cached by md5; only the version is asked for at every sync. The
// same three operations serve child agents through the proxy server, which makes a proxy a
// caching relay for its subtree: GetVersion always goes upstream, GetIndex and GetConfig fetch
// only what the caches lack. Concurrent identical fetches share one upstream call. Each upstream
// call runs under a deadline of its own (sync_interval), independent of the run context, carries
// the hop count and holds one use of the current connection.
//
// A sync (SyncConfigFromServer) takes the upstream's version unless the held one is newer by its
// time text (compared byte by byte). The final configuration (system -> item name -> the item's
// raw JSON text) is built from the current version, plus system "sync", item "time": the time of
// the last accepted sync as fourteen digits, a JSON number. Items whose content is not valid JSON
// are left out of it (and reported once, when cached), so one bad item never spoils the document.
//
// Run sets up the periodic work on the clock's timer and returns: the cleaner runs on the timer
// itself, the sync (which waits on the upstream) on a thread that exists only while a pass
// runs. Both end with Run's context; Stop() (or the destructor) then waits for a pass in
// progress, which is bounded by its upstream deadlines.
//
// Thread-safe. `up`, `clock` and `log` must outlive the manager; Run() is called at most once,
// and Stop() not while Run runs. The four locks (verLock, verCacheLock,
// indLock, cnfLock) are never held together nor across an upstream call or a log line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "agent/conf/conf.h"
#include "agent/manager/config/raw.h"
#include "agent/upstream/conn/conn.h"
#include "lib/logger/logger.h"
#include "lib/utils/clock.h"
#include "lib/utils/timer.h"
#include "lib/zintrasync/context.h"
#include "lib/zintrasync/on_demand.h"
#include "lib/zintrasync/single_flight.h"
#include "nlohmann/json.hpp"
#include "pb/remote/config.pb.h"

namespace zintra::configmgr {

struct Settings {
  // config.sync_interval: the sync worker's period and the deadline of every upstream call.
  absl::Duration sync_interval = absl::Seconds(50);
  absl::Duration clean_interval = absl::Seconds(120);  // config.clean_interval
  absl::Duration max_age = absl::Seconds(600);         // config.max_age
};

// config.sync_interval, config.clean_interval and config.max_age. An interval of zero or less
// takes its default (it would make the worker spin); a negative max_age counts as 0.
Settings SettingsFromConf(const conf::ConfYaml& c);

// Gauge setters, each given the current value; unset ones are skipped. They run under the
// manager's locks and must not call back into it.
struct Gauges {
  std::function<void(double)> version;  // "config_version": entries in the version cache
  std::function<void(double)> index;    // "config_index": cached indexes
  std::function<void(double)> config;   // "config_config": cached items
};

// Item name -> the item's content, raw JSON text.
using SystemConfig = std::map<std::string, std::string>;
// System name -> its items.
using FinalConfig = std::map<std::string, SystemConfig>;

// The query path of the predecessor's raw configuration on its local address.
inline constexpr char kRawConfigPath[] = "/query/config/raw";

// Fetches the JSON answer of `path` (kRawConfigPath) from the hot-restart predecessor's local
// address, bounded by 3 seconds; runs on the calling thread.
using ParentFetch = std::function<absl::StatusOr<nlohmann::json>(const std::string& path)>;

class ConfigManager {
 public:
  // `agent_id` gives the agent's current id (empty while it has none).
  ConfigManager(upstream::ConnProvider& up, Settings settings, const utils::Clock& clock,
                const logger::Logger& log, Gauges gauges = {},
                std::function<std::string()> agent_id = nullptr);
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // Loads the initial state: a hot-restart successor (`is_child`) first takes its
  // predecessor's through `fetch_parent`; otherwise, or when that fails, one sync from the
  // upstream, whose error is only logged. May block for three upstream calls.
  void Init(bool is_child, const ParentFetch& fetch_parent);

  // Schedules the sync every sync_interval and the cleaner every clean_interval, the first of
  // each one interval from now, until `ctx` is cancelled; returns at once. A sync tick that
  // comes while a pass runs makes one more pass once it ends. Always OK.
  absl::Status Run(const zintrasync::ContextPtr& ctx);
  // Ends what Run scheduled, as the end of its context does, and waits for a sync pass in
  // progress. Idempotent; not from a sync pass.
  void Stop();
  ~ConfigManager() { Stop(); }

  // The three upstream-facing operations; `ttl` is the hop count the request came with (0 for
  // this agent's own). Errors of GetConn or of the call are returned unchanged.
  //
  // The version of agent `id`, always asked upstream; recorded in the version cache.
  absl::StatusOr<remote::ConfigVersion> GetVersion(const std::string& id, int64_t ttl);
  // The index of version `md5`, from the cache or fetched and cached.
  absl::StatusOr<remote::ConfigIndex> GetIndex(const std::string& md5, int64_t ttl);
  // The items of `md5s`: the cached ones in request order, then those fetched, in the
  // upstream's order. Items the upstream does not know are simply absent.
  absl::StatusOr<std::vector<remote::ConfigItem>> GetConfig(const std::vector<std::string>& md5s,
                                                            int64_t ttl);

  // The final configuration; "agent config doesn't sync" (FAILED_PRECONDITION) until a version
  // is held. May reach the upstream when the caches lack the version's index or items.
  absl::StatusOr<FinalConfig> GetFinalConfig();
  // The items of `system`, nullopt when it has none; errors of GetFinalConfig passed on.
  absl::StatusOr<std::optional<SystemConfig>> GetConfigBySystem(const std::string& system);
  // The raw JSON of one item, nullopt when absent; errors of GetFinalConfig passed on.
  absl::StatusOr<std::optional<std::string>> GetConfigByName(const std::string& system,
                                                             const std::string& name);
  // Every distinct file address named by any cached item (not only the current version's),
  // sorted.
  std::vector<std::string> GetFiles() const;
  // A snapshot of the version, the caches and the version cache.
  RawConfig GetRawConfig() const;
  // The current version (empty md5 and time until one is taken).
  remote::ConfigVersion Version() const;

  // One sync from the upstream: version, index, items, then the time comparison. Without an
  // agent id it does nothing. Errors: "get config version fail: %v", "get config index fail:
  // %v", "get config fail: %v" (the cause's code kept).
  absl::Status SyncConfigFromServer();
  // Takes over the predecessor's state (its raw configuration through `fetch`).
  absl::Status SyncConfigFromParent(const ParentFetch& fetch);
  // One cleaning pass: versions not returned by the upstream for max_age (but the current
  // one), and the indexes and items no live version needs.
  void CleanExpiredConfig();

  // Query answers. "/config": `key` empty the final configuration, "system.name" one item,
  // otherwise one system's map (JSON null when absent). "/config/raw", "/config/files" and
  // "/config/sync" (a sync now; the empty string).
  absl::StatusOr<nlohmann::json> QueryConfig(const std::string& key);
  nlohmann::json QueryRawConfig() const;
  nlohmann::json QueryFiles() const;
  absl::StatusOr<nlohmann::json> QuerySync();

 private:
  // A cached item with whether its content is valid JSON (decided once, when cached).
  struct Item {
    remote::ConfigItem item;
    bool json_ok = false;
  };
  using ItemPtr = std::shared_ptr<const Item>;
  using ItemsOr = absl::StatusOr<std::vector<ItemPtr>>;

  // One pass of the sync worker (on syncer_'s thread).
  void SyncPass();

  // GetConfig on cache entries.
  ItemsOr GetItems(const std::vector<std::string>& md5s, int64_t ttl);
  // The flight of GetItems: what is still missing of the sorted, distinct `missing`.
  ItemsOr FetchItems(const std::vector<std::string>& missing, int64_t ttl);
  std::optional<remote::ConfigIndex> CachedIndex(const std::string& md5) const;
  // A cache entry for `item`; logs an item that is not valid JSON.
  ItemPtr NewItem(remote::ConfigItem item) const;
  void SetGauge(const std::function<void(double)>& g, size_t v) const;

  upstream::ConnProvider& up_;  // not owned
  const Settings settings_;
  const utils::Clock& clock_;  // not owned
  const logger::Logger& log_;  // not owned
  const Gauges gauges_;
  const std::function<std::string()> agent_id_;

  mutable absl::Mutex ver_lock_;  // verLock: guards version_ and sync_time_
  remote::ConfigVersion version_ ABSL_GUARDED_BY(ver_lock_);
  absl::Time sync_time_ ABSL_GUARDED_BY(ver_lock_) = absl::UnixEpoch();

  mutable absl::Mutex ver_cache_lock_;  // verCacheLock: guards version_cache_
  // Version md5 -> when the upstream last returned it, to this agent or to a child.
  std::map<std::string, absl::Time> version_cache_ ABSL_GUARDED_BY(ver_cache_lock_);

  mutable absl::Mutex ind_lock_;  // indLock: guards index_
  std::map<std::string, remote::ConfigIndex> index_ ABSL_GUARDED_BY(ind_lock_);

  mutable absl::Mutex cnf_lock_;  // cnfLock: guards config_
  std::map<std::string, ItemPtr> config_ ABSL_GUARDED_BY(cnf_lock_);

  // One de-duplicator per kind of call, keyed by agent id, version md5, and the sorted missing
  // item md5s joined by one blank.
  zintrasync::SingleFlight<std::string, absl::StatusOr<remote::ConfigVersion>> sfg_version_;
  zintrasync::SingleFlight<std::string, absl::StatusOr<remote::ConfigIndex>> sfg_index_;
  zintrasync::SingleFlight<std::string, ItemsOr> sfg_config_;

  // What Run schedules on the clock's timer, ended by the end of its context or by Stop().
  utils::TimerEntries timed_;
  // Set by Run, reset by Stop (which comes after Run has returned).
  zintrasync::Context::CallbackRegistration on_end_;
  // The sync passes' thread, started by the tick and ending with the pass. Last: its thread
  // uses the members above.
  zintrasync::OnDemandWorker syncer_;
};

}  // namespace zintra::configmgr
