// GetJson: fetches one JSON value over plain HTTP (used by a hot-restart successor to ask its
// predecessor's diagnostic queries on the local address).
//
// Thread-safe; each call is independent and runs entirely on the calling thread.
#pragma once

#include <string>

#include "absl/status/status.h"
#include "nlohmann/json.hpp"

namespace zintra::http {

// GETs `url` ("http://" is put in front when it does not begin with "http") and decodes the
// body as one JSON value into `out`. `timeout_seconds` bounds connecting, sending and reading
// the answer together (<= 0: no limit); resolving a host name other than a numeric address
// is bounded by the system resolver's own time-outs.
// Errors: the transport error (DeadlineExceeded when the time-out passed), "return error code
// %d" for a status other than 200, or the JSON decoding error.
absl::Status GetJson(const std::string& url, nlohmann::json* out, int timeout_seconds);

}  // namespace zintra::http
