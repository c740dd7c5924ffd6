// zintractl: the operator's command line for the agent on this machine.
//
//   zintractl [-r ROOT] [-c CONFIG] [--output json|text] COMMAND [ARGS] [--output json]
//
//   status                    version, id, state, upstream, uptime, children count
//   run MODULE [key=value..]  runs a task module through the controller socket
//       [--timeout SECONDS]
//   events [--topic T]        follows the events passing through the agent ("*": all)
//       [--count N]           stops after N events
//   log-level [LEVEL]         shows or sets the log level
//   limits                    shows the proxy rate limits
//   query PATH                one diagnostic query ("id", "/upstream/current", ...)
//
// The configuration is found as the agent finds it: the root directory (-r, else the working
// directory) and its conf/agent.yml, or the file given with -c. When neither option is given
// and the working directory holds no conf/agent.yml, the directory above the one holding this
// program is tried (the installed layout, /opt/zintra-agent/bin/zintractl).
//
// Text output is aligned for reading, "-" where a value is not available; --output json prints
// one JSON object (events: one per line), with null where a value is not available. Exit
// status: 0 success; 1 failure, with one line on standard error (the agent not running, a
// socket not accessible, an error answer, a module whose rc is not 0); 2 usage error.
//
// Not thread-safe: one call at a time.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace zintra::zintractl {

// `args[0]` is the program name.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zintra::zintractl
