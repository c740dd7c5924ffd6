// Command line of fleetsim: what to run against, how many simulated children, for how long, and
// which measurements to take. Parsing validates every value and the target address: fleetsim
// only ever dials loopback (127.0.0.0/8, ::1 or "localhost"), so it cannot be aimed at a
// machine of the fleet by mistake.
//
// Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace zintra::fleetsim {

struct Options {
  std::string target;      // "host:port" as given on the command line
  std::string target_uri;  // the gRPC target dialled: "ipv4:127.x.y.z:port" or "ipv6:[::1]:port"
  int children = 100;
  absl::Duration duration = absl::Seconds(10);
  // Each child sends its status at once and then every upload interval.
  absl::Duration upload_interval = absl::Seconds(60);
  // Children started per second (0: all at once), so that a large fleet's TLS handshakes are
  // spread over the ramp instead of landing in one burst.
  int connect_rate = 1000;
  absl::Duration call_timeout = absl::Seconds(10);
  // Pause before a failed Ping, Pull or Return is tried again.
  absl::Duration retry_wait = absl::Seconds(1);
  // Child i is known as id_prefix + i (from 0); Ping, Pull, statuses and results carry it.
  std::string id_prefix = "fleetsim-";
  std::string server_name;     // the name the target's certificate must carry
  std::string certs_dir;       // empty: make a fresh set
  std::string make_certs_dir;  // non-empty: only make a certificate set there and exit
  std::string certs_script;    // the script that makes certificate sets
  std::string file;            // non-empty: every child fetches this file address once
  bool events = false;         // every status upload also pushes one event (Event.Push)
  int expect_tasks = 0;        // > 0: end once this many results have been returned
  int proxy_pid = 0;           // > 0: sample this process's memory and threads
  // Pause between the moment every child is connected and the second sample.
  absl::Duration settle = absl::Seconds(1);
  bool json = false;
  bool per_child = false;  // the JSON report lists every child's counts
  std::string baseline;    // non-empty: a JSON report to compare the latencies with
};

// The usage text.
std::string Usage(std::string_view argv0);

// Parses the arguments (argv[0] excluded). `defaults` supplies the values of options that are
// not given (server name, certificate script).
absl::StatusOr<Options> ParseOptions(const std::vector<std::string>& args, Options defaults);

// The gRPC target for a loopback "host:port": IPv4 literals in 127.0.0.0/8, "[::1]" and
// "localhost" (dialled as 127.0.0.1) are accepted; anything else is refused.
absl::StatusOr<std::string> LoopbackTarget(std::string_view target);

}  // namespace zintra::fleetsim
