// AgentManager: this agent's status reporting and, while the agent has no id, the asking for one.
//
// Workers (Run), each waiting through the injected clock (the status pass runs on its timer,
// the upload worker on Run()'s own thread, the others on threads of their own):
//   - the id worker (only when the agent has no id as Run starts) asks the upstream's
//     Agent.GetID every id_sync_interval, with this host's local IP, until it gets a non-empty
//     id, which it sets in the process-wide identity (agentid) and ends;
//   - the status pass, at once and then every upload_interval, ages out child statuses not
//     heard of for three upload intervals and queues this agent's own status, listing the
//     distinct child ids in the order first seen;
//   - the upload worker holds one upstream connection at a time and, every upload_delay,
//     sends the whole queue with one Agent.SendStatus carrying the batch's hop count.
// On a proxy, the remote server hands each child's statuses to UploadAgentStatus: they are kept
// per child connection (the task manager routes by GetConnAgentIDs) and queued for upload. A
// child that opens its task stream is held under that connection at once (AddPullRoute), so
// that it is routed to before its first status there.
//
// Upload queue. It keeps at most upload_queue_size statuses: beyond that the oldest are
// dropped, counted and logged once per burst (a burst ends with the next batch taken). A batch
// whose SendStatus fails goes back to the front of the queue and is sent again at the next
// pass, so an upstream failure loses nothing but what the bound drops. At shutdown the last
// batch is sent under a fresh context of last_send_timeout, because the run context is
// already cancelled then.
//
// Thread-safe. `up`, `psm`, `clock` and `log` must outlive the manager; Run() is called at most
// once and must have returned before the manager is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "agent/upstream/conn/conn.h"
#include "lib/logger/logger.h"
#include "lib/state/state.h"
#include "lib/utils/clock.h"
#include "lib/zintrasync/context.h"
#include "lib/zintrasync/worker_group.h"
#include "nlohmann/json.hpp"
#include "pb/remote/agent.grpc.pb.h"

namespace zintra::agent {

struct Settings {
  absl::Duration id_sync_interval = absl::Seconds(120);  // agent.id_sync_interval
  absl::Duration upload_interval = absl::Seconds(60);    // agent.upload_interval
  absl::Duration upload_delay = absl::Seconds(2);        // agent.upload_delay
  size_t upload_queue_size = 100000;                     // agent.upload_queue_size, 0: no bound
  std::string remote_address;                            // rpc.remote.address, empty: no proxy
  absl::Duration last_send_timeout = absl::Seconds(5);   // the upload at shutdown
};

// Gauge setters, each given the current value; unset ones are skipped. They run under the
// manager's locks and must not call back into it.
struct Gauges {
  std::function<void(double)> agents;        // "agent_agents": distinct child ids
  std::function<void(double)> upload_queue;  // "agent_upload_queue": statuses queued
  std::function<void(double)> upload_drop;   // "agent_upload_drop": dropped from the full queue
};

// This host's IP as the agent reports it (upstream::GetLocalIP in production).
using LocalIPFunc = std::function<absl::StatusOr<std::string>()>;

// A child agent's last known status, or this agent's own (GetAgentStatus).
struct Agent {
  std::string id;
  std::string state;
  std::string version;
  std::string addr;
  std::vector<std::string> children;
  absl::Time update_time;
};

// Keys id, state, version, addr, children, update_time (RFC 3339 with fractional seconds and
// the local zone's offset).
nlohmann::json AgentToJson(const Agent& a);
// Keys id, state, version, addr, children; empty fields left out.
nlohmann::json AgentStatusToJson(const ::remote::AgentStatus& s);

class AgentManager {
 public:
  // client address -> agent id -> last status
  using AgentMap = std::map<std::string, std::map<std::string, Agent>>;

  // Logs "init AgentManager". `update_worker`, when set, is run with the other workers (the
  // self-update).
  AgentManager(upstream::ConnProvider& up, const state::ProcessStateManager& psm,
               LocalIPFunc local_ip, Settings settings, const utils::Clock& clock,
               const logger::Logger& log, Gauges gauges = {},
               zintrasync::WorkerGroup::Worker update_worker = nullptr);
  AgentManager(const AgentManager&) = delete;
  AgentManager& operator=(const AgentManager&) = delete;

  // Runs the workers until `ctx` is cancelled or one of them fails; the first error, if any.
  absl::Status Run(const zintrasync::ContextPtr& ctx);

  // Keeps the statuses a child sent on the connection from `client_addr` and queues them with
  // their hop count `ttl`. Records without an id are skipped; with none left, the error
  // "agent status needed".
  absl::Status UploadAgentStatus(const std::string& client_addr,
                                 std::vector<::remote::AgentStatus> statuses, int64_t ttl);

  // Holds `id` under `client_addr` (a child that opened its task stream there names itself
  // so) unless a status already holds it; nothing is queued for upload. The entry ages out
  // like a status unless the child's statuses follow. An empty id is ignored.
  void AddPullRoute(const std::string& client_addr, const std::string& id);

  // Every child id held, by the client address it came from.
  std::map<std::string, std::vector<std::string>> GetConnAgentIDs() const;

  // This agent's own record built now; its children are every entry held (an id held under
  // two client addresses is listed twice).
  Agent GetAgentStatus() const;
  AgentMap GetAgents() const;
  std::vector<::remote::AgentStatus> GetUploadQueue() const;

  // Query answers: "/agent/status", "/agent/agents", "/agent/upload-queue" (null when empty).
  nlohmann::json QueryStatus() const;
  nlohmann::json QueryAgents() const;
  nlohmann::json QueryUploadQueue() const;

  // One status pass (the status worker's step; tests may call it).
  void ManageAgentStatus();

 private:
  absl::Status UploadStatus(const zintrasync::ContextPtr& ctx);
  absl::Status SyncAgentID(const zintrasync::ContextPtr& ctx);

  // Sends every upload_delay on `use` until it is disabled (false) or `ctx` ends (true, after
  // the last send).
  bool HoldUploadConn(const zintrasync::ContextPtr& ctx, const upstream::ConnUse& use);
  // Sends the whole queue once under `ctx`; a failed batch goes back to the queue.
  void UploadStep(const zintrasync::ContextPtr& ctx, const upstream::ConnUse& use,
                  ::remote::Agent::StubInterface& stub);
  // The last send at shutdown, under a context of its own.
  void LastUpload(const upstream::ConnUse& use);
  // Asks GetID on `use` every id_sync_interval (at once when `*ask_now`) until an id is set
  // (kGotID), the connection is disabled (kDisabled) or `ctx` ends (kCancelled).
  enum class HoldResult { kGotID, kDisabled, kCancelled };
  HoldResult HoldIDConn(const zintrasync::ContextPtr& ctx, const upstream::ConnUse& use,
                        bool* ask_now);

  // sendStatus: appends `statuses` to the queue; `front` puts them before what is queued (a
  // batch that failed).
  void SendStatus(std::vector<::remote::AgentStatus> statuses, int64_t ttl, bool front);
  // Drops the oldest statuses beyond upload_queue_size; `first_drop` when a burst starts.
  void EnforceBoundLocked(size_t* dropped, bool* first_drop)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(as_lock_);
  static void SetGauge(const std::function<void(double)>& g, double v) {
    if (g) g(v);
  }

  upstream::ConnProvider& up_;             // not owned
  const state::ProcessStateManager& psm_;  // not owned
  const LocalIPFunc local_ip_;
  const Settings settings_;
  const utils::Clock& clock_;  // not owned
  const logger::Logger& log_;  // not owned
  const Gauges gauges_;
  const zintrasync::WorkerGroup::Worker update_worker_;

  mutable absl::Mutex a_lock_;  // aLock: guards agents_
  AgentMap agents_ ABSL_GUARDED_BY(a_lock_);

  mutable absl::Mutex as_lock_;  // asLock: guards the upload queue and its counters
  std::deque<::remote::AgentStatus> as_ ABSL_GUARDED_BY(as_lock_);
  int64_t as_ttl_ ABSL_GUARDED_BY(as_lock_) = 0;
  bool dropping_ ABSL_GUARDED_BY(as_lock_) = false;  // a drop burst is under way
  uint64_t dropped_ ABSL_GUARDED_BY(as_lock_) = 0;
};

}  // namespace zintra::agent
