// The development server's command line: "serve" (the default) runs a DevServer until SIGINT
// or SIGTERM and prints its records; "task", "agents" and "reload" talk to a running one
// through its control socket.
//
//   devserver [serve] [--listen ADDR] [--state DIR] [--items DIR] [--agent-keys DIR] [--id ID]
//             [--json]
//   devserver task [--state DIR] [--id ID] [--no-wait] [--timeout SECONDS] [--json]
//             MODULE [key=value ...]
//   devserver agents|reload [--state DIR] [--json]
//
// Records and answers are printed for a person, or as one JSON object per line with --json.
//
// Not thread-safe (getopt); call from main() or a test's thread.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "nlohmann/json.hpp"

namespace zintra::devserver {

// Runs the command line `args` (args[0] is the program name); the exit status: 0 success, 1
// failure (one line on `err`), 2 usage error. "serve" blocks until a stop signal arrives.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Sends `request` to the control socket at `path`; `on_answer` gets every answer line.
absl::Status Control(const std::string& path, const nlohmann::json& request,
                     const std::function<void(const nlohmann::json&)>& on_answer);

}  // namespace zintra::devserver
