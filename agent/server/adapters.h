// The managers as their neighbours see them. Each manager names the little it needs of another
// in an interface of its own; these adapters answer those interfaces from the real managers:
//   ConfigForManagers: the file manager's file addresses and filter systems, the cron
//     manager's system and self-update's final configuration, from the config manager;
//   HistoryForTasks: the task manager's history, from the history of finished tasks;
//   RoutesForTasks: the task manager's routes to children, from the agent manager.
//
// Thread-safe, as the managers are. The adapted manager must outlive its adapter.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "agent/manager/agent/manager.h"
#include "agent/manager/agent/update.h"
#include "agent/manager/config/manager.h"
#include "agent/manager/cron/manager.h"
#include "agent/manager/file/manager.h"
#include "agent/manager/task/history/history.h"
#include "agent/manager/task/interfaces.h"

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

class HistoryForTasks final : public task::TaskHistory {
 public:
  explicit HistoryForTasks(const history::History& history) : history_(history) {}

  absl::Status AddHisTask(const task::HistoryTask& t) override { return history_.AddHisTask(t); }
  absl::StatusOr<task::HistoryTask> QueryHisTask(const std::string& tid) override {
    return history_.QueryHisTask(tid);
  }
  utils::Timer::Handle StartCleaning() override { return history_.StartCleaning(); }

 private:
  const history::History& history_;  // not owned
};

class RoutesForTasks final : public task::ChildRoutes {
 public:
  explicit RoutesForTasks(const agent::AgentManager& agents) : agents_(agents) {}

  std::map<std::string, std::vector<std::string>> GetConnAgentIDs() override {
    return agents_.GetConnAgentIDs();
  }

 private:
  const agent::AgentManager& agents_;  // not owned
};

}  // namespace zintra::server
