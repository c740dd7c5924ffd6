// The read side of ConfigManager: the final configuration, the raw snapshot, the file list
// and the query answers built from them.

#include <set>
#include <utility>

#include "agent/manager/config/manager.h"
#include "lib/utils/status_macros.h"
#include "lib/utils/utils.h"

namespace zintra::configmgr {
namespace {

// The system and item that carry the time of the last accepted sync.
constexpr char kSyncSystem[] = "sync";
constexpr char kSyncName[] = "time";

// A raw JSON text as a JSON value; null for a text that does not parse (never cached as usable).
nlohmann::json Embed(const std::string& raw) {
  nlohmann::json j = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  return j.is_discarded() ? nlohmann::json() : j;
}

nlohmann::json EmbedSystem(const SystemConfig& items) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, raw] : items) out[name] = Embed(raw);
  return out;
}

}  // namespace

remote::ConfigVersion ConfigManager::Version() const {
  absl::ReaderMutexLock lock(&ver_lock_);
  return version_;
}

absl::StatusOr<FinalConfig> ConfigManager::GetFinalConfig() {
  remote::ConfigVersion version;
  absl::Time sync_time;
  {
    absl::ReaderMutexLock lock(&ver_lock_);
    version = version_;
    sync_time = sync_time_;
  }
  if (version.md5().empty()) return absl::FailedPreconditionError("agent config doesn't sync");
  ZINTRA_ASSIGN_OR_RETURN(remote::ConfigIndex index, GetIndex(version.md5(), 0));
  std::vector<std::string> md5s(index.md5s().begin(), index.md5s().end());
  ZINTRA_ASSIGN_OR_RETURN(std::vector<ItemPtr> items, GetItems(md5s, 0));
  FinalConfig out;
  for (const ItemPtr& it : items) {
    if (!it->json_ok) continue;
    out[it->item.system()][it->item.name()] = it->item.config();
  }
  // Fourteen digits, so the entry reads as a JSON number; it replaces an item of that name.
  out[kSyncSystem][kSyncName] = utils::TimeStr(sync_time);
  return out;
}

absl::StatusOr<std::optional<SystemConfig>> ConfigManager::GetConfigBySystem(
    const std::string& system) {
  ZINTRA_ASSIGN_OR_RETURN(FinalConfig final_config, GetFinalConfig());
  auto it = final_config.find(system);
  if (it == final_config.end()) return std::optional<SystemConfig>();
  return std::optional<SystemConfig>(std::move(it->second));
}

absl::StatusOr<std::optional<std::string>> ConfigManager::GetConfigByName(const std::string& system,
                                                                          const std::string& name) {
  ZINTRA_ASSIGN_OR_RETURN(std::optional<SystemConfig> items, GetConfigBySystem(system));
  if (!items) return std::optional<std::string>();
  auto it = items->find(name);
  if (it == items->end()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(it->second));
}

std::vector<std::string> ConfigManager::GetFiles() const {
  std::set<std::string> files;
  {
    absl::ReaderMutexLock lock(&cnf_lock_);
    for (const auto& [md5, it] : config_) {
      files.insert(it->item.files().begin(), it->item.files().end());
    }
  }
  return std::vector<std::string>(files.begin(), files.end());
}

RawConfig ConfigManager::GetRawConfig() const {
  RawConfig raw;
  raw.version = Version();
  {
    absl::ReaderMutexLock lock(&ind_lock_);
    raw.index = index_;
  }
  {
    absl::ReaderMutexLock lock(&cnf_lock_);
    for (const auto& [md5, it] : config_) raw.config[md5] = it->item;
  }
  {
    absl::MutexLock lock(&ver_cache_lock_);
    raw.version_cache = version_cache_;
  }
  return raw;
}

absl::StatusOr<nlohmann::json> ConfigManager::QueryConfig(const std::string& key) {
  if (key.empty()) {
    ZINTRA_ASSIGN_OR_RETURN(FinalConfig final_config, GetFinalConfig());
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [system, items] : final_config) out[system] = EmbedSystem(items);
    return out;
  }
  const size_t dot = key.find('.');
  if (dot == std::string::npos) {
    ZINTRA_ASSIGN_OR_RETURN(std::optional<SystemConfig> items, GetConfigBySystem(key));
    return items ? EmbedSystem(*items) : nlohmann::json();
  }
  ZINTRA_ASSIGN_OR_RETURN(std::optional<std::string> raw,
                          GetConfigByName(key.substr(0, dot), key.substr(dot + 1)));
  return raw ? Embed(*raw) : nlohmann::json();
}

nlohmann::json ConfigManager::QueryRawConfig() const { return RawConfigToJson(GetRawConfig()); }

nlohmann::json ConfigManager::QueryFiles() const {
  nlohmann::json out = nlohmann::json::array();
  for (std::string& f : GetFiles()) out.push_back(std::move(f));
  return out;
}

absl::StatusOr<nlohmann::json> ConfigManager::QuerySync() {
  ZINTRA_RETURN_IF_ERROR(SyncConfigFromServer());
  return nlohmann::json("");
}

}  // namespace zintra::configmgr
