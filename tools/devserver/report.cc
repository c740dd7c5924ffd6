#include "tools/devserver/report.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace zintra::devserver {
namespace {

namespace fu = fakeupstream;

nlohmann::json Record(const char* kind, const fu::Call& call) {
  return nlohmann::json{{"kind", kind}, {"time", RecordTime()}, {"peer", call.peer}};
}

std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Indents every line of a possibly multi-line text under a label.
void AddBlock(std::string* out, const char* label, const std::string& text) {
  if (text.empty()) return;
  absl::StrAppend(out, "\n         ", label, ":");
  std::string body = text;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  for (absl::string_view line : absl::StrSplit(body, '\n')) {
    absl::StrAppend(out, "\n           ", line);
  }
}

}  // namespace

std::string RecordTime() {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%S%Ez", absl::Now(), absl::LocalTimeZone());
}

nlohmann::json DataValue(const std::string& data) {
  if (!data.empty() && nlohmann::json::accept(data)) return nlohmann::json::parse(data);
  return nlohmann::json(data);
}

std::vector<nlohmann::json> RecordsOfCall(const fu::Call& call) {
  std::vector<nlohmann::json> out;
  const std::string& m = call.method;
  if (m == fu::kPing) {
    nlohmann::json r = Record("connect", call);
    r["id"] = call.Request<remote::AgentID>().id();
    out.push_back(std::move(r));
  } else if (m == fu::kSendStatus) {
    for (const remote::AgentStatus& s : call.Request<remote::AgentsStatus>().agents()) {
      nlohmann::json r = Record("status", call);
      r["id"] = s.id();
      r["state"] = s.state();
      r["version"] = s.version();
      r["addr"] = s.addr();
      r["children"] = std::vector<std::string>(s.children().begin(), s.children().end());
      out.push_back(std::move(r));
    }
  } else if (m == fu::kGetVersion) {
    nlohmann::json r = Record("config", call);
    r["id"] = call.Request<remote::AgentID>().id();
    r["asked"] = "version";
    out.push_back(std::move(r));
  } else if (m == fu::kGetConfig) {
    nlohmann::json r = Record("config", call);
    const auto& md5s = call.Request<remote::ConfigRequest>().md5s();
    r["asked"] = "items";
    r["md5s"] = std::vector<std::string>(md5s.begin(), md5s.end());
    out.push_back(std::move(r));
  } else if (m == fu::kEventPush) {
    for (const remote::EventMsg& e : call.Request<remote::EventMsgs>().msgs()) {
      nlohmann::json r = Record("event", call);
      r["id"] = e.id();
      r["topic"] = e.topic();
      r["event_time"] = e.time();
      r["data"] = DataValue(e.data());
      out.push_back(std::move(r));
    }
  } else if (m == fu::kFileGet) {
    nlohmann::json r = Record("file", call);
    r["path"] = call.Request<remote::FilePath>().path();
    out.push_back(std::move(r));
  } else if (m == fu::kTaskPull) {
    nlohmann::json r = Record("pull", call);
    r["id"] = call.Request<remote::AgentID>().id();
    out.push_back(std::move(r));
  } else if (m == fu::kTaskReturn) {
    for (const remote::TaskResult& t : call.Request<remote::TaskResults>().results()) {
      nlohmann::json r = Record("result", call);
      r["tid"] = t.tid();
      r["id"] = t.id();
      r["rc"] = t.rc();
      r["out"] = t.out();
      r["err"] = t.err();
      out.push_back(std::move(r));
    }
  } else if (m == fu::kTaskFeedback) {
    for (const remote::TaskID& t : call.Request<remote::TaskIDs>().ids()) {
      nlohmann::json r = Record("feedback", call);
      r["tid"] = t.tid();
      r["id"] = t.id();
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::string FormatRecord(const nlohmann::json& r) {
  const std::string kind = Text(r, "kind");
  std::string time = Text(r, "time");
  // "2026-12-18T21:40:01+00:00" -> "21:40:01"
  if (time.size() >= 19) time = time.substr(11, 8);
  std::string out =
      absl::StrCat(time, " ", kind, std::string(kind.size() < 9 ? 9 - kind.size() : 1, ' '));
  auto or_dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  if (kind == "connect") {
    absl::StrAppend(&out, "agent ", or_dash(Text(r, "id")), " connected from ", Text(r, "peer"));
  } else if (kind == "id") {
    absl::StrAppend(&out, "assigned ", Text(r, "id"), " to the agent at ",
                    or_dash(Text(r, "local")));
  } else if (kind == "status") {
    std::vector<std::string> children = r.value("children", std::vector<std::string>{});
    absl::StrAppend(&out, Text(r, "id"), " ", or_dash(Text(r, "state")), " version ",
                    or_dash(Text(r, "version")), " proxy ", or_dash(Text(r, "addr")), " children ",
                    children.empty() ? "-" : absl::StrJoin(children, ","));
  } else if (kind == "config") {
    if (Text(r, "asked") == "version") {
      absl::StrAppend(&out, or_dash(Text(r, "id")), " asked for its configuration version");
    } else {
      absl::StrAppend(&out, "items asked: ", r.value("md5s", nlohmann::json::array()).size());
    }
  } else if (kind == "event") {
    absl::StrAppend(&out, Text(r, "id"), " topic ", Text(r, "topic"), " at ", Text(r, "event_time"),
                    " data ", Text(r, "data"));
  } else if (kind == "file") {
    absl::StrAppend(&out, "download ", Text(r, "path"));
  } else if (kind == "pull") {
    absl::StrAppend(&out, or_dash(Text(r, "id")), " waits for tasks");
  } else if (kind == "task") {
    std::vector<std::string> args;
    const nlohmann::json a = r.value("args", nlohmann::json::object());
    for (const auto& [k, v] : a.items()) {
      args.push_back(absl::StrCat(k, "=", v.is_string() ? v.get<std::string>() : v.dump()));
    }
    absl::StrAppend(&out, "sent ", Text(r, "tid"), " to ", Text(r, "id"), ": ", Text(r, "module"),
                    args.empty() ? "" : " ", absl::StrJoin(args, " "));
  } else if (kind == "result") {
    absl::StrAppend(&out, Text(r, "tid"), " from ", Text(r, "id"), " rc=", Text(r, "rc"));
    AddBlock(&out, "out", Text(r, "out"));
    AddBlock(&out, "err", Text(r, "err"));
  } else if (kind == "feedback") {
    absl::StrAppend(&out, Text(r, "tid"), " still running on ", Text(r, "id"));
  } else if (kind == "reload") {
    absl::StrAppend(&out, "catalog: ", Text(r, "items"), " items, ", Text(r, "files"),
                    " files, version ", Text(r, "version"));
  } else {
    absl::StrAppend(&out, r.dump());
  }
  return out;
}

}  // namespace zintra::devserver
