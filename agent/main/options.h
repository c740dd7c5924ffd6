// The agent's command line and the configuration it leads to (root directory, configuration
// file, daemon-mode log rules, --debug and --id overrides).
//
// Not thread-safe: getopt_long keeps global state; call from main() only.
#pragma once

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "agent/conf/conf.h"

namespace zintra::agentmain {

struct Options {
  std::string id;           // -i, --id
  bool version = false;     // -v, --version
  std::string config_path;  // -c, --config-path
  bool daemon = false;      // -d, --daemon
  bool debug = false;       // -g, --debug
  std::string root_dir;     // -r, --root-dir
};

struct ParseResult {
  bool ok = false;    // false: print `error` (if any) and Usage() to stderr, exit 2
  std::string error;  // empty when -h/--help was asked for
  Options options;
};

// Parses the arguments after args[0] (long options as "--name value" or "--name=value").
ParseResult ParseOptions(const std::vector<std::string>& args);
// "Usage of <program>:" and one line per option.
std::string Usage(const std::string& program);

// Builds the configuration record: root directory, configuration file merged over the
// built-in defaults, then the command-line rules. The error's message is the fatal text
// ("parse config %s fail: %v", "log path must not be empty at daemon mode", ...).
absl::Status ParseConfig(const Options& options, conf::ConfYaml* out);

// Writes "YYYY/MM/DD hh:mm:ss <msg>" to standard error and exits with status 1. For errors
// before the event log exists.
[[noreturn]] void Fatal(const std::string& msg);

}  // namespace zintra::agentmain
