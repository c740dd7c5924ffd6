#include "tools/zintractl/ctl.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "absl/status/statusor.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "agent/conf/conf.h"
#include "agent/main/options.h"
#include "nlohmann/json.hpp"
#include "tools/zintractl/client.h"
#include "tools/zintractl/status.h"

namespace zintra::zintractl {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kUsage[] =
    "usage: zintractl [-r ROOT] [-c CONFIG] [--output json|text] COMMAND [ARGS]\n"
    "commands:\n"
    "  status                             version, id, state, upstream, uptime, children\n"
    "  run MODULE [key=value ...] [--timeout SECONDS]\n"
    "                                     run a task module through the controller socket\n"
    "  events [--topic TOPIC] [--count N] follow events (topic \"*\" by default)\n"
    "  log-level [LEVEL]                  show or set the log level\n"
    "  limits                             show the proxy rate limits\n"
    "  query PATH                         one diagnostic query, e.g. id or /upstream/current\n";

struct Invocation {
  std::string root;
  std::string config;
  bool json = false;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> flags;  // command options: topic, count, timeout
};

// Prints the usage (after `msg`, when given); the usage error's exit status.
int Usage(std::ostream& err, const std::string& msg) {
  if (!msg.empty()) err << "zintractl: " << msg << "\n";
  err << kUsage;
  return 2;
}

// Options may stand before or after the command word. An error is a usage error (its message
// may be empty: just the usage).
absl::StatusOr<Invocation> Parse(const std::vector<std::string>& args) {
  Invocation inv;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string name = a, inline_value;
    bool has_inline = false;
    if (absl::StartsWith(a, "--") && a.find('=') != std::string::npos) {
      name = a.substr(0, a.find('='));
      inline_value = a.substr(a.find('=') + 1);
      has_inline = true;
    }
    const bool takes_value = name == "-r" || name == "--root-dir" || name == "-c" ||
                             name == "--config-path" || name == "-o" || name == "--output" ||
                             name == "--topic" || name == "--count" || name == "--timeout";
    std::string v = inline_value;
    if (takes_value && !has_inline) {
      if (i + 1 >= args.size()) return absl::InvalidArgumentError(name + " needs a value");
      v = args[++i];
    }
    if (name == "-r" || name == "--root-dir") {
      inv.root = v;
    } else if (name == "-c" || name == "--config-path") {
      inv.config = v;
    } else if (name == "-o" || name == "--output") {
      if (v != "json" && v != "text") return absl::InvalidArgumentError("--output is json or text");
      inv.json = v == "json";
    } else if (name == "--topic" || name == "--count" || name == "--timeout") {
      inv.flags[name.substr(2)] = v;
    } else if (name == "-h" || name == "--help") {
      return absl::InvalidArgumentError("");
    } else if (absl::StartsWith(a, "-") && a.size() > 1) {
      return absl::InvalidArgumentError(absl::StrCat("unknown option ", a));
    } else if (inv.command.empty()) {
      inv.command = a;
    } else {
      inv.args.push_back(a);
    }
  }
  if (inv.command.empty()) return absl::InvalidArgumentError("");
  return inv;
}

// The configuration as the agent would load it.
absl::StatusOr<conf::ConfYaml> LoadAgentConf(const Invocation& inv) {
  agentmain::Options o;
  o.root_dir = inv.root;
  o.config_path = inv.config;
  if (o.root_dir.empty() && o.config_path.empty() && !fs::exists("conf/agent.yml")) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && fs::exists(exe.parent_path().parent_path() / "conf/agent.yml")) {
      o.root_dir = exe.parent_path().parent_path().string();
    }
  }
  conf::ConfYaml c;
  if (absl::Status st = agentmain::ParseConfig(o, &c); !st.ok()) return st;
  return c;
}

absl::StatusOr<std::string> LocalAddress(const conf::ConfYaml& c) {
  const std::string& a = c.rpc.local.address;
  if (a.empty() || absl::EndsWith(a, ":0")) {
    return absl::FailedPreconditionError(
        absl::StrCat("rpc.local.address is \"", a,
                     "\": the agent's local port is not known; set it in the "
                     "configuration"));
  }
  return a;
}

void PrintJson(const json& j, std::ostream& out) {
  out << j.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

// "key   value" lines; multi-line values continue under the first.
void PrintTable(const std::vector<std::pair<std::string, std::string>>& rows, std::ostream& out) {
  size_t width = 0;
  for (const auto& [k, v] : rows) width = std::max(width, k.size());
  for (const auto& [k, v] : rows) {
    std::string value = v;
    while (!value.empty() && value.back() == '\n') value.pop_back();
    bool first = true;
    for (absl::string_view line : absl::StrSplit(value.empty() ? "-" : value, '\n')) {
      out << (first ? k : "") << std::string(width + 2 - (first ? k.size() : 0), ' ') << line
          << "\n";
      first = false;
    }
  }
}

std::string NumberText(const json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_number()) return j.dump();
  return "-";
}

int Run(const Invocation& inv, const conf::ConfYaml& c, std::ostream& out, std::ostream& err) {
  if (inv.args.empty()) return Usage(err, "run needs a module name");
  if (c.rpc.controller.address.empty()) {
    err << "zintractl: the controller is disabled (rpc.controller.address is empty)\n";
    return 1;
  }
  json args = json::object();
  for (size_t i = 1; i < inv.args.size(); ++i) {
    const size_t eq = inv.args[i].find('=');
    if (eq == std::string::npos || eq == 0) {
      return Usage(err, absl::StrCat("argument \"", inv.args[i], "\" is not key=value"));
    }
    args[inv.args[i].substr(0, eq)] = inv.args[i].substr(eq + 1);
  }
  absl::Duration timeout = absl::InfiniteDuration();
  if (auto it = inv.flags.find("timeout"); it != inv.flags.end()) {
    double s = 0;
    if (!absl::SimpleAtod(it->second, &s) || s <= 0) {
      return Usage(err, "--timeout needs a positive number of seconds");
    }
    timeout = absl::Seconds(s);
  }
  HttpClient client(conf::GetAbsPath(c.root_dir, c.rpc.controller.address), true);
  absl::StatusOr<json> r = CallJson(client, "POST", "/task/run",
                                    json{{"module", inv.args[0]}, {"args", args}}.dump(), timeout);
  if (!r.ok()) {
    err << "zintractl: " << r.status().message() << "\n";
    return 1;
  }
  const int rc = r->value("rc", 0);
  if (inv.json) {
    PrintJson(json{{"rc", rc}, {"out", r->value("out", "")}, {"err", r->value("err", "")}}, out);
  } else {
    PrintTable(
        {{"rc", std::to_string(rc)}, {"out", r->value("out", "")}, {"err", r->value("err", "")}},
        out);
  }
  return rc == 0 ? 0 : 1;
}

int Events(const Invocation& inv, HttpClient& client, std::ostream& out, std::ostream& err) {
  if (!inv.args.empty()) return Usage(err, "events takes no arguments");
  const std::string topic = inv.flags.count("topic") ? inv.flags.at("topic") : "*";
  if (topic.empty()) return Usage(err, "--topic needs a topic");
  int64_t count = -1;
  if (auto it = inv.flags.find("count"); it != inv.flags.end()) {
    if (!absl::SimpleAtoi(it->second, &count) || count <= 0) {
      return Usage(err, "--count needs a positive number");
    }
  }
  std::string escaped;
  for (unsigned char ch : topic) {
    if (absl::ascii_isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      escaped += static_cast<char>(ch);
    } else {
      absl::StrAppend(&escaped, "%", absl::BytesToHexString(std::string(1, static_cast<char>(ch))));
    }
  }
  int64_t seen = 0;
  std::string stream_error;
  Response error_answer;
  absl::Status st = client.Stream(
      "/event?topic=" + escaped,
      [&](std::string_view line) {
        json j = json::parse(line, nullptr, false);
        if (!j.is_object()) return true;
        if (j.contains("error")) {
          const json& e = j["error"];
          stream_error = e.is_object() ? e.value("message", e.dump()) : e.dump();
          return false;
        }
        const json m = j.value("result", json::object());
        std::string data;
        absl::Base64Unescape(m.value("data", ""), &data);
        json value = !data.empty() && json::accept(data) ? json::parse(data) : json(data);
        if (inv.json) {
          PrintJson(json{{"id", m.value("id", "")},
                         {"topic", m.value("topic", "")},
                         {"time", m.value("time", "")},
                         {"data", value}},
                    out);
        } else {
          out << m.value("time", "-") << "  " << m.value("id", "-") << "  " << m.value("topic", "-")
              << "  " << (value.is_string() ? data : value.dump()) << "\n";
        }
        out.flush();
        return count < 0 || ++seen < count;
      },
      &error_answer);
  if (!st.ok()) {
    err << "zintractl: " << st.message() << "\n";
    return 1;
  }
  if (error_answer.status != 0) {
    err << "zintractl: agent answered /event: " << AnswerError(error_answer) << "\n";
    return 1;
  }
  if (!stream_error.empty()) {
    err << "zintractl: event stream ended: " << stream_error << "\n";
    return 1;
  }
  return 0;
}

int Unary(const Invocation& inv, HttpClient& client, std::ostream& out, std::ostream& err) {
  absl::StatusOr<json> r;
  std::vector<std::pair<std::string, std::string>> rows;
  if (inv.command == "log-level") {
    if (inv.args.size() > 1) return Usage(err, "log-level takes at most one level");
    r = inv.args.empty() ? CallJson(client, "GET", "/log/level", "")
                         : CallJson(client, "PUT", "/log/level", json(inv.args[0]).dump());
    if (r.ok()) rows = {{"level", r->value("level", "")}};
  } else if (inv.command == "limits") {
    if (!inv.args.empty()) return Usage(err, "limits takes no arguments");
    r = CallJson(client, "GET", "/limit", "");
    if (r.ok()) {
      for (const char* k : {"qps", "bandwidth"}) {
        std::string v = NumberText(r->value(k, json()));
        if (v == "0") v = "0 (unlimited)";
        rows.emplace_back(k, v);
      }
    }
  } else {  // query
    if (inv.args.size() != 1) return Usage(err, "query needs one path");
    std::string path = inv.args[0];
    if (absl::StartsWith(path, "/query/")) path = path.substr(6);
    if (!absl::StartsWith(path, "/")) path = "/" + path;
    r = CallJson(client, "GET", "/query" + path, "");
    if (r.ok() && !inv.json) {
      out << r->dump(2, ' ', false, json::error_handler_t::replace) << "\n";
      return 0;
    }
  }
  if (!r.ok()) {
    err << "zintractl: " << r.status().message() << "\n";
    return 1;
  }
  if (inv.json) {
    PrintJson(*r, out);
  } else {
    PrintTable(rows, out);
  }
  return 0;
}

int Status(const Invocation& inv, const conf::ConfYaml& c, HttpClient& client, std::ostream& out,
           std::ostream& err) {
  if (!inv.args.empty()) return Usage(err, "status takes no arguments");
  absl::StatusOr<StatusInfo> info = GatherStatus(
      client,
      c.rpc.controller.address.empty() ? ""
                                       : conf::GetAbsPath(c.root_dir, c.rpc.controller.address),
      conf::GetAbsPath(c.root_dir, c.core.pid_path));
  if (!info.ok()) {
    err << "zintractl: " << info.status().message() << "\n";
    return 1;
  }
  if (inv.json) {
    PrintJson(StatusJson(*info), out);
  } else {
    PrintTable(StatusRows(*info), out);
  }
  return 0;
}

}  // namespace

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  {
    absl::StatusOr<Invocation> parsed = Parse(args);
    if (!parsed.ok()) return Usage(err, std::string(parsed.status().message()));
    const Invocation& inv = *parsed;
    static const char* const kCommands[] = {"status",    "run",    "events",
                                            "log-level", "limits", "query"};
    if (std::find(std::begin(kCommands), std::end(kCommands), inv.command) == std::end(kCommands)) {
      return Usage(err, absl::StrCat("unknown command ", inv.command));
    }
    absl::StatusOr<conf::ConfYaml> c = LoadAgentConf(inv);
    if (!c.ok()) {
      err << "zintractl: " << c.status().message() << "\n";
      return 1;
    }
    if (inv.command == "run") return Run(inv, *c, out, err);
    absl::StatusOr<std::string> address = LocalAddress(*c);
    if (!address.ok()) {
      err << "zintractl: " << address.status().message() << "\n";
      return 1;
    }
    HttpClient client(*address, false);
    if (inv.command == "status") return Status(inv, *c, client, out, err);
    if (inv.command == "events") return Events(inv, client, out, err);
    return Unary(inv, client, out, err);
  }
}

}  // namespace zintra::zintractl
