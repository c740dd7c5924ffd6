// The JSON form of a history record and its RFC 3339 times.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "agent/manager/task/history/history.h"

namespace zintra::history {
namespace {

using Json = nlohmann::json;

absl::Status Bad(const std::string& what) { return absl::InvalidArgumentError(what); }

// Reads member `key` of `obj` as text into `out`; absent or null leaves `out` alone.
absl::Status GetString(const Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return absl::OkStatus();
  if (!it->is_string()) return Bad(absl::StrCat("member ", key, " is not a string"));
  *out = it->get<std::string>();
  return absl::OkStatus();
}

absl::StatusOr<remote::TaskRequest> RequestFromJson(const Json& j) {
  remote::TaskRequest req;
  if (j.is_null()) return req;
  if (!j.is_object()) return Bad("request is not an object");
  std::string s;
  if (absl::Status st = GetString(j, "tid", &s); !st.ok()) return st;
  req.set_tid(s);
  s.clear();
  if (absl::Status st = GetString(j, "module", &s); !st.ok()) return st;
  req.set_module(s);
  if (auto it = j.find("ids"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Bad("member ids is not an array");
    for (const Json& id : *it) {
      if (!id.is_string()) return Bad("member ids holds a non-string");
      req.add_ids(id.get<std::string>());
    }
  }
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Bad("member args is not an object");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return Bad(absl::StrCat("argument ", k, " is not a string"));
      (*req.mutable_args())[k] = v.get<std::string>();
    }
  }
  return req;
}

absl::StatusOr<remote::TaskResult> ResultFromJson(const Json& j) {
  if (!j.is_object()) return Bad("result is not an object");
  std::string tid, id, out, err;
  for (auto [key, field] : {std::pair{"tid", &tid}, {"id", &id}, {"out", &out}, {"err", &err}}) {
    if (absl::Status st = GetString(j, key, field); !st.ok()) return st;
  }
  remote::TaskResult res;
  res.set_tid(std::move(tid));
  res.set_id(std::move(id));
  res.set_out(std::move(out));
  res.set_err(std::move(err));
  if (auto it = j.find("rc"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Bad("member rc is not an integer");
    if (it->is_number_unsigned()
            ? it->get<uint64_t>() > INT32_MAX
            : (it->get<int64_t>() < INT32_MIN || it->get<int64_t>() > INT32_MAX)) {
      return Bad("member rc is out of range");
    }
    res.set_rc(static_cast<int32_t>(it->get<int64_t>()));
  }
  return res;
}

absl::StatusOr<absl::Time> TimeFromJson(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return ZeroTime();
  if (!it->is_string()) return Bad(absl::StrCat("member ", key, " is not a string"));
  return ParseTaskTime(it->get<std::string>());
}

}  // namespace

absl::Time ZeroTime() {
  return absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone());
}

std::string FormatTaskTime(absl::Time t, absl::TimeZone zone) {
  if (t == ZeroTime()) zone = absl::UTCTimeZone();
  const absl::TimeZone::CivilInfo ci = zone.At(t);
  std::string out = absl::StrFormat("%04d-%02d-%02dT%02d:%02d:%02d", ci.cs.year(), ci.cs.month(),
                                    ci.cs.day(), ci.cs.hour(), ci.cs.minute(), ci.cs.second());
  const int64_t nanos = absl::ToInt64Nanoseconds(ci.subsecond);
  if (nanos > 0) {
    std::string frac = absl::StrFormat("%09d", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    absl::StrAppend(&out, ".", frac);
  }
  if (ci.offset == 0) {
    out += 'Z';
  } else {
    const int off = ci.offset < 0 ? -ci.offset : ci.offset;
    absl::StrAppendFormat(&out, "%c%02d:%02d", ci.offset < 0 ? '-' : '+', off / 3600,
                          off / 60 % 60);
  }
  return out;
}

absl::StatusOr<absl::Time> ParseTaskTime(const std::string& text) {
  absl::Time t;
  std::string err;
  if (!absl::ParseTime("%Y-%m-%d%ET%H:%M:%E*S%Ez", text, &t, &err)) {
    return Bad(absl::StrCat("parse time \"", text, "\": ", err));
  }
  return t;
}

nlohmann::ordered_json ToJson(const HistoryTask& task, absl::TimeZone zone) {
  using OJson = nlohmann::ordered_json;
  const remote::TaskRequest& req = task.request;
  OJson request = OJson::object();
  if (!req.tid().empty()) request["tid"] = req.tid();
  if (!req.ids().empty())
    request["ids"] = std::vector<std::string>(req.ids().begin(), req.ids().end());
  if (!req.module().empty()) request["module"] = req.module();
  if (!req.args().empty()) {
    std::vector<std::pair<std::string, std::string>> args(req.args().begin(), req.args().end());
    std::sort(args.begin(), args.end());
    OJson obj = OJson::object();
    for (auto& [k, v] : args) obj[k] = v;
    request["args"] = std::move(obj);
  }
  OJson result = nullptr;
  if (task.result) {
    const remote::TaskResult& res = *task.result;
    result = OJson::object();
    if (!res.tid().empty()) result["tid"] = res.tid();
    if (!res.id().empty()) result["id"] = res.id();
    if (res.rc() != 0) result["rc"] = res.rc();
    if (!res.out().empty()) result["out"] = res.out();
    if (!res.err().empty()) result["err"] = res.err();
  }
  OJson out = OJson::object();
  out["request"] = std::move(request);
  out["result"] = std::move(result);
  out["start_time"] = FormatTaskTime(task.start_time, zone);
  out["finish_time"] = FormatTaskTime(task.finish_time, zone);
  return out;
}

absl::StatusOr<HistoryTask> FromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Bad("history task is not an object");
  HistoryTask task;
  auto req_it = j.find("request");
  absl::StatusOr<remote::TaskRequest> req =
      RequestFromJson(req_it == j.end() ? Json(nullptr) : *req_it);
  if (!req.ok()) return req.status();
  task.request = *std::move(req);
  if (auto it = j.find("result"); it != j.end() && !it->is_null()) {
    absl::StatusOr<remote::TaskResult> res = ResultFromJson(*it);
    if (!res.ok()) return res.status();
    task.result = *std::move(res);
  }
  absl::StatusOr<absl::Time> start = TimeFromJson(j, "start_time");
  if (!start.ok()) return start.status();
  absl::StatusOr<absl::Time> finish = TimeFromJson(j, "finish_time");
  if (!finish.ok()) return finish.status();
  task.start_time = *start;
  task.finish_time = *finish;
  return task;
}

}  // namespace zintra::history
