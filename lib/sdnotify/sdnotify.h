// The service manager's notify protocol: one datagram of "KEY=value" lines to the unix socket
// named by the NOTIFY_SOCKET environment variable (a path, or an abstract name when it starts
// with "@"). Without NOTIFY_SOCKET every call does nothing, so the agent behaves the same with
// or without a service manager.
//
//   sdnotify::Notify("READY=1");
//   sdnotify::Notify(absl::StrCat("MAINPID=", getpid(), "\nREADY=1"));
//   sdnotify::Notify("STOPPING=1");
//
// Thread-safe (each call opens, sends on and closes its own socket).
#pragma once

#include <string_view>

#include "absl/status/status.h"

namespace zintra::sdnotify {

// Sends `state` to the socket of NOTIFY_SOCKET. OK when the variable is unset or empty;
// otherwise an error naming the socket when the name is unusable or the send fails.
absl::Status Notify(std::string_view state);

// The same, to the socket named `socket_name` (NOTIFY_SOCKET's value).
absl::Status NotifyTo(std::string_view socket_name, std::string_view state);

}  // namespace zintra::sdnotify
