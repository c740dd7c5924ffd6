// RawConfig: the config manager's whole state as one JSON document, the form in which a
// hot-restart successor takes it over from its predecessor ("/config/raw").
//
//   "version"       the current version: {"md5", "time"}
//   "index"         version md5 -> {"md5s": [item md5, ...]}
//   "config"        item md5 -> {"system", "name", "md5", "time", "files", "config" (base64)}
//   "version_cache" version md5 -> RFC 3339 time with fractional seconds and zone offset
//
// Protocol messages are written under their proto field names with empty fields left out.
//
// Stateless and thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "nlohmann/json.hpp"
#include "pb/remote/config.pb.h"

namespace zintra::configmgr {

struct RawConfig {
  // Always present in the manager's own snapshot; a document without "version" decodes to
  // nullopt.
  std::optional<remote::ConfigVersion> version;
  std::map<std::string, remote::ConfigIndex> index;
  std::map<std::string, remote::ConfigItem> config;
  std::map<std::string, absl::Time> version_cache;
};

nlohmann::json RawConfigToJson(const RawConfig& raw);

// Decodes a document written by RawConfigToJson. A missing map counts as empty; unknown keys
// are ignored. Errors ("invalid raw config: %s"): the document or one of its parts has the wrong
// type, a message does not decode, an item is filed under an md5 other than its own, or a time
// is not RFC 3339.
absl::StatusOr<RawConfig> RawConfigFromJson(const nlohmann::json& doc);

}  // namespace zintra::configmgr
