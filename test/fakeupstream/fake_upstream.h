// FakeUpstream: an in-process stand-in for the central server, for tests. It serves the five
// upstream services (Agent, Config, Event, File, Task) over real gRPC, with mutual TLS by
// default, on 127.0.0.1 with a port of its own choosing, and behaves as a test scripts it:
//
//   - Agent.GetID answers the IDs of SetAssignIDs in turn; GetServer answers SetServers;
//     Ping answers OK unless RefusePing (TLS still completes, the call fails);
//   - Config answers the versions, indexes and items given (SetConfig does all three);
//   - File.Get streams the files given by AddFile, in chunks, optionally failing or stalling
//     part way;
//   - Task.Pull streams stay open; PushTask delivers a task on one of them (or keeps it until a
//     matching stream opens); EndPullStreams ends them from the server side;
//   - every method can be made to fail (InjectError, for the next N calls or for good) or to
//     hang until released or cancelled (Hold, unary methods only);
//   - every call is recorded with its request, its "ttl" metadata values, the peer address and
//     the client certificate's names; WaitForCalls waits for them with a bound.
//
// All services are callback reactors: no thread per call, and Shutdown() (or the destructor)
// ends open streams and held calls at once, so it never hangs on a live client.
//
// Thread-safe: every method may be called from any thread while clients are connected.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "google/protobuf/message.h"
#include "grpcpp/support/status.h"
#include "pb/remote/agent.pb.h"
#include "pb/remote/config.pb.h"
#include "pb/remote/event.pb.h"
#include "pb/remote/file.pb.h"
#include "pb/remote/task.pb.h"

namespace zintra::fakeupstream {

// Full method names, as recorded and as accepted by InjectError, Hold and WaitForCalls.
inline constexpr char kPing[] = "/remote.Agent/Ping";
inline constexpr char kGetID[] = "/remote.Agent/GetID";
inline constexpr char kGetServer[] = "/remote.Agent/GetServer";
inline constexpr char kSendStatus[] = "/remote.Agent/SendStatus";
inline constexpr char kGetVersion[] = "/remote.Config/GetVersion";
inline constexpr char kGetIndex[] = "/remote.Config/GetIndex";
inline constexpr char kGetConfig[] = "/remote.Config/GetConfig";
inline constexpr char kEventPush[] = "/remote.Event/Push";
inline constexpr char kFileGet[] = "/remote.File/Get";
inline constexpr char kTaskPull[] = "/remote.Task/Pull";
inline constexpr char kTaskReturn[] = "/remote.Task/Return";
inline constexpr char kTaskFeedback[] = "/remote.Task/Feedback";

struct Options {
  // Server TLS material; client certificates must verify against `ca_path`.
  std::string ca_path;
  std::string cert_path;
  std::string key_path;
  // Plain text instead of TLS (the paths are then ignored).
  bool insecure = false;
  // A fixed "127.0.0.1:<port>" lets a test bring a server back on the port of an earlier one.
  std::string address = "127.0.0.1:0";
};

// One recorded call, taken when it arrived (before any injected error or hold applied).
struct Call {
  std::string method;
  std::string peer;                        // as gRPC reports it, e.g. "ipv4:127.0.0.1:40312"
  std::vector<std::string> ttl;            // every "ttl" value in order; empty when absent
  std::vector<std::string> peer_identity;  // names of the client certificate (SANs or CN)
  std::shared_ptr<const google::protobuf::Message> request;

  // The request as its concrete type; T must be the method's request type.
  template <class T>
  const T& Request() const {
    return static_cast<const T&>(*request);
  }
};

struct FileSpec {
  std::string content;
  // When set, the chunks are read from this file instead of `content` (for large files; the
  // file must stay in place while streams of it are open).
  std::string content_path;
  size_t chunk_size = 64 * 1024;  // every chunk but the last has this size; never empty
  // After `fail_after` chunks the stream ends with `fail_status` (or stalls); -1 never.
  int fail_after = -1;
  grpc::Status fail_status{grpc::StatusCode::UNAVAILABLE, "injected file failure"};
  // With fail_after >= 0: instead of failing, keep the stream open without sending more until
  // the client cancels or the server shuts down.
  bool stall = false;
};

class FakeUpstream {
 public:
  static absl::StatusOr<std::unique_ptr<FakeUpstream>> Start(Options options);

  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;
  ~FakeUpstream();  // Shutdown()

  // Ends open streams (UNAVAILABLE) and held calls, then stops the server. Idempotent.
  void Shutdown();

  int port() const;
  std::string address() const;  // "127.0.0.1:<port>"

  // --- Agent ---
  // GetID answers these in order, repeating the last one; with none, an empty ID.
  void SetAssignIDs(std::vector<std::string> ids);
  // GetServer's redirect list (empty by default: stay).
  void SetServers(std::vector<std::string> servers);
  // While refused, Ping fails with `status`.
  void RefusePing(bool refuse,
                  grpc::Status status = {grpc::StatusCode::PERMISSION_DENIED, "agent refused"});

  // --- Config ---
  // GetVersion's answer for every agent without a version of its own (empty by default).
  void SetConfigVersion(remote::ConfigVersion version);
  void SetConfigVersion(const std::string& agent_id, remote::ConfigVersion version);
  // GetIndex's answer for a version digest; unknown digests fail NOT_FOUND.
  void SetConfigIndex(const std::string& version_md5, remote::ConfigIndex index);
  // GetConfig answers the known items among those asked, in the order asked.
  void AddConfigItem(remote::ConfigItem item);
  // The default version, its index made of the items' digests, and the items.
  void SetConfig(remote::ConfigVersion version, const std::vector<remote::ConfigItem>& items);

  // --- File ---
  // File.Get of `path`; unknown paths fail NOT_FOUND.
  void AddFile(const std::string& path, FileSpec spec);
  // Open File.Get streams that stall (FileSpec::stall) send the rest of their files; streams
  // opened later still stall as their spec says.
  void ResumeStalledFiles();

  // --- Task ---
  // Delivers `task` on the oldest open Pull stream (with `pull_id`: on the oldest whose
  // AgentID.id is `pull_id`); without one it waits for such a stream to open.
  void PushTask(remote::TaskRequest task, const std::string& pull_id = "");
  // Tasks written successfully to a Pull stream, in order.
  std::vector<remote::TaskRequest> DeliveredTasks() const;
  int OpenPullStreams() const;
  // True once at least `n` Pull streams are open.
  bool WaitForPullStreams(int n, absl::Duration timeout) const;
  // Ends every open Pull stream with `status` (after the write in progress, if any).
  void EndPullStreams(grpc::Status status);

  // --- Failures ---
  // The next `times` calls of `method` (-1: every call until cleared) fail with `status`.
  // Injections queue up in order.
  void InjectError(const std::string& method, grpc::Status status, int times = 1);
  // Clears the injections of `method` (all methods when empty).
  void ClearErrors(const std::string& method = "");
  // While held, calls of the unary `method` get no answer; releasing answers the waiting calls
  // normally. A client deadline or cancellation ends a held call.
  void Hold(const std::string& method, bool hold);
  // Number of calls of `method` waiting in a hold.
  int HeldCalls(const std::string& method) const;

  // --- Recorded calls ---
  // Calls of `method` in arrival order (every call when empty).
  std::vector<Call> Calls(const std::string& method = "") const;
  int CallCount(const std::string& method) const;
  // True once at least `n` calls of `method` have arrived.
  bool WaitForCalls(const std::string& method, int n, absl::Duration timeout) const;
  // The requests of `method` as their concrete type T.
  template <class T>
  std::vector<T> Requests(const std::string& method) const {
    std::vector<T> out;
    for (const Call& c : Calls(method)) out.push_back(c.Request<T>());
    return out;
  }
  void ClearCalls();

  // --- Observation, for programs built around the fake (tools/devserver) ---
  // `observer` sees every call as it is recorded, before any injected error or hold applies.
  // It runs on a gRPC thread with the fake's lock held, so it must not call into this
  // FakeUpstream and should return quickly. Replaces the previous observer; null clears it.
  void SetCallObserver(std::function<void(const Call&)> observer);
  // While set, GetID answers `assign(request)` instead of the IDs of SetAssignIDs. Runs like
  // the observer: on a gRPC thread, with the lock held, never calling into the fake.
  void SetIDAssigner(std::function<std::string(const remote::AgentIP&)> assign);

  class Impl;

 private:
  explicit FakeUpstream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zintra::fakeupstream
