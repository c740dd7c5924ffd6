// Context: a node of a cancellation tree with an optional deadline and outgoing metadata.
//
// A context is cancelled when Cancel() is called on it, when its deadline passes, or when its
// parent is cancelled; cancellation flows from parent to children only. Done() becomes ready
// at cancellation; Err() then says why. Background() is never cancelled. Contexts are shared
// (std::shared_ptr) and immutable apart from their cancellation state.
//
// Metadata are key/value pairs a caller attaches for outgoing calls (the proxy "ttl" hop
// count); a child inherits its parent's metadata unless it replaces them.
//
// Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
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
  // parent's deadline counts).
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
  // cancelled). The callback runs on the cancelling thread with no lock of this context held.
  // Destroying the returned registration unregisters it; after the destructor returns `fn`
  // is not running and will not run.
  class CallbackRegistration {
   public:
    CallbackRegistration() = default;
    CallbackRegistration(CallbackRegistration&&) noexcept;
    CallbackRegistration& operator=(CallbackRegistration&&) noexcept;
    ~CallbackRegistration();

   private:
    friend class Context;
    CallbackRegistration(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    void Reset();
    std::weak_ptr<Context> ctx_;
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
  void CancelWith(absl::Status why);
  void Unregister(uint64_t id);

  const ContextPtr parent_;
  const std::optional<absl::Time> deadline_;
  const Metadata metadata_;
  Signal done_;

  mutable std::mutex mu_;  // guards err_, callbacks_, next_id_, running_callback_
  absl::Status err_;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
  uint64_t next_id_ = 1;
  uint64_t running_callback_ = 0;
  CallbackRegistration parent_registration_;
  std::shared_ptr<void> timer_;  // deadline timer, if any
};

// True for the status a cancelled or expired context reports.
bool IsContextError(const absl::Status& s);

}  // namespace zintra::zintrasync
