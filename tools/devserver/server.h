// DevServer: a small central server for development, built on the in-repo fake upstream. It
// serves the upstream protocol with mutual TLS on a loopback address, using a PKI of its own
// in the state directory (see pki.h); assigns agent ids (agent-1, agent-2, ... or one fixed
// id); serves the configuration items and files of a catalog directory (see catalog.h); sends
// tasks it is asked for; and reports every notable call to a sink as a record (see report.h).
//
// It is driven through a control socket, <state>/control.sock (mode 0600 in a 0700 state
// directory: whoever can write to it can run commands on the agents), speaking one JSON object
// per line. A client sends one request line and reads answer lines until the server closes:
//
//   {"cmd":"task","module":"shell","args":{"cmd":"uname -a"},"id":"agent-1","wait":true,
//    "timeout":30}       -> {"ok":true,"task":{...}} then, with wait, {"ok":true,"result":{...}}
//   {"cmd":"agents"}     -> {"ok":true,"agents":[{"id":...,"last_seen":...,"last_call":...}]}
//   {"cmd":"reload"}     -> {"ok":true,"catalog":{"items":N,"files":N,"version":"<md5>"}}
//
// Failures answer {"ok":false,"error":"<text>"}. A task without "id" goes to the agent that
// most recently opened a task stream (or the fixed id).
//
// Thread-safe. Stop() (or the destructor) closes the control socket, ends waiting clients,
// stops the upstream server and delivers the records still queued; every thread is joined.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "nlohmann/json.hpp"
#include "test/fakeupstream/fake_upstream.h"
#include "tools/devserver/catalog.h"
#include "tools/devserver/pki.h"

namespace zintra::devserver {

struct Options {
  std::string listen = "127.0.0.1:6027";  // must be a loopback address
  std::string state_dir = "devserver-state";
  std::string items_dir;   // empty: <state>/items
  std::string agent_keys;  // when set, the agent's key files are also copied there
  std::string fixed_id;    // empty: agent-1, agent-2, ... in the order asked
};

// Receives each record on the server's report thread, in order.
using Sink = std::function<void(const nlohmann::json& record)>;

class DevServer {
 public:
  static absl::StatusOr<std::unique_ptr<DevServer>> Start(Options options, Sink sink);
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;
  ~DevServer();

  void Stop();

  std::string address() const;  // "127.0.0.1:<port>"
  const std::string& control_path() const { return control_path_; }
  const Pki& pki() const { return pki_; }

  // Reads the catalog again and serves it; its summary.
  absl::StatusOr<nlohmann::json> Reload() ABSL_LOCKS_EXCLUDED(mu_);
  // Sends `module` with `args` to `id` (empty: see above); the task record.
  absl::StatusOr<nlohmann::json> SendTask(std::string id, const std::string& module,
                                          const std::map<std::string, std::string>& args)
      ABSL_LOCKS_EXCLUDED(mu_);
  // The result record of `tid` once it has arrived; nullopt when `deadline` passes, the server
  // stops, or `gone()` (polled now and then) says the asker left.
  std::optional<nlohmann::json> WaitResult(const std::string& tid, absl::Time deadline,
                                           const std::function<bool()>& gone)
      ABSL_LOCKS_EXCLUDED(mu_);
  nlohmann::json Agents() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  DevServer(Options options, Sink sink);

  absl::Status Listen();
  void AcceptLoop();
  void Serve(int fd);
  nlohmann::json Handle(const nlohmann::json& req, int fd);
  void ReportLoop();
  // Both run on gRPC threads with the fake's lock held (lock order: fake, then mu_).
  void Observe(const fakeupstream::Call& call) ABSL_LOCKS_EXCLUDED(mu_);
  std::string AssignID(const remote::AgentIP& req) ABSL_LOCKS_EXCLUDED(mu_);
  void PushLocked(nlohmann::json record) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Options options_;
  const Sink sink_;
  Pki pki_;
  std::string control_path_;

  mutable absl::Mutex mu_;  // hubLock: records, results, agents, ids
  std::deque<nlohmann::json> records_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, nlohmann::json> results_ ABSL_GUARDED_BY(mu_);  // by tid
  std::deque<std::string> result_order_ ABSL_GUARDED_BY(mu_);           // oldest first
  std::map<std::string, nlohmann::json> agents_ ABSL_GUARDED_BY(mu_);   // by id
  std::string last_pull_id_ ABSL_GUARDED_BY(mu_);
  int next_id_ ABSL_GUARDED_BY(mu_) = 1;
  int next_tid_ ABSL_GUARDED_BY(mu_) = 1;
  std::string version_time_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool report_done_ ABSL_GUARDED_BY(mu_) = false;

  absl::Mutex conns_mu_;  // connLock: the control connections' threads
  struct ConnThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<ConnThread> conns_ ABSL_GUARDED_BY(conns_mu_);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // written once by Stop() to end the accept loop
  std::unique_ptr<fakeupstream::FakeUpstream> fake_;
  std::thread report_thread_;
  std::thread accept_thread_;
  absl::Mutex stop_mu_;
  bool stopped_ ABSL_GUARDED_BY(stop_mu_) = false;
};

}  // namespace zintra::devserver
