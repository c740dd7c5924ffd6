#include "agent/main/options.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "fmt/format.h"

namespace zintra::agentmain {
namespace {

// The short name is also the value getopt_long returns for the long form, so a new row needs a
// matching case in the switch of ParseOptions.
struct OptionDef {
  const char* long_name;
  char short_name;
  bool takes_value;
  const char* help;
};

// Table order is the usage order.
constexpr OptionDef kOptions[] = {
    {"id", 'i', true, "set agent id"},
    {"version", 'v', false, "show version and exit"},
    {"config-path", 'c', true, "set config file path, default is conf/agent.yml"},
    {"daemon", 'd', false, "run as a daemon"},
    {"debug", 'g', false, "run in debug mode"},
    {"root-dir", 'r', true, "set root dir, default is current/working dir"},
};

// filepath.Clean-like: lexical normal form without a trailing slash (except for "/").
std::string Clean(const std::filesystem::path& p) {
  // Normalising keeps a trailing slash, as in "/r/./conf/../" which becomes "/r/"; the loop then
  // strips it to "/r". A lone "/" is left as it is.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

absl::StatusOr<std::string> WorkingDir() {
  // With an error_code, a working directory that cannot be read gives a status instead of an
  // exception.
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return absl::InternalError(absl::StrCat("getwd: ", ec.message()));
  return cwd.string();
}

bool IsLong(const char* arg) { return strncmp(arg, "--", 2) == 0; }

}  // namespace

std::string Usage(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const OptionDef& o : kOptions) {
    std::string flag =
        fmt::format("-{}, --{}{}", o.short_name, o.long_name, o.takes_value ? " string" : "");
    out += fmt::format("  {:<26} {}\n", flag, o.help);
  }
  return out;
}

ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult result;
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(copies.size());

  std::vector<option> longopts;
  // "+": stop at the first non-option; ":" first: report a missing value as ':'.
  std::string shortopts = "+:h";
  for (const OptionDef& o : kOptions) {
    longopts.push_back(
        {o.long_name, o.takes_value ? required_argument : no_argument, nullptr, o.short_name});
    shortopts += o.short_name;
    if (o.takes_value) shortopts += ':';
  }
  longopts.push_back({"help", no_argument, nullptr, 'h'});
  longopts.push_back({nullptr, 0, nullptr, 0});

  optind = 0;  // full re-initialisation (GNU), so the parser can run more than once
  opterr = 0;
  Options& o = result.options;
  for (;;) {
    int c = getopt_long(argc, argv.data(), shortopts.c_str(), longopts.data(), nullptr);
    if (c == -1) break;
    const char* current = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    switch (c) {
      case 'i':
        o.id = optarg;
        break;
      case 'v':
        o.version = true;
        break;
      case 'c':
        o.config_path = optarg;
        break;
      case 'd':
        o.daemon = true;
        break;
      case 'g':
        o.debug = true;
        break;
      case 'r':
        o.root_dir = optarg;
        break;
      case 'h':
        return result;  // usage only
      case ':':
        result.error = IsLong(current)
                           ? fmt::format("flag needs an argument: {}", current)
                           : fmt::format("flag needs an argument: -{}", static_cast<char>(optopt));
        return result;
      default:
        if (IsLong(current)) {
          // getopt reports a known long switch given a value the same way as an unknown one.
          result.error = optopt != 0 ? fmt::format("flag does not take an argument: {}", current)
                                     : fmt::format("unknown flag: {}", current);
        } else {
          result.error =
              fmt::format("unknown shorthand flag: '{}' in {}", static_cast<char>(optopt), current);
        }
        return result;
    }
  }
  result.ok = true;
  return result;
}

absl::Status ParseConfig(const Options& options, conf::ConfYaml* out) {
  conf::ConfYaml c;
  if (!options.root_dir.empty()) {
    std::filesystem::path root(options.root_dir);
    if (root.is_relative()) {
      absl::StatusOr<std::string> cwd = WorkingDir();
      if (!cwd.ok()) {
        return absl::InternalError(absl::StrCat("get absRootDir fail: ", cwd.status().message()));
      }
      root = std::filesystem::path(*cwd) / root;
    }
    c.root_dir = Clean(root);
  } else {
    absl::StatusOr<std::string> cwd = WorkingDir();
    if (!cwd.ok()) return absl::InternalError("get program dir fail");
    c.root_dir = Clean(*cwd);
  }

  const std::string path = options.config_path.empty()
                               ? conf::GetAbsPath(c.root_dir, "conf/agent.yml")
                               : options.config_path;
  if (absl::Status st = conf::LoadConf(path, conf::DefaultConfYaml(), &c); !st.ok()) {
    return absl::InvalidArgumentError(
        fmt::format("parse config {} fail: {}", path, std::string(st.message())));
  }

  if (options.daemon) {
    if (c.log.path.empty()) {
      return absl::InvalidArgumentError("log path must not be empty at daemon mode");
    }
    if (c.log.access_path.empty()) {
      return absl::InvalidArgumentError("access log path must not be empty at daemon mode");
    }
  } else {
    // In the foreground both logs go to standard error, whatever the file says.
    c.log.path.clear();
    c.log.access_path.clear();
  }
  if (options.debug) c.core.debug = true;
  if (!options.id.empty()) c.core.id = options.id;
  *out = std::move(c);
  return absl::OkStatus();
}

void Fatal(const std::string& msg) {
  std::string line =
      absl::FormatTime("%Y/%m/%d %H:%M:%S ", absl::Now(), absl::LocalTimeZone()) + msg + "\n";
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
  exit(1);
}

}  // namespace zintra::agentmain
