// H2Flood: a raw HTTP/2 client over clear-text TCP on loopback that sends hand-built frames the
// way an abusive peer does: HEADERS + RST_STREAM pairs (rapid reset), SETTINGS or PING frames in
// a loop. It completes the connection preface (and acknowledges the server's SETTINGS) first,
// so the server's connection classifier sees a well-formed gRPC client.
//
// A reader thread (unless `read` is false: a peer that never reads again) drains the server's
// frames and records GOAWAY and the end of the connection.
//
// Not thread-safe: one thread drives a flood.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace zintra::abuse {

enum class FloodKind { kRapidReset, kSettings, kPing };

struct FloodResult {
  int64_t frames = 0;   // flood units written (HEADERS+RST_STREAM pairs count once)
  bool goaway = false;  // the server sent GOAWAY
  uint32_t goaway_code = 0;
  bool closed = false;  // the connection ended (EOF, reset or a failed write)
  absl::Duration elapsed;
};

class H2Flood {
 public:
  // Connects to 127.0.0.1:`port` and completes the preface; false on failure. `settings`: the
  // payload of the client's SETTINGS frame (6-byte entries), none by default.
  bool Connect(int port, bool read = true, std::string_view settings = {});
  ~H2Flood();

  // Sends `kind` units until `max_units`, `max_time`, or the connection ends.
  FloodResult Run(FloodKind kind, int64_t max_units, absl::Duration max_time,
                  const std::string& path = "/local.Status/GetVersion");

  // Writes hand-built frames; false once the connection ended, or when the server took none
  // of them for `timeout` (a peer that stopped reading).
  bool Send(const std::string& bytes, absl::Duration timeout = absl::Seconds(2)) {
    return SendAll(bytes, absl::Now() + timeout);
  }

  bool goaway() const { return goaway_.load(); }
  bool closed() const { return closed_.load(); }
  // Waits up to `timeout` for the connection to end.
  bool WaitClosed(absl::Duration timeout) const;

 private:
  bool SendAll(const std::string& bytes, absl::Time deadline = absl::InfiniteFuture());
  void ReadLoop();

  int fd_ = -1;
  std::mutex send_mu_;  // the reader acknowledges SETTINGS while the flood writes
  std::thread reader_;
  std::atomic<bool> goaway_{false};
  std::atomic<uint32_t> goaway_code_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> settings_seen_{false};
  std::atomic<bool> stop_reading_{false};
};

}  // namespace zintra::abuse
