#include "test/util/fake_clock.h"

#include <algorithm>

namespace zintra::testutil {
namespace {

int FirstReady(std::initializer_list<const zintrasync::Signal*> signals) {
  int i = 0;
  for (const zintrasync::Signal* s : signals) {
    if (s != nullptr && s->IsReady()) return i;
    ++i;
  }
  return zintrasync::kWaitTimeout;
}

}  // namespace

absl::Time FakeClock::Now() const {
  absl::MutexLock lock(&mu_);
  return now_;
}

int FakeClock::WaitUntil(absl::Time deadline,
                         std::initializer_list<const zintrasync::Signal*> signals) const {
  zintrasync::Signal wake;
  std::vector<const zintrasync::Signal*> all(signals);
  all.push_back(&wake);
  const int own = static_cast<int>(signals.size());
  for (;;) {
    {
      absl::MutexLock lock(&mu_);
      // Like the real clock, a ready signal wins over a passed deadline.
      if (int i = FirstReady(signals); i != zintrasync::kWaitTimeout) return i;
      if (now_ >= deadline) return zintrasync::kWaitTimeout;
      wake.Reset();
      waiters_.push_back(&wake);
    }
    const int i = zintrasync::WaitAny(absl::InfiniteDuration(), all);
    {
      absl::MutexLock lock(&mu_);
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &wake));
    }
    if (i != own) return i;
  }
}

void FakeClock::Advance(absl::Duration d) {
  absl::MutexLock lock(&mu_);
  now_ += d;
  WakeAllLocked();
}

void FakeClock::SetTime(absl::Time t) {
  absl::MutexLock lock(&mu_);
  now_ = t;
  WakeAllLocked();
}

int FakeClock::Waiters() const {
  absl::MutexLock lock(&mu_);
  return static_cast<int>(waiters_.size());
}

bool FakeClock::WaitForWaiters(int n, absl::Duration timeout) const {
  absl::MutexLock lock(&mu_);
  auto enough = [this, n]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return static_cast<int>(waiters_.size()) >= n;
  };
  return mu_.AwaitWithTimeout(absl::Condition(&enough), timeout);
}

void FakeClock::WakeAllLocked() const {
  for (zintrasync::Signal* w : waiters_) w->Set();
}

}  // namespace zintra::testutil
