#include "agent/manager/agent/set_id.h"

#include "absl/strings/str_cat.h"
#include "agent/lib/agentid/agentid.h"

namespace zintra::agent {

absl::Status SetID(const std::string& conf_id, bool is_child, const ParentQueryFunc& parent_query,
                   const logger::Logger& log) {
  if (!agentid::GetID().empty()) return absl::OkStatus();
  if (!conf_id.empty()) {
    log.Info("set id from config", {{"id", conf_id}});
    agentid::SetID(conf_id);
    return absl::OkStatus();
  }
  if (!is_child) return absl::OkStatus();

  absl::StatusOr<nlohmann::json> answer =
      parent_query ? parent_query(kParentIDPath)
                   : absl::StatusOr<nlohmann::json>(absl::FailedPreconditionError("no query"));
  if (!answer.ok()) {
    return absl::Status(answer.status().code(),
                        absl::StrCat("get id from parent fail: ", answer.status().message()));
  }
  if (!answer->is_string()) {
    return absl::InvalidArgumentError(absl::StrCat("get id from parent fail: answer is a JSON ",
                                                   answer->type_name(), ", not a string"));
  }
  std::string id = answer->get<std::string>();
  log.Info("set id from parent", {{"id", id}});
  agentid::SetID(std::move(id));
  return absl::OkStatus();
}

}  // namespace zintra::agent
