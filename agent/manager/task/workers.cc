#include "agent/manager/task/workers.h"

#include <system_error>
#include <utility>

#include "absl/strings/str_cat.h"
#include "lib/zintrasync/thread_name.h"

namespace zintra::task {

absl::Status Workers::Go(std::function<void()> fn) {
  Reap();
  absl::MutexLock lock(&mu_);
  work_.push_back(std::move(fn));
  // Every piece of work not yet taken needs an idle thread of its own.
  if (idle_ >= static_cast<int>(work_.size())) {
    work_ready_.Signal();
    return absl::OkStatus();
  }
  const uint64_t id = next_id_++;
  try {
    // The new thread takes mu_ first, so it cannot end before it is registered.
    threads_.emplace(id, std::thread([this, id] {
                       zintrasync::NameThisThread("task-worker");
                       Loop(id);
                     }));
  } catch (const std::system_error& e) {
    work_.pop_back();
    return absl::ResourceExhaustedError(absl::StrCat("start worker fail: ", e.what()));
  }
  return absl::OkStatus();
}

void Workers::Loop(uint64_t id) {
  mu_.Lock();
  while (true) {
    if (!work_.empty()) {
      std::function<void()> fn = std::move(work_.front());
      work_.pop_front();
      mu_.Unlock();
      fn();
      fn = nullptr;  // release what it holds before taking the lock again
      mu_.Lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool timed_out = work_ready_.WaitWithTimeout(&mu_, idle_timeout_);
    --idle_;
    if (timed_out && work_.empty()) break;
  }
  ended_.push_back(id);
  mu_.Unlock();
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
  // Each has left its loop; join waits only for its last instructions.
  for (std::thread& t : done) t.join();
}

void Workers::JoinAll() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
  }
  // Busy threads finish their function (and any work still queued) first; a function may
  // give more work meanwhile, whose threads the next round joins.
  while (true) {
    std::map<uint64_t, std::thread> all;
    {
      absl::MutexLock lock(&mu_);
      work_ready_.SignalAll();
      all.swap(threads_);
      ended_.clear();
    }
    if (all.empty()) break;
    for (auto& [id, t] : all) t.join();
  }
  absl::MutexLock lock(&mu_);
  ended_.clear();
  stopping_ = false;
}

size_t Workers::Count() const {
  absl::MutexLock lock(&mu_);
  size_t ended = 0;
  for (uint64_t id : ended_) ended += threads_.count(id);
  return threads_.size() - ended;
}

}  // namespace zintra::task
