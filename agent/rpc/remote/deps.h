// What the proxy server needs from the agent's managers, as the small interfaces it calls.
// The composition root adapts the real managers to them; tests give fakes.
//
// Every method may be called from any gRPC callback thread, concurrently with every other.
// Methods documented as "must not block" run on those threads directly and so must return at
// once (take a lock, append, return); the others run on the proxy's own worker pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "lib/zintrasync/context.h"
#include "pb/remote/agent.pb.h"
#include "pb/remote/config.pb.h"
#include "pb/remote/event.pb.h"
#include "pb/remote/task.pb.h"

namespace zintra::remoterpc {

// The agent manager's intake of child statuses. Must not block.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  // Keeps and queues the statuses a child sent over the connection from `client_addr`, with
  // the hop count `ttl` of the call that brought them.
  virtual absl::Status UploadAgentStatus(const std::string& client_addr,
                                         std::vector<::remote::AgentStatus> statuses,
                                         int64_t ttl) = 0;
  // A child opened its task stream from `client_addr` naming itself `id`: it can be routed to
  // from now on, before its next status arrives (after a proxy restarts, that may take a whole
  // upload interval). No status is queued for it.
  virtual void ChildPulling(const std::string& client_addr, const std::string& id) = 0;
};

// The event manager's send buffer. Must not block; never fails.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void PushMsgToServer(std::vector<::remote::EventMsg> msgs, int64_t ttl) = 0;
};

// The config manager's caches, which fetch upstream with the hop count when they miss. May
// block (an upstream round trip); called on the worker pool.
class ConfigSource {
 public:
  virtual ~ConfigSource() = default;
  virtual absl::StatusOr<::remote::ConfigVersion> GetVersion(const std::string& id,
                                                             int64_t ttl) = 0;
  virtual absl::StatusOr<::remote::ConfigIndex> GetIndex(const std::string& md5, int64_t ttl) = 0;
  virtual absl::StatusOr<std::vector<::remote::ConfigItem>> GetConfig(
      const std::vector<std::string>& md5s, int64_t ttl) = 0;
};

// One child connection's queue of task requests, fed by the task manager's dispatch worker
// and drained by that child's Task.Pull stream. The stream never parks a thread on it: it
// takes what is there and is called back when more arrives.
class ChildQueue {
 public:
  virtual ~ChildQueue() = default;
  // The next request if one is there now; never waits.
  virtual std::optional<::remote::TaskRequest> TryTake() = 0;
  // Registers `ready` (replacing any earlier one; null removes it). It is called after every
  // request that enters the queue, on the producer's thread with no queue lock held, and it
  // must not block. Once SetReadyCallback returns, the previous callback is not running and
  // will not run again (the call waits for a running one; so never call it from inside the
  // callback or while holding a lock the callback takes).
  virtual void SetReadyCallback(std::function<void()> ready) = 0;
};

// The task manager's side of the proxy. None of the methods may block.
class ChildTasks {
 public:
  virtual ~ChildTasks() = default;
  // Creates the queue of the child connection `client_addr`; the error "%s already exists"
  // (the address) when that address has one.
  virtual absl::StatusOr<std::shared_ptr<ChildQueue>> AddAgent(const std::string& client_addr) = 0;
  // Removes the address's queue; requests still in it are dropped.
  virtual void DelAgent(const std::string& client_addr) = 0;
  // Results and progress reports of child tasks, queued with the call's hop count.
  virtual absl::Status ReturnResult(std::vector<::remote::TaskResult> results, int64_t ttl) = 0;
  virtual absl::Status Feedback(std::vector<::remote::TaskID> ids, int64_t ttl) = 0;
};

// A reader of one stored file, possibly one that is still being downloaded.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // Reads up to buf.size() bytes. Returns the number read; 0 without error means that the
  // reader has caught up with a file that is still growing (try again a little later). The
  // end of a complete file is the error IsEndOfFile() recognises; any other error is a
  // failure. May block briefly (disk); called on the worker pool.
  virtual absl::StatusOr<size_t> Read(absl::Span<char> buf) = 0;
  // Releases the file; called exactly once, also after an error.
  virtual void Close() = 0;
};

// The end-of-file status of FileReader::Read.
absl::Status EndOfFile();
bool IsEndOfFile(const absl::Status& s);

// The file manager's reader factory. May block (it may start the download); called on the
// worker pool.
class FileSource {
 public:
  virtual ~FileSource() = default;
  // A reader of the file named by the file address `path`; `ctx` carries the hop count for
  // the download it may start upstream.
  virtual absl::StatusOr<std::unique_ptr<FileReader>> GetFileReader(
      const zintrasync::ContextPtr& ctx, const std::string& path) = 0;
};

}  // namespace zintra::remoterpc
