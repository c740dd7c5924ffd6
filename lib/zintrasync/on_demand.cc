#include "lib/zintrasync/on_demand.h"

#include <system_error>
#include <utility>

#include "lib/zintrasync/thread_name.h"

namespace zintra::zintrasync {

OnDemandWorker::OnDemandWorker(std::string name, const Signal* work, Body body,
                               absl::Duration idle_exit)
    : name_(std::move(name)), work_(work), body_(std::move(body)), idle_exit_(idle_exit) {}

void OnDemandWorker::Start(const ContextPtr& ctx) {
  absl::MutexLock lock(&mu_);
  if (ctx_ != nullptr || stopping_) return;
  ctx_ = ctx;
  // Work that came before the start is taken now.
  if (notified_.IsReady() || (work_ != nullptr && work_->IsReady())) NotifyLocked();
}

void OnDemandWorker::Notify() {
  absl::MutexLock lock(&mu_);
  NotifyLocked();
}

void OnDemandWorker::NotifyLocked() {
  // Under mu_: a thread deciding to end checks this flag under mu_ too, so either it sees the
  // flag and stays, or it has already marked itself not running and a new one starts here.
  notified_.Set();
  if (running_ || stopping_ || ctx_ == nullptr || ctx_->IsDone()) return;
  // The last thread has left its loop; joining waits only for its final instructions.
  if (thread_.joinable()) thread_.join();
  try {
    thread_ = std::thread([this, ctx = ctx_] { Loop(ctx); });
    running_ = true;
  } catch (const std::system_error&) {
    // The work stays where it is; the next Notify tries again.
  }
}

OnDemandWorker::Keep OnDemandWorker::KeepAlive() {
  absl::MutexLock lock(&mu_);
  ++keepers_;
  NotifyLocked();
  return Keep(this);
}

OnDemandWorker::Keep::~Keep() {
  if (w_ == nullptr) return;
  absl::MutexLock lock(&w_->mu_);
  --w_->keepers_;
}

void OnDemandWorker::Loop(ContextPtr ctx) {
  NameThisThread(name_);
  mu_.Lock();
  while (!stopping_) {
    notified_.Reset();
    mu_.Unlock();
    if (!ctx->IsDone()) body_(ctx);
    const int which = WaitAny(idle_exit_, {&ctx->Done(), &stop_, work_, &notified_});
    mu_.Lock();
    if (which == 0 || which == 1) break;
    if (which == kWaitTimeout && keepers_ == 0 && !notified_.IsReady() &&
        (work_ == nullptr || !work_->IsReady())) {
      break;
    }
  }
  running_ = false;
  mu_.Unlock();
}

void OnDemandWorker::Stop() {
  std::thread t;
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
    stop_.Set();
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

bool OnDemandWorker::Running() const {
  absl::MutexLock lock(&mu_);
  return running_;
}

}  // namespace zintra::zintrasync
