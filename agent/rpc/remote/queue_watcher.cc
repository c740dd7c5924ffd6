#include "agent/rpc/remote/queue_watcher.h"

#include <algorithm>
#include <utility>

namespace zintra::remoterpc {

class QueueWatcher::Watched final : public ChildQueue {
 public:
  Watched(QueueWatcher* owner, std::function<std::optional<::remote::TaskRequest>()> try_take,
          const zintrasync::Signal* readable, std::shared_ptr<void> keep)
      : owner_(owner),
        try_take_(std::move(try_take)),
        readable_(readable),
        keep_(std::move(keep)) {}

  std::optional<::remote::TaskRequest> TryTake() override { return try_take_(); }

  void SetReadyCallback(std::function<void()> ready) override {
    {
      // cbLock: held while the callback runs, so replacing it waits for a running one.
      absl::MutexLock lock(&cb_mu_);
      ready_ = std::move(ready);
    }
    owner_->Changed();
  }

  // Watcher thread: calls the callback if there is one; false without one.
  bool Notify() {
    absl::MutexLock lock(&cb_mu_);
    if (!ready_) return false;
    ready_();
    return true;
  }
  bool HasCallback() {
    absl::MutexLock lock(&cb_mu_);
    return static_cast<bool>(ready_);
  }

  const zintrasync::Signal* readable() const { return readable_; }

 private:
  QueueWatcher* const owner_;  // not owned; outlives the queue
  const std::function<std::optional<::remote::TaskRequest>()> try_take_;
  const zintrasync::Signal* const readable_;  // not owned; kept alive by keep_
  const std::shared_ptr<void> keep_;
  absl::Mutex cb_mu_;
  std::function<void()> ready_ ABSL_GUARDED_BY(cb_mu_);
};

QueueWatcher::QueueWatcher(absl::Duration repeat) : repeat_(repeat) {
  thread_ = std::thread([this] { Loop(); });
}

QueueWatcher::~QueueWatcher() { Stop(); }

std::shared_ptr<ChildQueue> QueueWatcher::Wrap(
    std::function<std::optional<::remote::TaskRequest>()> try_take,
    const zintrasync::Signal* readable, std::shared_ptr<void> keep) {
  auto w = std::make_shared<Watched>(this, std::move(try_take), readable, std::move(keep));
  {
    absl::MutexLock lock(&mu_);
    queues_.push_back(w);
  }
  Changed();
  return w;
}

void QueueWatcher::Changed() { changed_.Set(); }

void QueueWatcher::Stop() {
  {
    absl::MutexLock lock(&mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  changed_.Set();
  if (thread_.joinable()) thread_.join();
}

void QueueWatcher::Loop() {
  for (;;) {
    // References held for one pass keep the queues alive while they are looked at; they may
    // be the last ones, so a queue can be destroyed here, with no lock held.
    std::vector<std::shared_ptr<Watched>> live;
    {
      absl::MutexLock lock(&mu_);
      if (stopped_) return;
      changed_.Reset();
      for (auto it = queues_.begin(); it != queues_.end();) {
        if (std::shared_ptr<Watched> w = it->lock()) {
          live.push_back(std::move(w));
          ++it;
        } else {
          it = queues_.erase(it);
        }
      }
    }
    std::vector<const zintrasync::Signal*> watch{&changed_};
    // Only queues with a callback are held through the wait (their signals must outlive it);
    // a stream removes its callback before it lets its queue go, which wakes this loop.
    std::vector<std::shared_ptr<Watched>> held;
    bool repeat = false;
    for (std::shared_ptr<Watched>& w : live) {
      if (w->readable()->IsReady()) {
        if (w->Notify()) repeat = true;
      } else if (w->HasCallback()) {
        watch.push_back(w->readable());
        held.push_back(std::move(w));
      }
    }
    live.clear();
    zintrasync::WaitAny(repeat ? repeat_ : absl::InfiniteDuration(), watch);
  }
}

}  // namespace zintra::remoterpc
