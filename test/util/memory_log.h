// A log sink that keeps its lines in memory, for tests that check what was logged.
//
//   auto [sink, log] = testutil::NewMemoryLogger();
//   Component c(*log);
//   ...
//   EXPECT_TRUE(sink->WaitFor("fetch file fail", absl::Seconds(5)));
//
// The level is process-wide: call logger::SetLevel("debug") to see debug lines.
// Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "lib/logger/logger.h"
#include "nlohmann/json.hpp"

namespace zintra::testutil {

class MemorySink : public logger::Sink {
 public:
  absl::Status Write(std::string_view line) override {
    absl::MutexLock lock(&mu_);
    lines_.emplace_back(line);
    return absl::OkStatus();
  }

  // Every line written so far, each with its trailing "\n".
  std::vector<std::string> Lines() const {
    absl::MutexLock lock(&mu_);
    return lines_;
  }

  // The lines parsed as JSON objects.
  std::vector<nlohmann::json> Entries() const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : Lines()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Whether some line contains `text`.
  bool Contains(std::string_view text) const {
    absl::MutexLock lock(&mu_);
    return ContainsLocked(text);
  }

  // Waits until some line contains `text`; false when `timeout` passes first.
  bool WaitFor(std::string_view text, absl::Duration timeout) const {
    absl::MutexLock lock(&mu_);
    struct Arg {
      const MemorySink* sink;
      std::string_view text;
    } arg{this, text};
    return mu_.AwaitWithTimeout(
        absl::Condition(
            +[](Arg* a) ABSL_NO_THREAD_SAFETY_ANALYSIS { return a->sink->ContainsLocked(a->text); },
            &arg),
        timeout);
  }

  // Waits until one line contains every one of `parts`; false when `timeout` passes first.
  bool WaitForAll(const std::vector<std::string>& parts,
                  absl::Duration timeout = absl::Seconds(10)) const {
    absl::MutexLock lock(&mu_);
    auto has = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      for (const std::string& line : lines_) {
        bool all = true;
        for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
        if (all) return true;
      }
      return false;
    };
    return mu_.AwaitWithTimeout(absl::Condition(&has), timeout);
  }

  // The number of lines that contain `text`.
  int Count(std::string_view text) const {
    absl::MutexLock lock(&mu_);
    int n = 0;
    for (const std::string& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

  void Clear() {
    absl::MutexLock lock(&mu_);
    lines_.clear();
  }

 private:
  bool ContainsLocked(std::string_view text) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  mutable absl::Mutex mu_;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mu_);
};

// A logger writing into a new MemorySink; `debug` adds the caller to each line (it does not
// change the shared level).
inline std::pair<std::shared_ptr<MemorySink>, std::shared_ptr<logger::Logger>> NewMemoryLogger(
    bool debug = false) {
  auto sink = std::make_shared<MemorySink>();
  return {sink, std::make_shared<logger::Logger>(sink, debug)};
}

}  // namespace zintra::testutil
