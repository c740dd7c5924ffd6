#include "agent/manager/file/filter.h"

#include <map>
#include <optional>

#include "nlohmann/json.hpp"

namespace zintra::file {
namespace {

using Items = std::map<std::string, std::string>;

// The items of `system`; nullopt on a read error (no filter), an empty map when absent.
std::optional<Items> ReadSystem(ConfigSource& config, const std::string& system) {
  absl::StatusOr<std::optional<Items>> items = config.GetConfigBySystem(system);
  if (!items.ok()) return std::nullopt;
  return items->value_or(Items{});
}

// The text under `key` of a JSON object: "" when absent or null; nullopt when `v` is neither an
// object nor null, or the value is not text.
std::optional<std::string> TextField(const nlohmann::json& v, const char* key) {
  if (v.is_null()) return std::string();
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<nlohmann::json> Parse(const std::string& raw) {
  nlohmann::json v = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace

std::set<std::string> GetFilterFiles(ConfigSource& config) {
  const std::optional<Items> tarvelam = ReadSystem(config, "tarvelam");
  const std::optional<Items> daxfilter = ReadSystem(config, "daxfilter");
  const std::optional<Items> dax = ReadSystem(config, "dax");
  if (!tarvelam || !daxfilter || !dax) return {};

  std::string is_security;
  if (auto it = tarvelam->find("node"); it != tarvelam->end()) {
    std::optional<nlohmann::json> node = Parse(it->second);
    if (!node) return {};
    std::optional<std::string> v = TextField(*node, "is_security");
    if (!v) return {};
    is_security = *v;
  }

  std::set<std::string> apps;
  if (auto it = daxfilter->find("app_filter"); it != daxfilter->end()) {
    std::optional<nlohmann::json> list = Parse(it->second);
    if (!list || !(list->is_array() || list->is_null())) return {};
    if (list->is_array()) {
      for (const nlohmann::json& a : *list) {
        if (!a.is_string()) return {};
        apps.insert(a.get<std::string>());
      }
    }
  }

  std::set<std::string> out;
  for (const auto& [name, raw] : *dax) {
    std::optional<nlohmann::json> entry = Parse(raw);
    if (!entry) return {};
    std::optional<std::string> app = TextField(*entry, "app");
    std::optional<std::string> cur = TextField(*entry, "cur_src");
    std::optional<std::string> opt = TextField(*entry, "opt_src");
    if (!app || !cur || !opt) return {};
    if (apps.count(*app) == 0) continue;
    if (!cur->empty()) out.insert(*cur);
    if (!opt->empty()) out.insert(*opt);
  }
  if (is_security != "Y") return {};
  return out;
}

}  // namespace zintra::file
