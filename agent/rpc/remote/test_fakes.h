// Test doubles of the managers behind the proxy server: they record what reaches them (with
// the hop count and the caller's address) and can be made to fail.
//
// Thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "agent/rpc/remote/deps.h"
#include "gtest/gtest.h"

namespace zintra::remoterpc::testing {

struct StatusCall {
  std::string addr;
  std::vector<::remote::AgentStatus> statuses;
  int64_t ttl = 0;
};

class FakeManagers final : public StatusSink, public EventSink, public ConfigSource {
 public:
  absl::Status UploadAgentStatus(const std::string& addr,
                                 std::vector<::remote::AgentStatus> statuses,
                                 int64_t ttl) override {
    absl::MutexLock lock(&mu_);
    if (status_throws_) throw std::runtime_error("broken status sink");
    status_calls_.push_back({addr, std::move(statuses), ttl});
    return status_error_;
  }
  void ChildPulling(const std::string& addr, const std::string& id) override {
    absl::MutexLock lock(&mu_);
    pulling_.push_back(addr + " " + id);
  }
  void PushMsgToServer(std::vector<::remote::EventMsg> msgs, int64_t ttl) override {
    absl::MutexLock lock(&mu_);
    events_.emplace_back(std::move(msgs), ttl);
  }
  absl::StatusOr<::remote::ConfigVersion> GetVersion(const std::string& id, int64_t ttl) override {
    absl::MutexLock lock(&mu_);
    config_calls_.push_back(absl::StrCat("version ", id, " ", ttl));
    if (!config_error_.ok()) return config_error_;
    ::remote::ConfigVersion v;
    v.set_md5("v-" + id);
    v.set_time("20260101000000");
    return v;
  }
  absl::StatusOr<::remote::ConfigIndex> GetIndex(const std::string& md5, int64_t ttl) override {
    absl::MutexLock lock(&mu_);
    config_calls_.push_back(absl::StrCat("index ", md5, " ", ttl));
    if (!config_error_.ok()) return config_error_;
    ::remote::ConfigIndex i;
    i.add_md5s(md5 + "-a");
    return i;
  }
  absl::StatusOr<std::vector<::remote::ConfigItem>> GetConfig(const std::vector<std::string>& md5s,
                                                              int64_t ttl) override {
    absl::MutexLock lock(&mu_);
    config_calls_.push_back(absl::StrCat("config ", md5s.size(), " ", ttl));
    if (!config_error_.ok()) return config_error_;
    std::vector<::remote::ConfigItem> items;
    for (const std::string& m : md5s) {
      ::remote::ConfigItem item;
      item.set_md5(m);
      item.set_system("sys");
      items.push_back(item);
    }
    return items;
  }

  void FailStatus(absl::Status s) {
    absl::MutexLock lock(&mu_);
    status_error_ = std::move(s);
  }
  // UploadAgentStatus throws, breaking its contract.
  void ThrowOnStatus() {
    absl::MutexLock lock(&mu_);
    status_throws_ = true;
  }
  void FailConfig(absl::Status s) {
    absl::MutexLock lock(&mu_);
    config_error_ = std::move(s);
  }
  // "<addr> <id>" of every ChildPulling.
  std::vector<std::string> Pulling() const {
    absl::MutexLock lock(&mu_);
    return pulling_;
  }
  std::vector<StatusCall> StatusCalls() const {
    absl::MutexLock lock(&mu_);
    return status_calls_;
  }
  std::vector<std::pair<std::vector<::remote::EventMsg>, int64_t>> Events() const {
    absl::MutexLock lock(&mu_);
    return events_;
  }
  std::vector<std::string> ConfigCalls() const {
    absl::MutexLock lock(&mu_);
    return config_calls_;
  }
  // Calls that reached any of the three managers.
  size_t Calls() const {
    absl::MutexLock lock(&mu_);
    return status_calls_.size() + events_.size() + config_calls_.size();
  }

 private:
  mutable absl::Mutex mu_;
  absl::Status status_error_ ABSL_GUARDED_BY(mu_);
  bool status_throws_ ABSL_GUARDED_BY(mu_) = false;
  absl::Status config_error_ ABSL_GUARDED_BY(mu_);
  std::vector<StatusCall> status_calls_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> pulling_ ABSL_GUARDED_BY(mu_);
  std::vector<std::pair<std::vector<::remote::EventMsg>, int64_t>> events_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> config_calls_ ABSL_GUARDED_BY(mu_);
};

// A child queue as the task manager keeps one: Push() is the dispatch worker's put.
class FakeChildQueue final : public ChildQueue {
 public:
  void Push(::remote::TaskRequest t) {
    {
      absl::MutexLock lock(&mu_);
      items_.push_back(std::move(t));
    }
    absl::MutexLock cb_lock(&cb_mu_);
    if (ready_) ready_();
  }
  std::optional<::remote::TaskRequest> TryTake() override {
    absl::MutexLock lock(&mu_);
    if (items_.empty()) return std::nullopt;
    ::remote::TaskRequest t = std::move(items_.front());
    items_.pop_front();
    return t;
  }
  void SetReadyCallback(std::function<void()> ready) override {
    // Holding cb_mu_ while calling the callback is what makes a removal wait for a running one.
    absl::MutexLock cb_lock(&cb_mu_);
    ready_ = std::move(ready);
  }
  bool HasCallback() const {
    absl::MutexLock cb_lock(&cb_mu_);
    return static_cast<bool>(ready_);
  }

 private:
  absl::Mutex mu_;
  std::deque<::remote::TaskRequest> items_ ABSL_GUARDED_BY(mu_);
  mutable absl::Mutex cb_mu_;
  std::function<void()> ready_ ABSL_GUARDED_BY(cb_mu_);
};

class FakeChildTasks final : public ChildTasks {
 public:
  absl::StatusOr<std::shared_ptr<ChildQueue>> AddAgent(const std::string& addr) override {
    absl::MutexLock lock(&mu_);
    std::string key = addr;
    if (!unique_) key = absl::StrCat(addr, "#", added_);
    if (queues_.contains(key))
      return absl::AlreadyExistsError(absl::StrCat(addr, " already exists"));
    auto q = std::make_shared<FakeChildQueue>();
    queues_[key] = q;
    ++added_;
    return q;
  }
  void DelAgent(const std::string& addr) override {
    absl::MutexLock lock(&mu_);
    if (unique_) {
      queues_.erase(addr);
    } else {
      // Any one of the address's streams; the tests that allow several only count them.
      auto it = queues_.lower_bound(addr + "#");
      if (it != queues_.end() && it->first.starts_with(addr + "#")) queues_.erase(it);
    }
    deleted_.push_back(addr);
  }
  absl::Status ReturnResult(std::vector<::remote::TaskResult> results, int64_t ttl) override {
    absl::MutexLock lock(&mu_);
    results_.emplace_back(std::move(results), ttl);
    return absl::OkStatus();
  }
  absl::Status Feedback(std::vector<::remote::TaskID> ids, int64_t ttl) override {
    absl::MutexLock lock(&mu_);
    feedback_.emplace_back(std::move(ids), ttl);
    return absl::OkStatus();
  }

  // Lets one address hold several queues (keys "<addr>#<n>"), so that a test can open many
  // streams over few connections.
  void AllowSeveralPerAddress() {
    absl::MutexLock lock(&mu_);
    unique_ = false;
  }

  // The queue of `addr`, once its stream has registered; null otherwise.
  std::shared_ptr<FakeChildQueue> Queue(const std::string& addr) const {
    absl::MutexLock lock(&mu_);
    auto it = queues_.find(addr);
    return it == queues_.end() ? nullptr : it->second;
  }
  std::vector<std::string> Addresses() const {
    absl::MutexLock lock(&mu_);
    std::vector<std::string> out;
    for (const auto& [a, q] : queues_) out.push_back(a);
    return out;
  }
  int Added() const {
    absl::MutexLock lock(&mu_);
    return added_;
  }
  std::vector<std::string> Deleted() const {
    absl::MutexLock lock(&mu_);
    return deleted_;
  }
  std::vector<std::pair<std::vector<::remote::TaskResult>, int64_t>> Results() const {
    absl::MutexLock lock(&mu_);
    return results_;
  }
  std::vector<std::pair<std::vector<::remote::TaskID>, int64_t>> FeedbackCalls() const {
    absl::MutexLock lock(&mu_);
    return feedback_;
  }

 private:
  mutable absl::Mutex mu_;
  std::map<std::string, std::shared_ptr<FakeChildQueue>> queues_ ABSL_GUARDED_BY(mu_);
  int added_ ABSL_GUARDED_BY(mu_) = 0;
  bool unique_ ABSL_GUARDED_BY(mu_) = true;
  std::vector<std::string> deleted_ ABSL_GUARDED_BY(mu_);
  std::vector<std::pair<std::vector<::remote::TaskResult>, int64_t>> results_ ABSL_GUARDED_BY(mu_);
  std::vector<std::pair<std::vector<::remote::TaskID>, int64_t>> feedback_ ABSL_GUARDED_BY(mu_);
};

// A stored file that may still be growing, as the file manager's download writes it.
class FakeFile {
 public:
  void Append(const std::string& data) {
    absl::MutexLock lock(&mu_);
    content_ += data;
  }
  void Complete() {
    absl::MutexLock lock(&mu_);
    complete_ = true;
  }
  // Fails the next read with `s`.
  void FailRead(absl::Status s) {
    absl::MutexLock lock(&mu_);
    fail_ = std::move(s);
  }
  // Reads from `*offset`: bytes, 0 when caught up with a growing file, EOF when complete.
  absl::StatusOr<size_t> ReadAt(size_t* offset, absl::Span<char> buf) {
    absl::MutexLock lock(&mu_);
    if (!fail_.ok()) return std::exchange(fail_, absl::OkStatus());
    if (*offset >= content_.size()) {
      if (complete_) return EndOfFile();
      ++caught_up_;
      return 0;
    }
    const size_t n = std::min(buf.size(), content_.size() - *offset);
    std::copy_n(content_.data() + *offset, n, buf.data());
    *offset += n;
    return n;
  }
  int CaughtUp() const {
    absl::MutexLock lock(&mu_);
    return caught_up_;
  }

 private:
  mutable absl::Mutex mu_;
  std::string content_ ABSL_GUARDED_BY(mu_);
  bool complete_ ABSL_GUARDED_BY(mu_) = false;
  absl::Status fail_ ABSL_GUARDED_BY(mu_);
  int caught_up_ ABSL_GUARDED_BY(mu_) = 0;
};

class FakeFiles final : public FileSource {
 public:
  absl::StatusOr<std::unique_ptr<FileReader>> GetFileReader(const zintrasync::ContextPtr& ctx,
                                                            const std::string& path) override {
    absl::MutexLock lock(&mu_);
    ttls_.push_back(ctx->OutgoingMetadata());
    auto it = files_.find(path);
    if (it == files_.end()) return absl::NotFoundError(absl::StrCat("file ", path, " not found"));
    ++open_;
    return std::make_unique<Reader>(this, it->second);
  }

  std::shared_ptr<FakeFile> Add(const std::string& path) {
    absl::MutexLock lock(&mu_);
    auto f = std::make_shared<FakeFile>();
    files_[path] = f;
    return f;
  }
  // Readers handed out and not closed yet.
  int Open() const {
    absl::MutexLock lock(&mu_);
    return open_;
  }
  std::vector<zintrasync::Metadata> Metadata() const {
    absl::MutexLock lock(&mu_);
    return ttls_;
  }

 private:
  class Reader final : public FileReader {
   public:
    Reader(FakeFiles* owner, std::shared_ptr<FakeFile> f) : owner_(owner), file_(std::move(f)) {}
    ~Reader() override {
      if (!closed_) ADD_FAILURE_AT(__FILE__, __LINE__) << "file reader destroyed without Close";
    }
    absl::StatusOr<size_t> Read(absl::Span<char> buf) override {
      return file_->ReadAt(&offset_, buf);
    }
    void Close() override {
      if (closed_) ADD_FAILURE_AT(__FILE__, __LINE__) << "file reader closed twice";
      closed_ = true;
      absl::MutexLock lock(&owner_->mu_);
      --owner_->open_;
    }

   private:
    FakeFiles* const owner_;
    const std::shared_ptr<FakeFile> file_;
    size_t offset_ = 0;
    bool closed_ = false;
  };

  mutable absl::Mutex mu_;
  std::map<std::string, std::shared_ptr<FakeFile>> files_ ABSL_GUARDED_BY(mu_);
  int open_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<zintrasync::Metadata> ttls_ ABSL_GUARDED_BY(mu_);
};

}  // namespace zintra::remoterpc::testing
