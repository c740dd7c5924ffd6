// A small HTTP/1.1 client (Boost.Beast) for the agent's local endpoints: the loopback TCP
// address of the local server and the controller's unix socket. One request per connection.
//
// Connection failures are told apart, because an operator acts on them differently:
//   UNAVAILABLE        "agent not running at <address>" (refused, or no socket file)
//   PERMISSION_DENIED  "permission denied on <path>: <which permission is missing>"
//   DEADLINE_EXCEEDED  no complete answer within the time-out
//
// Not thread-safe; one object per thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "nlohmann/json.hpp"

namespace zintra::zintractl {

struct Response {
  int status = 0;
  std::string body;
};

class HttpClient {
 public:
  // `address` is "host:port" (TCP) or, with `unix_socket`, the socket's path.
  HttpClient(std::string address, bool unix_socket);

  // One request; `timeout` bounds connecting, sending and the whole answer
  // (absl::InfiniteDuration() waits as long as the agent works on it).
  absl::StatusOr<Response> Do(std::string_view method, std::string_view target,
                              std::string_view body, absl::Duration timeout);

  // A GET whose answer is a chunked stream of lines: `on_line` gets each line (without its
  // newline) as it arrives and returns false to stop reading. Returns when the stream ends,
  // `on_line` stops it, or it breaks. An answer other than 200 is returned in `*error_answer`.
  absl::Status Stream(std::string_view target, const std::function<bool(std::string_view)>& on_line,
                      Response* error_answer);

  const std::string& address() const { return address_; }

 private:
  // A connected descriptor, or the classified failure.
  absl::StatusOr<int> Connect(absl::Duration timeout);

  const std::string address_;
  const bool unix_;
};

// The text of an error answer: the gateway's "message" and "code", or the plain body, with the
// HTTP status.
std::string AnswerError(const Response& r);

// The JSON answer of a unary route. An answer other than 200 is FAILED_PRECONDITION "agent
// answered <target>: <AnswerError>"; connection failures as for HttpClient.
absl::StatusOr<nlohmann::json> CallJson(HttpClient& client, std::string_view method,
                                        const std::string& target, std::string_view body,
                                        absl::Duration timeout = absl::Seconds(10));

// Why connecting to the unix socket `path` was refused with EACCES: the first directory on
// the way that lacks search permission, else the socket lacking write permission.
std::string DescribeSocketPermission(const std::string& path);

}  // namespace zintra::zintractl
