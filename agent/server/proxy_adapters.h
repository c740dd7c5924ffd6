// The managers as the remote proxy server sees them (agent/rpc/remote/deps.h): statuses to the
// agent manager, events to the event manager, configuration from the config manager's caches,
// child task queues and child results through the task manager, stored files from the file
// manager. One object answers all of them, so the composition root hands the proxy the same
// adapter for each role.
//
// Thread-safe, as the managers are. The managers and `watcher` must outlive the adapter, and
// the adapter must outlive the proxy server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/manager/agent/manager.h"
#include "agent/manager/config/manager.h"
#include "agent/manager/event/manager.h"
#include "agent/manager/file/manager.h"
#include "agent/manager/task/manager.h"
#include "agent/rpc/remote/deps.h"
#include "agent/rpc/remote/queue_watcher.h"
#include "lib/zintrafile/reader.h"

namespace zintra::server {

class ManagersForProxy final : public remoterpc::StatusSink,
                               public remoterpc::EventSink,
                               public remoterpc::ConfigSource,
                               public remoterpc::ChildTasks,
                               public remoterpc::FileSource {
 public:
  ManagersForProxy(agent::AgentManager& agents, event::EventManager& events,
                   configmgr::ConfigManager& config, task::TaskManager& tasks,
                   file::FileManager& files, remoterpc::QueueWatcher& watcher)
      : agents_(agents),
        events_(events),
        config_(config),
        tasks_(tasks),
        files_(files),
        watcher_(watcher) {}

  absl::Status UploadAgentStatus(const std::string& client_addr,
                                 std::vector<::remote::AgentStatus> statuses,
                                 int64_t ttl) override {
    return agents_.UploadAgentStatus(client_addr, std::move(statuses), ttl);
  }
  void ChildPulling(const std::string& client_addr, const std::string& id) override {
    agents_.AddPullRoute(client_addr, id);
  }

  void PushMsgToServer(std::vector<::remote::EventMsg> msgs, int64_t ttl) override {
    events_.PushMsgToServer(std::move(msgs), ttl);
  }

  absl::StatusOr<::remote::ConfigVersion> GetVersion(const std::string& id, int64_t ttl) override {
    return config_.GetVersion(id, ttl);
  }
  absl::StatusOr<::remote::ConfigIndex> GetIndex(const std::string& md5, int64_t ttl) override {
    return config_.GetIndex(md5, ttl);
  }
  absl::StatusOr<std::vector<::remote::ConfigItem>> GetConfig(const std::vector<std::string>& md5s,
                                                              int64_t ttl) override {
    return config_.GetConfig(md5s, ttl);
  }

  // The task manager's bounded queue, watched so that a Task.Pull stream is called back when
  // a request arrives instead of waiting on the queue.
  absl::StatusOr<std::shared_ptr<remoterpc::ChildQueue>> AddAgent(
      const std::string& client_addr) override {
    absl::StatusOr<std::shared_ptr<task::TaskQueue>> q = tasks_.AddAgent(client_addr);
    if (!q.ok()) return q.status();
    return watcher_.Wrap(std::move(*q));
  }
  void DelAgent(const std::string& client_addr) override { tasks_.DelAgent(client_addr); }
  absl::Status ReturnResult(std::vector<::remote::TaskResult> results, int64_t ttl) override {
    ::remote::TaskResults msg;
    for (::remote::TaskResult& r : results) *msg.add_results() = std::move(r);
    tasks_.ReturnResult(msg, ttl);
    return absl::OkStatus();
  }
  absl::Status Feedback(std::vector<::remote::TaskID> ids, int64_t ttl) override {
    ::remote::TaskIDs msg;
    for (::remote::TaskID& id : ids) *msg.add_ids() = std::move(id);
    tasks_.Feedback(msg, ttl);
    return absl::OkStatus();
  }

  absl::StatusOr<std::unique_ptr<remoterpc::FileReader>> GetFileReader(
      const zintrasync::ContextPtr& ctx, const std::string& path) override {
    absl::StatusOr<std::unique_ptr<zintrafile::ZintraReader>> r = files_.GetFileReader(ctx, path);
    if (!r.ok()) return r.status();
    return std::unique_ptr<remoterpc::FileReader>(new StoredFile(std::move(*r)));
  }

 private:
  // A stored file as the proxy reads it: the store's end of file is the proxy's.
  class StoredFile final : public remoterpc::FileReader {
   public:
    explicit StoredFile(std::unique_ptr<zintrafile::ZintraReader> r) : r_(std::move(r)) {}
    absl::StatusOr<size_t> Read(absl::Span<char> buf) override {
      absl::StatusOr<size_t> n = r_->Read(buf);
      if (!n.ok() && zintrafile::IsEOF(n.status())) return remoterpc::EndOfFile();
      return n;
    }
    void Close() override { r_->Close().IgnoreError(); }

   private:
    std::unique_ptr<zintrafile::ZintraReader> r_;
  };

  agent::AgentManager& agents_;       // not owned
  event::EventManager& events_;       // not owned
  configmgr::ConfigManager& config_;  // not owned
  task::TaskManager& tasks_;          // not owned
  file::FileManager& files_;          // not owned
  remoterpc::QueueWatcher& watcher_;  // not owned
};

}  // namespace zintra::server
