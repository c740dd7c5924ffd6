#include "agent/manager/cron/crontab/job.h"

#include <utility>

#include "absl/strings/str_format.h"
#include "lib/utils/utils.h"
#include "lib/zintrasync/context.h"
#include "pb/remote/task.pb.h"

namespace zintra::crontab {
namespace {

absl::Status ReadText(const nlohmann::json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return absl::OkStatus();
  if (!it->is_string()) {
    return absl::InvalidArgumentError(absl::StrFormat("member \"%s\" is not a text", key));
  }
  *out = it->get<std::string>();
  return absl::OkStatus();
}

}  // namespace

bool CronJob::Equal(const CronJob& other) const {
  return utils::IsStringMapEq(args, other.args) && module == other.module && time == other.time &&
         name == other.name;
}

void CronJob::Run(module::ModuleRunner& runner, const logger::Logger& log) const {
  remote::TaskRequest req;
  req.set_module(module);
  if (args.has_value()) {
    for (const auto& [k, v] : *args) (*req.mutable_args())[k] = v;
  }
  absl::StatusOr<remote::TaskResult> res = runner.RunModule(zintrasync::Context::Background(), req);
  if (!res.ok()) {
    log.Error("run cron error", {{"name", name}, {"error", res.status()}});
  } else if (res->rc() != 0) {
    log.Error("run cron fail", {{"name", name}, {"rc", res->rc()}, {"err", res->err()}});
  } else {
    log.Info("run cron success", {{"name", name}});
  }
}

nlohmann::json CronJob::ToJson() const {
  nlohmann::json j = nlohmann::json::object();
  j["name"] = name;
  j["time"] = time;
  j["module"] = module;
  j["args"] = args.has_value() ? nlohmann::json(*args) : nlohmann::json(nullptr);
  return j;
}

absl::StatusOr<CronJob> ParseCronJob(std::string_view json) {
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return absl::InvalidArgumentError("not valid JSON");
  if (!doc.is_object()) return absl::InvalidArgumentError("not a JSON object");
  CronJob job;
  for (const auto& [key, out] : {std::pair<const char*, std::string*>{"name", &job.name},
                                 {"time", &job.time},
                                 {"module", &job.module}}) {
    absl::Status s = ReadText(doc, key, out);
    if (!s.ok()) return s;
  }
  auto args = doc.find("args");
  if (args != doc.end() && !args->is_null()) {
    if (!args->is_object()) return absl::InvalidArgumentError("member \"args\" is not an object");
    std::map<std::string, std::string> m;
    for (const auto& [k, v] : args->items()) {
      if (!v.is_string()) {
        return absl::InvalidArgumentError(absl::StrFormat("argument \"%s\" is not a text", k));
      }
      m.emplace(k, v.get<std::string>());
    }
    job.args = std::move(m);
  }
  return job;
}

}  // namespace zintra::crontab
