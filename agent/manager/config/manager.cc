#include "agent/manager/config/manager.h"

#include <algorithm>
#include <set>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "agent/lib/agentid/agentid.h"
#include "agent/lib/agentttl/agentttl.h"
#include "grpcpp/client_context.h"
#include "lib/grpcutils/context.h"
#include "lib/grpcutils/error.h"
#include "lib/utils/status_macros.h"
#include "lib/utils/timer.h"
#include "lib/zintrasync/signal.h"
#include "pb/remote/config.grpc.pb.h"

namespace zintra::configmgr {
namespace {

// One unary Config call on a use of the current connection, under a fresh context of its own
// (deadline `timeout`, hop count `ttl` attached): a fetch in flight outlives the agent's stop.
template <class Rep, class CallFn>
absl::StatusOr<Rep> CallUpstream(upstream::ConnProvider& up, absl::Duration timeout, int64_t ttl,
                                 CallFn call) {
  // The connection first: with none there is no call, and no deadline to keep a thread for.
  ZINTRA_ASSIGN_OR_RETURN(upstream::ConnUse use, up.GetConn());
  const zintrasync::ContextPtr ctx = agentttl::GetNewTTLCtx(
      zintrasync::Context::WithTimeout(zintrasync::Context::Background(), timeout), ttl);
  std::unique_ptr<remote::Config::Stub> stub = remote::Config::NewStub(use.conn);
  Rep rep;
  grpc::Status st;
  {
    grpc::ClientContext cc;
    zintrasync::Context::CallbackRegistration bound = grpcutils::BindContext(ctx, &cc);
    st = call(*stub, &cc, &rep);
  }
  // Configuration fetches only release the use: their failures say nothing the link's own
  // callers would not see, and are not counted against the connection.
  use.server_conn->UserDone();
  if (!st.ok()) return grpcutils::ToAbslStatus(st);
  return rep;
}

absl::Status Wrap(absl::string_view what, const absl::Status& cause) {
  return absl::Status(cause.code(), absl::StrCat(what, cause.message()));
}

// A period of zero or less would make its worker spin (and every upstream call fail at once):
// such a value takes the default instead.
absl::Duration Period(int64_t seconds, absl::Duration fallback) {
  return seconds > 0 ? absl::Seconds(seconds) : fallback;
}

}  // namespace

Settings SettingsFromConf(const conf::ConfYaml& c) {
  Settings s;
  s.sync_interval = Period(c.config.sync_interval, s.sync_interval);
  s.clean_interval = Period(c.config.clean_interval, s.clean_interval);
  s.max_age = absl::Seconds(std::max<int64_t>(c.config.max_age, 0));
  return s;
}

ConfigManager::ConfigManager(upstream::ConnProvider& up, Settings settings,
                             const utils::Clock& clock, const logger::Logger& log, Gauges gauges,
                             std::function<std::string()> agent_id)
    : up_(up),
      settings_(std::move(settings)),
      clock_(clock),
      log_(log),
      gauges_(std::move(gauges)),
      agent_id_(agent_id ? std::move(agent_id) : std::function<std::string()>(agentid::GetID)),
      // No linger: the next pass is a whole sync_interval away.
      syncer_(
          "config-sync", nullptr, [this](const zintrasync::ContextPtr&) { SyncPass(); },
          absl::ZeroDuration()) {}

void ConfigManager::SetGauge(const std::function<void(double)>& g, size_t v) const {
  if (g) g(static_cast<double>(v));
}

void ConfigManager::Init(bool is_child, const ParentFetch& fetch_parent) {
  log_.Info("init configManager");
  if (is_child && SyncConfigFromParent(fetch_parent).ok()) return;
  // A failed first sync is no start-up failure: the sync worker tries again.
  (void)SyncConfigFromServer();
}

absl::Status ConfigManager::Run(const zintrasync::ContextPtr& ctx) {
  log_.Info("run ConfigManager");
  // The cleaner only walks memory, so the clock's timer runs it; the sync waits on the
  // upstream, so the tick only hands it to its own thread. Nothing is set up after a Stop().
  if (!timed_.Add(clock_.timer().Every(settings_.clean_interval,
                                       [this] {
                                         log_.Info("start to clean expired config");
                                         CleanExpiredConfig();
                                       })) ||
      !timed_.Add(clock_.timer().Every(settings_.sync_interval, [this] { syncer_.Notify(); }))) {
    return absl::OkStatus();
  }
  syncer_.Start(ctx);
  on_end_ = ctx->OnCancel([this] {
    timed_.CancelAll();
    log_.Info("syncConfig exit with parent cancel");
    log_.Info("cleanExpiredConfig exit with parent cancel");
  });
  return absl::OkStatus();
}

void ConfigManager::Stop() {
  timed_.CancelAll();
  on_end_ = {};  // waits for the end callback if it runs now
  syncer_.Stop();
}

void ConfigManager::SyncPass() {
  log_.Info("start to sync config");
  if (absl::Status st = SyncConfigFromServer(); !st.ok()) {
    log_.Error("sync config from server fail", {{"error", st}});
  }
}

absl::StatusOr<remote::ConfigVersion> ConfigManager::GetVersion(const std::string& id,
                                                                int64_t ttl) {
  return sfg_version_
      .Do(id,
          [&]() -> absl::StatusOr<remote::ConfigVersion> {
            remote::AgentID req;
            req.set_id(id);
            absl::StatusOr<remote::ConfigVersion> v = CallUpstream<remote::ConfigVersion>(
                up_, settings_.sync_interval, ttl,
                [&](remote::Config::Stub& s, grpc::ClientContext* cc, remote::ConfigVersion* rep) {
                  return s.GetVersion(cc, req, rep);
                });
            if (v.ok()) {
              absl::MutexLock lock(&ver_cache_lock_);
              version_cache_[v->md5()] = clock_.Now();
              SetGauge(gauges_.version, version_cache_.size());
            }
            return v;
          })
      .value;
}

std::optional<remote::ConfigIndex> ConfigManager::CachedIndex(const std::string& md5) const {
  absl::ReaderMutexLock lock(&ind_lock_);
  auto it = index_.find(md5);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

absl::StatusOr<remote::ConfigIndex> ConfigManager::GetIndex(const std::string& md5, int64_t ttl) {
  if (std::optional<remote::ConfigIndex> cached = CachedIndex(md5)) return *std::move(cached);
  return sfg_index_
      .Do(md5,
          [&]() -> absl::StatusOr<remote::ConfigIndex> {
            // A flight that ended just before this one began may have cached it meanwhile.
            if (std::optional<remote::ConfigIndex> cached = CachedIndex(md5)) {
              return *std::move(cached);
            }
            remote::ConfigVersion req;
            req.set_md5(md5);
            absl::StatusOr<remote::ConfigIndex> ind = CallUpstream<remote::ConfigIndex>(
                up_, settings_.sync_interval, ttl,
                [&](remote::Config::Stub& s, grpc::ClientContext* cc, remote::ConfigIndex* rep) {
                  return s.GetIndex(cc, req, rep);
                });
            if (ind.ok()) {
              absl::MutexLock lock(&ind_lock_);
              index_[md5] = *ind;
              SetGauge(gauges_.index, index_.size());
            }
            return ind;
          })
      .value;
}

absl::StatusOr<std::vector<remote::ConfigItem>> ConfigManager::GetConfig(
    const std::vector<std::string>& md5s, int64_t ttl) {
  ZINTRA_ASSIGN_OR_RETURN(std::vector<ItemPtr> items, GetItems(md5s, ttl));
  std::vector<remote::ConfigItem> out;
  out.reserve(items.size());
  for (const ItemPtr& it : items) out.push_back(it->item);
  return out;
}

ConfigManager::ItemsOr ConfigManager::GetItems(const std::vector<std::string>& md5s, int64_t ttl) {
  std::vector<ItemPtr> out;
  std::vector<std::string> missing;
  {
    absl::ReaderMutexLock lock(&cnf_lock_);
    for (const std::string& md5 : md5s) {
      auto it = config_.find(md5);
      if (it != config_.end()) {
        out.push_back(it->second);
      } else {
        missing.push_back(md5);
      }
    }
  }
  if (missing.empty()) return out;
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  ZINTRA_ASSIGN_OR_RETURN(
      std::vector<ItemPtr> fetched,
      sfg_config_
          .Do(absl::StrJoin(missing, " "), [&]() -> ItemsOr { return FetchItems(missing, ttl); })
          .value);
  out.insert(out.end(), fetched.begin(), fetched.end());
  return out;
}

ConfigManager::ItemsOr ConfigManager::FetchItems(const std::vector<std::string>& missing,
                                                 int64_t ttl) {
  std::vector<ItemPtr> out;
  remote::ConfigRequest req;
  {
    // A flight that ended just before this one began may have cached some of them meanwhile.
    absl::ReaderMutexLock lock(&cnf_lock_);
    for (const std::string& md5 : missing) {
      auto it = config_.find(md5);
      if (it != config_.end()) {
        out.push_back(it->second);
      } else {
        req.add_md5s(md5);
      }
    }
  }
  if (req.md5s().empty()) return out;
  ZINTRA_ASSIGN_OR_RETURN(remote::ConfigResponse rep,
                          CallUpstream<remote::ConfigResponse>(
                              up_, settings_.sync_interval, ttl,
                              [&](remote::Config::Stub& s, grpc::ClientContext* cc,
                                  remote::ConfigResponse* r) { return s.GetConfig(cc, req, r); }));

  // Only the items asked for are taken, each once: an item is its md5's one and only content,
  // so an answer must not file anything under a digest nobody asked about.
  std::set<std::string> wanted(req.md5s().begin(), req.md5s().end());
  std::vector<ItemPtr> fetched;
  std::vector<std::string> ignored;
  for (remote::ConfigItem& item : *rep.mutable_config()) {
    if (wanted.erase(item.md5()) == 0) {
      ignored.push_back(item.md5());
      continue;
    }
    fetched.push_back(NewItem(std::move(item)));
  }
  if (!ignored.empty()) {
    log_.Warn("ignore config items not asked for", {{"md5", ignored}});
  }
  {
    absl::MutexLock lock(&cnf_lock_);
    for (const ItemPtr& it : fetched) config_[it->item.md5()] = it;
    SetGauge(gauges_.config, config_.size());
  }
  out.insert(out.end(), fetched.begin(), fetched.end());
  return out;
}

ConfigManager::ItemPtr ConfigManager::NewItem(remote::ConfigItem item) const {
  auto it = std::make_shared<Item>();
  it->json_ok = nlohmann::json::accept(item.config());
  if (!it->json_ok) {
    log_.Warn("config item is not valid json, left out of the final config",
              {{"system", item.system()}, {"name", item.name()}, {"md5", item.md5()}});
  }
  it->item = std::move(item);
  return it;
}

absl::Status ConfigManager::SyncConfigFromServer() {
  const std::string id = agent_id_();
  if (id.empty()) return absl::OkStatus();
  absl::StatusOr<remote::ConfigVersion> version = GetVersion(id, 0);
  if (!version.ok()) return Wrap("get config version fail: ", version.status());
  absl::StatusOr<remote::ConfigIndex> index = GetIndex(version->md5(), 0);
  if (!index.ok()) return Wrap("get config index fail: ", index.status());
  std::vector<std::string> md5s(index->md5s().begin(), index->md5s().end());
  ItemsOr items = GetItems(md5s, 0);
  if (!items.ok()) return Wrap("get config fail: ", items.status());

  enum class Outcome { kSame, kUpdated, kOlder } outcome;
  std::string local_time;
  {
    absl::MutexLock lock(&ver_lock_);
    local_time = version_.time();
    if (version_.time() <= version->time()) {  // byte-wise comparison of the time texts
      sync_time_ = clock_.Now();
      outcome = version_.md5() == version->md5() ? Outcome::kSame : Outcome::kUpdated;
      if (outcome == Outcome::kUpdated) version_ = *version;
    } else {
      outcome = Outcome::kOlder;
    }
  }
  switch (outcome) {
    case Outcome::kSame:
      log_.Info("config version not change");
      break;
    case Outcome::kUpdated:
      log_.Info("update config to new version",
                {{"version", version->md5()}, {"time", version->time()}});
      break;
    case Outcome::kOlder:
      log_.Warn("local config time newer than sync from config",
                {{"local", local_time}, {"server", version->time()}});
      break;
  }
  return absl::OkStatus();
}

absl::Status ConfigManager::SyncConfigFromParent(const ParentFetch& fetch) {
  absl::StatusOr<RawConfig> raw = absl::UnavailableError("no predecessor to ask");
  if (fetch) {
    absl::StatusOr<nlohmann::json> doc = fetch(kRawConfigPath);
    raw = doc.ok() ? RawConfigFromJson(*doc) : doc.status();
  }
  if (!raw.ok()) {
    log_.Error("sync config from parent fail", {{"error", raw.status()}});
    return raw.status();
  }
  std::map<std::string, ItemPtr> items;
  for (auto& [md5, item] : raw->config) items[md5] = NewItem(std::move(item));
  {
    absl::MutexLock lock(&cnf_lock_);
    config_ = std::move(items);
    SetGauge(gauges_.config, config_.size());
  }
  {
    absl::MutexLock lock(&ind_lock_);
    index_ = std::move(raw->index);
    SetGauge(gauges_.index, index_.size());
  }
  if (raw->version) {
    absl::MutexLock lock(&ver_lock_);
    version_ = *raw->version;
    sync_time_ = clock_.Now();
  }
  {
    absl::MutexLock lock(&ver_cache_lock_);
    version_cache_ = std::move(raw->version_cache);
    SetGauge(gauges_.version, version_cache_.size());
  }
  if (raw->version) {
    log_.Info("sync config from parent success", {{"md5", raw->version->md5()}});
  } else {
    log_.Info("sync config from parent success but version not found");
  }
  return absl::OkStatus();
}

void ConfigManager::CleanExpiredConfig() {
  std::string current;
  {
    absl::ReaderMutexLock lock(&ver_lock_);
    current = version_.md5();
  }
  // The current version is live even when the version cache lacks it (a handover from a
  // predecessor that never recorded it): its index and items must not go while it is in use.
  std::set<std::string> live_versions = {current};
  const absl::Time limit = clock_.Now() - settings_.max_age;
  {
    absl::MutexLock lock(&ver_cache_lock_);
    for (auto it = version_cache_.begin(); it != version_cache_.end();) {
      if (it->first != current && it->second < limit) {
        it = version_cache_.erase(it);
      } else {
        live_versions.insert(it->first);
        ++it;
      }
    }
    SetGauge(gauges_.version, version_cache_.size());
  }
  std::set<std::string> live_items;
  {
    absl::MutexLock lock(&ind_lock_);
    for (auto it = index_.begin(); it != index_.end();) {
      if (live_versions.count(it->first) == 0) {
        it = index_.erase(it);
      } else {
        live_items.insert(it->second.md5s().begin(), it->second.md5s().end());
        ++it;
      }
    }
    SetGauge(gauges_.index, index_.size());
  }
  absl::MutexLock lock(&cnf_lock_);
  for (auto it = config_.begin(); it != config_.end();) {
    if (live_items.count(it->first) == 0) {
      it = config_.erase(it);
    } else {
      ++it;
    }
  }
  SetGauge(gauges_.config, config_.size());
}

}  // namespace zintra::configmgr
