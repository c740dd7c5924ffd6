#include "lib/zintrasync/signal.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace zintra::zintrasync {

int WaitAnyImpl(absl::Duration timeout, const Signal* const* signals, size_t n);

// One blocked WaitAny call. Lives on the waiting thread's stack; every Signal it registered
// with removes it (under the signal's lock) before WaitAny returns, so Notify never touches a
// dead Waiter. Lock order: Signal::mu_ before Waiter::mu_.
class Waiter {
 public:
  void Notify() {
    std::lock_guard<std::mutex> lock(mu_);
    notified_ = true;
    cv_.notify_one();
  }

  // Waits for a notification or the deadline; true when notified. Clears the notification.
  bool Wait(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    bool notified = true;
    if (deadline) {
      notified = cv_.wait_until(lock, *deadline, [this] { return notified_; });
    } else {
      cv_.wait(lock, [this] { return notified_; });
    }
    notified_ = false;
    return notified;
  }

 private:
  // std primitives rather than absl::Mutex: libstdc++ waits on the monotonic clock.
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

Signal::~Signal() {
  absl::MutexLock lock(&mu_);
  assert(waiters_.empty() && "Signal destroyed while waited on");
}

void Signal::Set() {
  absl::MutexLock lock(&mu_);
  if (ready_) return;
  ready_ = true;
  for (Waiter* w : waiters_) w->Notify();
}

void Signal::Reset() {
  absl::MutexLock lock(&mu_);
  ready_ = false;
}

bool Signal::IsReady() const {
  absl::MutexLock lock(&mu_);
  return ready_;
}

bool Signal::WaitFor(absl::Duration timeout) const {
  const Signal* self = this;
  return WaitAnyImpl(timeout, &self, 1) == 0;
}

void Signal::Wait() const { WaitFor(absl::InfiniteDuration()); }

bool Signal::AddWaiter(Waiter* w) const {
  absl::MutexLock lock(&mu_);
  waiters_.push_back(w);
  return ready_;
}

void Signal::RemoveWaiter(Waiter* w) const {
  absl::MutexLock lock(&mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

namespace {

std::optional<std::chrono::steady_clock::time_point> SteadyDeadline(absl::Duration timeout) {
  // Anything beyond a century is "forever"; it also keeps the conversion from overflowing.
  if (timeout > absl::Hours(24 * 365 * 100)) return std::nullopt;
  if (timeout < absl::ZeroDuration()) timeout = absl::ZeroDuration();
  return std::chrono::steady_clock::now() + absl::ToChronoNanoseconds(timeout);
}

int FirstReady(const Signal* const* signals, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (signals[i] != nullptr && signals[i]->IsReady()) return static_cast<int>(i);
  }
  return kWaitTimeout;
}

}  // namespace

int WaitAnyImpl(absl::Duration timeout, const Signal* const* signals, size_t n) {
  if (int i = FirstReady(signals, n); i != kWaitTimeout) return i;
  if (timeout <= absl::ZeroDuration()) return kWaitTimeout;
  const auto deadline = SteadyDeadline(timeout);
  Waiter waiter;
  for (;;) {
    bool ready_now = false;
    for (size_t i = 0; i < n; ++i) {
      if (signals[i] != nullptr && signals[i]->AddWaiter(&waiter)) ready_now = true;
    }
    const bool notified = ready_now || waiter.Wait(deadline);
    for (size_t i = 0; i < n; ++i) {
      if (signals[i] != nullptr) signals[i]->RemoveWaiter(&waiter);
    }
    if (int i = FirstReady(signals, n); i != kWaitTimeout) return i;
    // Woken by a signal that was reset again before we looked (a queue drained by another
    // taker): wait for the rest of the time.
    if (!notified) return kWaitTimeout;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return kWaitTimeout;
  }
}

int WaitAny(absl::Duration timeout, std::initializer_list<const Signal*> signals) {
  return WaitAnyImpl(timeout, signals.begin(), signals.size());
}

int WaitAny(absl::Duration timeout, const std::vector<const Signal*>& signals) {
  return WaitAnyImpl(timeout, signals.data(), signals.size());
}

}  // namespace zintra::zintrasync
