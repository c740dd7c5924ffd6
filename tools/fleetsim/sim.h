// Fleet simulator: plays a number of child agents against a proxy, each over a mutual-TLS
// connection of its own, the way an agent behind the proxy behaves: Ping, GetID, one Task.Pull
// stream kept open, SendStatus every upload interval, and a Task.Return for every task that
// arrives. It measures what it did and how long the unary calls took.
//
// Bounded: at most kMaxAgents children for at most kMaxDuration, against a loopback address
// only (it is a load generator for test rigs, never for a production proxy). No thread per
// child: the pull streams are callback reactors, the periodic and per-task calls use the
// callback client API, and a few start-up threads make the first calls.
//
// RunFleet() is thread-compatible: one run at a time per SimOptions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/support/channel_arguments.h"
#include "lib/zintrasync/context.h"
#include "nlohmann/json.hpp"

namespace zintra::fleetsim {

inline constexpr int kMaxAgents = 10000;
inline constexpr absl::Duration kMaxDuration = absl::Hours(1);

struct SimOptions {
  std::string target;  // the proxy, "127.0.0.1:port" / "localhost:port" / "[::1]:port"
  int agents = 10;
  absl::Duration duration = absl::Seconds(10);
  absl::Duration upload_interval = absl::Seconds(5);
  std::shared_ptr<grpc::ChannelCredentials> creds;  // client certificate and CA
  grpc::ChannelArguments args;                      // e.g. the expected server name
  std::string id_prefix = "sim-";                   // child i asks for nothing, pings as prefix+i
  int start_threads = 8;                            // threads making the first calls
};

struct SimReport {
  int64_t agents = 0;
  int64_t ping_ok = 0, ping_fail = 0;
  int64_t getid_ok = 0, getid_fail = 0;
  int64_t pull_open = 0, pull_ended = 0;
  int64_t status_ok = 0, status_fail = 0;
  int64_t tasks = 0, return_ok = 0, return_fail = 0;
  double unary_p50_ms = 0, unary_p99_ms = 0, unary_max_ms = 0;
  absl::Duration elapsed;

  nlohmann::json ToJson() const;
};

// Checks the options: a loopback target, 1..kMaxAgents agents, a duration up to
// kMaxDuration, a positive upload interval, credentials present.
absl::Status Validate(const SimOptions& o);

// Runs the fleet until `duration` passes or `ctx` ends, then cancels the streams, waits (a
// bounded time) for the calls in flight and reports.
absl::StatusOr<SimReport> RunFleet(const SimOptions& o, const zintrasync::ContextPtr& ctx);

}  // namespace zintra::fleetsim
