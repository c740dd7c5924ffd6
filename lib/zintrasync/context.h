// Context: a node of a cancellation tree with an optional deadline and outgoing metadata.
//
// A context is cancelled when Cancel() is called on it, when its deadline passes, or when its
// parent is cancelled; cancellation flows from parent to children only, and a child cancelled
// with its parent reports the parent's Err(). Done() becomes ready at cancellation; Err()
// then says why. Background() is never cancelled. Contexts are shared (std::shared_ptr) and
// immutable apart from their cancellation state. A child keeps its ancestors alive; a parent
// holds its children only weakly.
//
// Deadlines are watched by one process-wide timer thread, which runs only while deadlines
// are pending: started with a deadline, it ends once none has been pending for a linger time
// (10 s, SetDeadlineThreadLinger), and the last one is joined at process exit. A deadline
// disarmed early (its context destroyed) still counts as pending until its time when that is
// within the linger time. The remaining time is measured on the monotonic clock from the
// moment the context is created. Deadline callbacks (OnCancel of an expiring context and of
// its descendants) run on that thread, so they must be short and must not block.
//
// Metadata are key/value pairs a caller attaches for outgoing calls (the proxy "ttl" hop
// count); a child inherits its parent's metadata unless it replaces them.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "lib/zintrasync/signal.h"

namespace zintra::zintrasync {

using Metadata = std::vector<std::pair<std::string, std::string>>;

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // The root context: never cancelled, no deadline, no metadata.
  static ContextPtr Background();
  // A child cancelled by Cancel() or with its parent.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that is also cancelled when `deadline` passes (the earlier of its own and the
  // parent's deadline counts). A deadline already past cancels the child at once.
  static ContextPtr WithDeadline(const ContextPtr& parent, absl::Time deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, absl::Duration timeout);
  // A child whose outgoing metadata are exactly `md` (the parent's are not inherited).
  static ContextPtr WithMetadata(const ContextPtr& parent, Metadata md);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Cancels this context and its descendants with absl::CancelledError("context canceled").
  // No effect on Background() or on an already cancelled context.
  void Cancel();

  const Signal& Done() const { return done_; }
  bool IsDone() const { return done_.IsReady(); }
  // OK while live; CancelledError("context canceled") or
  // DeadlineExceededError("context deadline exceeded") once cancelled.
  absl::Status Err() const;
  std::optional<absl::Time> Deadline() const { return deadline_; }
  const Metadata& OutgoingMetadata() const { return metadata_; }

  // Registers `fn` to run once at cancellation (at once, on this thread, if already
  // cancelled). The callback runs on the cancelling thread (the caller of Cancel(), the
  // cancelling parent's thread, or the deadline timer thread) with no lock of this context
  // held; callbacks of one context run one after another in registration order.
  // Destroying the returned registration unregisters it; after the destructor returns `fn`
  // is not running and will not run. (If `fn` is running on another thread, the destructor
  // waits for it; destroying the registration from within `fn` itself does not wait. So do
  // not destroy a registration while holding a lock that `fn` takes.)
  class CallbackRegistration {
   public:
    CallbackRegistration() = default;
    CallbackRegistration(CallbackRegistration&&) noexcept;
    CallbackRegistration& operator=(CallbackRegistration&&) noexcept;
    ~CallbackRegistration();

   private:
    friend class Context;
    CallbackRegistration(ContextPtr ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    void Reset();
    // Strong: a registration keeps its context (and so the context's link to its parent)
    // alive, so that binding a temporary child context to a call still cancels the call.
    ContextPtr ctx_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] CallbackRegistration OnCancel(std::function<void()> fn);

  // Blocks until the context is cancelled or `timeout` passes; true when cancelled.
  bool WaitFor(absl::Duration timeout) const { return done_.WaitFor(timeout); }

 private:
  struct PrivateTag {};

 public:
  Context(PrivateTag, ContextPtr parent, std::optional<absl::Time> deadline, Metadata md);

 private:
  friend class DeadlineTimer;
  static ContextPtr NewChild(const ContextPtr& parent, std::optional<absl::Time> own_deadline,
                             Metadata md);
  void CancelWith(absl::Status why);
  void Unregister(uint64_t id);

  const ContextPtr parent_;  // null only for Background()
  const std::optional<absl::Time> deadline_;
  const Metadata metadata_;
  Signal done_;

  mutable absl::Mutex mu_;
  absl::Status err_ ABSL_GUARDED_BY(mu_);
  // Callbacks not yet run, by registration id (ids grow, so the map is in registration order).
  std::map<uint64_t, std::function<void()>> callbacks_ ABSL_GUARDED_BY(mu_);
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 1;
  // The callback being run now (0: none) and the thread running it.
  uint64_t running_callback_ ABSL_GUARDED_BY(mu_) = 0;
  std::thread::id running_thread_ ABSL_GUARDED_BY(mu_);

  // Set once by NewChild before the context is handed out; released by the destructor.
  CallbackRegistration parent_registration_;
  std::shared_ptr<void> timer_;  // deadline timer entry, if any; destroying it disarms it
};

// How long the deadline thread stays once no deadline is pending (default 10 s), so that a
// steady trickle of deadlines does not start a thread for each. Takes effect at once.
void SetDeadlineThreadLinger(absl::Duration linger);

// True for the status a cancelled or expired context reports.
bool IsContextError(const absl::Status& s);

}  // namespace zintra::zintrasync
