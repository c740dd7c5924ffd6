// NotifySocket: the service manager's end of the notify protocol, for tests: a datagram socket
// bound at a path or an abstract name ("@name") that the process under test finds in its
// NOTIFY_SOCKET variable.
//
// Not thread-safe; use from one thread.
#pragma once

#include <optional>
#include <string>

#include "absl/time/time.h"

namespace zintra::testutil {

class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name);
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  ~NotifySocket();

  bool bound() const { return bound_; }
  // The next datagram, or nullopt when none arrives within `timeout`.
  std::optional<std::string> Receive(absl::Duration timeout = absl::Seconds(20)) const;

 private:
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace zintra::testutil
