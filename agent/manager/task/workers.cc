#include "agent/manager/task/workers.h"

#include <system_error>
#include <utility>

#include "absl/strings/str_cat.h"

namespace zintra::task {

absl::Status Workers::Go(std::function<void()> fn) {
  Reap();
  absl::MutexLock lock(&mu_);
  const uint64_t id = next_id_++;
  try {
    // The new thread records its end under mu_, so it cannot do so before it is registered.
    threads_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                       fn();
                       absl::MutexLock l(&mu_);
                       ended_.push_back(id);
                     }));
  } catch (const std::system_error& e) {
    return absl::ResourceExhaustedError(absl::StrCat("start worker fail: ", e.what()));
  }
  return absl::OkStatus();
}

void Workers::Reap() {
  std::vector<std::thread> done;
  {
    absl::MutexLock lock(&mu_);
    for (uint64_t id : ended_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;  // taken by JoinAll already
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    ended_.clear();
  }
  // Each has returned from its function already; join waits only for its last instructions.
  for (std::thread& t : done) t.join();
}

void Workers::JoinAll() {
  while (true) {
    std::map<uint64_t, std::thread> all;
    {
      absl::MutexLock lock(&mu_);
      all.swap(threads_);
      ended_.clear();
    }
    if (all.empty()) return;
    for (auto& [id, t] : all) t.join();
  }
}

size_t Workers::Count() const {
  absl::MutexLock lock(&mu_);
  return threads_.size();
}

}  // namespace zintra::task
