#include "agent/manager/task/record.h"

#include <string_view>

namespace zintra::task {
namespace {

void SetText(nlohmann::json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

nlohmann::json RequestToJson(const remote::TaskRequest& req) {
  nlohmann::json j = nlohmann::json::object();
  SetText(j, "tid", req.tid());
  if (req.ids_size() > 0) {
    nlohmann::json ids = nlohmann::json::array();
    for (const std::string& id : req.ids()) ids.push_back(id);
    j["ids"] = std::move(ids);
  }
  SetText(j, "module", req.module());
  if (!req.args().empty()) {
    // nlohmann::json objects keep their members in key order.
    nlohmann::json args = nlohmann::json::object();
    for (const auto& [k, v] : req.args()) args[k] = v;
    j["args"] = std::move(args);
  }
  return j;
}

nlohmann::json ResultToJson(const remote::TaskResult& res) {
  nlohmann::json j = nlohmann::json::object();
  SetText(j, "tid", res.tid());
  SetText(j, "id", res.id());
  if (res.rc() != 0) j["rc"] = res.rc();
  SetText(j, "out", res.out());
  SetText(j, "err", res.err());
  return j;
}

nlohmann::json TaskIDToJson(const remote::TaskID& id) {
  nlohmann::json j = nlohmann::json::object();
  SetText(j, "tid", id.tid());
  SetText(j, "id", id.id());
  return j;
}

std::string FormatTaskTime(absl::Time t) {
  if (t == ZeroTime()) return "0001-01-01T00:00:00Z";
  std::string s = absl::FormatTime("%Y-%m-%dT%H:%M:%E*S%Ez", t, absl::LocalTimeZone());
  constexpr std::string_view kUTC = "+00:00";
  if (s.size() >= kUTC.size() && std::string_view(s).substr(s.size() - kUTC.size()) == kUTC) {
    s.replace(s.size() - kUTC.size(), kUTC.size(), "Z");
  }
  return s;
}

nlohmann::json HistoryTaskToJson(const HistoryTask& task) {
  nlohmann::json j = nlohmann::json::object();
  j["request"] = RequestToJson(task.request);
  j["result"] = task.result ? ResultToJson(*task.result) : nlohmann::json(nullptr);
  j["start_time"] = FormatTaskTime(task.start_time);
  j["finish_time"] = FormatTaskTime(task.finish_time);
  return j;
}

}  // namespace zintra::task
