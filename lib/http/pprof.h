// The profiling routes of the local server's debug mode. The paths are the fixed ones every
// operator tool knows; each serves what a native process can honestly offer:
//   /debug/pprof/              index of the routes below (other paths under it: 404)
//   /debug/pprof/cmdline       the command line the process was started with (whatever the
//                              process title became since), arguments separated by NUL bytes
//   /debug/pprof/goroutine     every thread: id, name, state, wait channel, current system
//                              call (from /proc/self/task); no symbolised stacks
//   /debug/pprof/heap          allocator statistics (mallinfo2, malloc_info) and the
//                              process's memory lines from /proc/self/status
//   /debug/pprof/profile, /debug/pprof/trace, /debug/pprof/symbol, /debug/pprof/threadcreate,
//   /debug/pprof/block, /debug/pprof/mutex
//                              501 with a line saying the profile is not available
//
// Thread-safe: the handlers may serve concurrent requests.
#pragma once

#include <map>
#include <string>

#include "lib/http/http.h"

namespace zintra::http {

std::map<std::string, Handler> PProfHandlers();

}  // namespace zintra::http
