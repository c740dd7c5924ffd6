// Shared fixture of the file manager tests: a store under a temporary directory, the fake
// central server over mutual TLS, a scripted configuration and a memory logger.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "agent/manager/file/manager.h"
#include "gtest/gtest.h"
#include "lib/utils/timer.h"
#include "lib/zintrafile/md5.h"
#include "lib/zintrasync/signal.h"
#include "test/fakeupstream/fake_upstream.h"
#include "test/util/eventually.h"
#include "test/util/fake_clock.h"
#include "test/util/memory_log.h"
#include "test/util/temp_dir.h"
#include "test/util/upstream_env.h"

namespace zintra::file::testing {

class FakeConfig final : public ConfigSource {
 public:
  using Items = std::map<std::string, std::string>;

  void SetFiles(std::vector<std::string> files) {
    absl::MutexLock l(&mu_);
    files_ = std::move(files);
  }
  void SetSystem(const std::string& system, Items items) {
    absl::MutexLock l(&mu_);
    systems_[system] = std::move(items);
  }
  void SetError(absl::Status st) {
    absl::MutexLock l(&mu_);
    error_ = std::move(st);
  }

  std::vector<std::string> GetFiles() override {
    absl::MutexLock l(&mu_);
    return files_;
  }
  absl::StatusOr<std::optional<Items>> GetConfigBySystem(const std::string& system) override {
    absl::MutexLock l(&mu_);
    if (!error_.ok()) return error_;
    auto it = systems_.find(system);
    if (it == systems_.end()) return std::optional<Items>();
    return std::optional<Items>(it->second);
  }

 private:
  absl::Mutex mu_;
  std::vector<std::string> files_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, Items> systems_ ABSL_GUARDED_BY(mu_);
  absl::Status error_ ABSL_GUARDED_BY(mu_);
};

// A connection provider whose GetConn waits until the test opens it, so that a download can be
// held after it has created its file.
class GatedConn final : public upstream::ConnProvider {
 public:
  explicit GatedConn(upstream::ConnProvider& inner) : inner_(inner) {}
  absl::StatusOr<upstream::ConnUse> GetConn() override {
    open_.WaitForNotification();
    return inner_.GetConn();
  }
  void Open() { open_.Notify(); }

 private:
  upstream::ConnProvider& inner_;
  absl::Notification open_;
};

inline std::string Md5Of(const std::string& s) {
  zintrafile::Md5 m;
  m.Update(s);
  return m.HexDigest();
}

inline std::string Content(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 1000) % 26);
  return s;
}

// The address of `content` named `name` in system "s".
inline std::string AddressOf(const std::string& name, const std::string& content) {
  return "zintra://s/d/" + name + "." + std::to_string(content.size()) + "." + Md5Of(content);
}

inline std::string ReadPath(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WritePath(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Reads `r` to its end, waiting `wait` after empty reads; the bytes or the read error.
inline absl::StatusOr<std::string> ReadAll(zintrafile::ZintraReader& r, absl::Duration wait) {
  std::string out;
  char buf[64 * 1024];
  while (true) {
    absl::StatusOr<size_t> n = r.Read(absl::MakeSpan(buf));
    if (!n.ok()) {
      if (zintrafile::IsEOF(n.status())) return out;
      return n.status();
    }
    if (*n == 0) absl::SleepFor(wait);
    out.append(buf, *n);
  }
}

class FileManagerTest : public ::testing::Test {
 protected:
  FileManagerTest() {
    logger::SetLevel("debug").IgnoreError();
    std::tie(sink_, log_) = testutil::NewMemoryLogger();
    settings_.root_dirs = {dir_.Join("root")};
    std::filesystem::create_directories(dir_.Join("root"));
    settings_.read_wait = absl::Milliseconds(20);
    settings_.fetch_worker = 2;
    settings_.fetch_queue_timeout = absl::Milliseconds(100);
    settings_.fetch_timeout = absl::Seconds(3);
    settings_.fetch_start_limit = absl::Seconds(3);
    settings_.fetch_start_tick = absl::Milliseconds(20);
  }
  ~FileManagerTest() override { Stop(); }

  // Builds the manager on `up` (the fake server's provider by default).
  void Make(upstream::ConnProvider* up = nullptr) {
    mgr_ = std::make_unique<FileManager>(up != nullptr ? *up : *env_.conn, config_, settings_,
                                         *log_, clock_, gauges_);
  }
  // Builds the manager if needed and starts its workers.
  void Start(upstream::ConnProvider* up = nullptr) {
    if (mgr_ == nullptr) Make(up);
    ctx_ = zintrasync::Context::WithCancel(zintrasync::Context::Background());
    run_status_ = mgr_->Run(ctx_);
  }
  // Ends the workers as the agent's stop does: the run context first, then the manager's stop.
  void Stop() {
    if (ctx_ == nullptr) return;
    ctx_->Cancel();
    ctx_ = nullptr;
    if (mgr_ != nullptr) mgr_->Stop();
  }

  // True once the clock's timer has taken in every entry scheduled so far and waits for the
  // next one due (or has none left): a clock move after it reaches whatever falls due.
  bool TimerSettled() {
    zintrasync::Signal ran;
    utils::Timer::Handle probe = clock_.timer().After(absl::ZeroDuration(), [&] { ran.Set(); });
    // The wait that the probe ended is over: a waiter seen from now on waits for the next entry.
    return ran.WaitFor(absl::Seconds(10)) && testutil::Eventually([&] {
             return clock_.timer().Scheduled() == 0 || clock_.Waiters() >= 1;
           });
  }

  std::string StorePath(const std::string& address) const {
    return dir_.Join("root/.zintra/" + address.substr(9));
  }
  // Log lines whose message is exactly `msg`.
  int CountMsg(const std::string& msg) const {
    int n = 0;
    for (const nlohmann::json& e : sink_->Entries()) n += e.value("msg", "") == msg ? 1 : 0;
    return n;
  }
  // The file state seen through the manager's store.
  zintrafile::FileState State(const std::string& address) const {
    return mgr_->store().Stat(address)->state;
  }

  testutil::TempDir dir_;
  testutil::UpstreamEnv env_ = testutil::StartUpstream();
  FakeConfig config_;
  std::shared_ptr<testutil::MemorySink> sink_;
  std::shared_ptr<logger::Logger> log_;
  testutil::FakeClock clock_{absl::Now()};
  Settings settings_;
  Gauges gauges_;
  std::unique_ptr<FileManager> mgr_;
  zintrasync::ContextPtr ctx_;
  absl::Status run_status_;
};

}  // namespace zintra::file::testing
