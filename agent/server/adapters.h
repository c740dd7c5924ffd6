// The config manager as the other managers see it: each of them names the little it reads of
// the configuration in an interface of its own (the file manager the file addresses and the
// filter systems, the cron manager its system, self-update the final configuration); this one
// object answers all three from the config manager.
//
// Thread-safe, as the config manager is. `config` must outlive the adapter.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "agent/manager/agent/update.h"
#include "agent/manager/config/manager.h"
#include "agent/manager/cron/manager.h"
#include "agent/manager/file/manager.h"

namespace zintra::server {

class ConfigForManagers final : public file::ConfigSource,
                                public cron::ConfigSource,
                                public agent::UpdateConfigSource {
 public:
  explicit ConfigForManagers(configmgr::ConfigManager& config) : config_(config) {}

  std::vector<std::string> GetFiles() override { return config_.GetFiles(); }
  absl::StatusOr<std::optional<std::map<std::string, std::string>>> GetConfigBySystem(
      const std::string& system) override {
    return config_.GetConfigBySystem(system);
  }
  absl::StatusOr<std::map<std::string, std::map<std::string, std::string>>> GetFinalConfig()
      override {
    return config_.GetFinalConfig();
  }

 private:
  configmgr::ConfigManager& config_;  // not owned
};

}  // namespace zintra::server
