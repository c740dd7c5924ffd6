/*
 * Counts the users and failures of one server connection and shuts it down in two steps. Close
 * disables the connection and waits for its users until a timeout, then ForceClose cancels the
 * calls that still run. Those calls come from a CallTracker: an interceptor adds them as they
 * start and removes them when it is destroyed. ServerConn and the interceptor factory hold the
 * tracker through shared_ptr.
 */
#include "agent/upstream/conn/conn.h"

#include <grpc/grpc.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "absl/time/clock.h"
#include "grpcpp/client_context.h"
#include "lib/grpcutils/error.h"

namespace zintra::upstream {

ServerConn::ServerConn(std::string address, std::shared_ptr<grpc::Channel> conn, int64_t max_fail,
                       std::shared_ptr<CallTracker> calls)
    : address_(std::move(address)),
      conn_(std::move(conn)),
      max_fail_(max_fail),
      calls_(std::move(calls)) {}

ServerConn::~ServerConn() = default;

void ServerConn::UserDone() {
  // seq_cst on both sides: Close() fires `disabled` and then reads the count, this reads the
  // count and then `disabled`; at least one of the two sees the other's write.
  if (user_count_.fetch_sub(1) == 1) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (Disabled()) no_users_.Set();
  }
}

void ServerConn::FailAdd(const grpc::Status& err) {
  if (grpcutils::IsNormalError(err)) return;
  // With max_fail_ at 3, the failure that brings the count to 3 disables the connection; errors
  // that IsNormalError accepts are not counted.
  if (fail_count_.fetch_add(1) + 1 >= max_fail_) Disable();
}

void ServerConn::FailAdd(const absl::Status& err) {
  if (grpcutils::IsNormalError(err)) return;
  if (fail_count_.fetch_add(1) + 1 >= max_fail_) Disable();
}

void ServerConn::Close(absl::Duration close_timeout) {
  if (Closed()) return;
  Disable();
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (conn_ != nullptr && conn_->GetState(false) != GRPC_CHANNEL_SHUTDOWN) {
    const absl::Time deadline = absl::Now() + close_timeout;
    // A timeout of 2.5s waits at most 1s, 1s and 0.5s; a ForceClose from another thread ends the
    // wait early through closed_.
    while (user_count_.load() > 0 && !Closed()) {
      const absl::Duration left = deadline - absl::Now();
      if (left <= absl::ZeroDuration()) break;
      // The last UserDone wakes us at once; the count is also looked at every second.
      zintrasync::WaitAny(std::min(left, absl::Seconds(1)), {&no_users_, &closed_.Done()});
    }
  }
  ForceClose();
}

void ServerConn::ForceClose() {
  Disable();
  if (!closed_.Fire()) return;
  if (calls_ != nullptr) calls_->CancelAll();
}

// Registers each call with its tracker once the call exists (at its first batch), and releases
// it when the call's ClientContext goes away.
class TrackingInterceptor : public grpc::experimental::Interceptor {
 public:
  TrackingInterceptor(std::shared_ptr<CallTracker> tracker, grpc::experimental::ClientRpcInfo* info)
      : tracker_(std::move(tracker)), info_(info) {}

  ~TrackingInterceptor() override {
    if (call_ != nullptr) tracker_->Remove(call_);
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // call_ is set at most once, so the destructor balances exactly one Add with one Remove.
    if (call_ == nullptr &&
        methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      grpc::ClientContext* cc = info_->client_context();
      if (cc != nullptr && cc->c_call() != nullptr) {
        call_ = cc->c_call();
        tracker_->Add(call_);
      }
    }
    // Without Proceed the batch would never go on.
    methods->Proceed();
  }

 private:
  const std::shared_ptr<CallTracker> tracker_;
  grpc::experimental::ClientRpcInfo* const info_;  // not owned; outlives this interceptor
  grpc_call* call_ = nullptr;
};

void CallTracker::CancelAll() {
  std::vector<grpc_call*> calls;
  {
    absl::MutexLock l(&mu_);
    cancelled_ = true;
    for (grpc_call* call : calls_) {
      // The extra reference keeps the call alive if Remove runs between the unlock and the cancel
      // below.
      grpc_call_ref(call);
      calls.push_back(call);
    }
  }
  for (grpc_call* call : calls) {
    grpc_call_cancel(call, nullptr);
    grpc_call_unref(call);
  }
}

void CallTracker::Add(grpc_call* call) {
  grpc_call_ref(call);
  bool cancel = false;
  {
    // Inserting and reading cancelled_ in one critical section closes the race with CancelAll: a
    // call added before it is in its copy, one added after it sees the flag and is cancelled here.
    absl::MutexLock l(&mu_);
    calls_.insert(call);
    cancel = cancelled_;
  }
  if (cancel) grpc_call_cancel(call, nullptr);
}

void CallTracker::Remove(grpc_call* call) {
  {
    absl::MutexLock l(&mu_);
    calls_.erase(call);
  }
  // Add's reference is dropped only after the erase, so that calls_ holds no pointer to a freed
  // call.
  grpc_call_unref(call);
}

namespace {

class TrackingInterceptorFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit TrackingInterceptorFactory(std::shared_ptr<CallTracker> tracker)
      : tracker_(std::move(tracker)) {}

  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override {
    // gRPC takes ownership of the returned interceptor, whose own shared_ptr keeps the tracker
    // alive until its Remove.
    return new TrackingInterceptor(tracker_, info);
  }

 private:
  const std::shared_ptr<CallTracker> tracker_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewCallTrackerInterceptor(
    std::shared_ptr<CallTracker> tracker) {
  return std::make_unique<TrackingInterceptorFactory>(std::move(tracker));
}

}  // namespace zintra::upstream
