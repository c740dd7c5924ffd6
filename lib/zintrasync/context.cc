#include "lib/zintrasync/context.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "absl/time/clock.h"
#include "lib/zintrasync/thread_name.h"

namespace zintra::zintrasync {
namespace {

absl::Status CanceledError() { return absl::CancelledError("context canceled"); }
absl::Status DeadlineError() { return absl::DeadlineExceededError("context deadline exceeded"); }

}  // namespace

// The process-wide deadline watcher: one thread, started with a deadline when none runs,
// that cancels contexts when their time comes and ends once no deadline has been pending for
// the linger time (an idle process keeps no thread for it); the last one is joined at process
// exit. Its state is never freed, so a context destroyed late in static destruction can still
// disarm its entry safely.
class DeadlineTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // Arms a timer for `ctx` at `when`; destroying the returned handle disarms it.
  static std::shared_ptr<void> Arm(Clock::time_point when, std::weak_ptr<Context> ctx) {
    State* const state = GetState();
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->stopped) return nullptr;  // process exit: nothing will wait for it any more
    const Key key{when, state->next_seq++};
    state->entries.emplace(key, std::move(ctx));
    if (!state->running) {
      // The previous thread has left its loop and takes no lock any more: joining is quick.
      if (state->thread.joinable()) state->thread.join();
      state->running = true;
      state->thread = std::thread([state] {
        NameThisThread("ctx-deadline");
        state->Loop();
      });
    }
    if (state->entries.begin()->first == key) state->cv.notify_one();
    return std::make_shared<Handle>(state, key);
  }

  static void SetLinger(absl::Duration d) {
    State* const state = GetState();
    std::lock_guard<std::mutex> lock(state->mu);
    // Bounded so that the thread's wake-up time cannot overflow.
    state->linger =
        absl::ToChronoNanoseconds(std::clamp(d, absl::ZeroDuration(), absl::Hours(24 * 365)));
    state->cv.notify_one();
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  struct State {
    // std primitives rather than absl::Mutex: libstdc++ waits on the monotonic clock.
    std::mutex mu;
    std::condition_variable cv;
    std::map<Key, std::weak_ptr<Context>> entries;  // guarded by mu
    uint64_t next_seq = 0;                          // guarded by mu
    bool stopped = false;                           // guarded by mu
    bool running = false;  // guarded by mu; the thread is in (or about to enter) Loop()
    std::chrono::nanoseconds linger = std::chrono::seconds(10);  // guarded by mu
    // When the thread waits for a deadline, that deadline; min() otherwise. Guarded by mu.
    Clock::time_point waiting_until = Clock::time_point::min();
    std::thread thread;  // started under mu, joined by the next start or by Owner

    void Loop() {
      std::unique_lock<std::mutex> lock(mu);
      Clock::time_point idle_since = Clock::now();
      while (!stopped) {
        if (entries.empty()) {
          // Re-read on every wake: SetLinger() may have changed it.
          if (Clock::now() - idle_since >= linger) break;
          cv.wait_until(lock, idle_since + linger);
          continue;
        }
        auto first = entries.begin();
        // A copy: the entry may be erased while we wait.
        const Clock::time_point when = first->first.first;
        if (when > Clock::now()) {
          waiting_until = when;
          cv.wait_until(lock, when);
          waiting_until = Clock::time_point::min();
          idle_since = Clock::now();  // counts from the last pending deadline
          continue;
        }
        std::weak_ptr<Context> weak = std::move(first->second);
        entries.erase(first);
        lock.unlock();
        // Cancelling may run callbacks and drop the last reference to the context, whose
        // handle then comes back here to disarm: no lock may be held.
        if (ContextPtr ctx = weak.lock()) ctx->CancelWith(DeadlineError());
        lock.lock();
        idle_since = Clock::now();
      }
      running = false;
    }
  };

  static State* GetState() {
    static State* const state = new State;
    static Owner owner{state};
    return state;
  }

  struct Handle {
    Handle(State* s, Key k) : state(s), key(k) {}
    ~Handle() {
      std::lock_guard<std::mutex> lock(state->mu);
      state->entries.erase(key);
      // The thread sleeps until the first deadline it saw. When that was the last one and is
      // far off, wake it to start lingering now; a near one is not worth a wake-up per
      // disarmed deadline (every call that ends before its deadline disarms one).
      const Clock::time_point now = Clock::now();
      if (state->entries.empty() && state->waiting_until > now &&
          state->waiting_until - now > state->linger) {
        state->cv.notify_one();
      }
    }
    State* const state;  // not owned; never freed
    const Key key;
  };

  struct Owner {
    State* const state;  // not owned; never freed
    ~Owner() {
      {
        std::lock_guard<std::mutex> lock(state->mu);
        state->stopped = true;
        state->cv.notify_one();
      }
      if (state->thread.joinable()) state->thread.join();
    }
  };
};

void SetDeadlineThreadLinger(absl::Duration linger) { DeadlineTimer::SetLinger(linger); }

Context::Context(PrivateTag, ContextPtr parent, std::optional<absl::Time> deadline, Metadata md)
    : parent_(std::move(parent)), deadline_(deadline), metadata_(std::move(md)) {}

Context::~Context() = default;

ContextPtr Context::Background() {
  // Never destroyed: contexts anywhere (including static ones) may refer to it until exit.
  static const ContextPtr* const background =
      new ContextPtr(std::make_shared<Context>(PrivateTag{}, nullptr, std::nullopt, Metadata{}));
  return *background;
}

ContextPtr Context::NewChild(const ContextPtr& parent, std::optional<absl::Time> own_deadline,
                             Metadata md) {
  if (own_deadline == absl::InfiniteFuture()) own_deadline.reset();  // "no deadline"
  std::optional<absl::Time> deadline = parent->Deadline();
  const bool own_counts = own_deadline && (!deadline || *own_deadline < *deadline);
  if (own_counts) deadline = own_deadline;
  auto ctx = std::make_shared<Context>(PrivateTag{}, parent, deadline, std::move(md));
  // Background() never cancels, so its children need no registration there (which would
  // otherwise grow with every live context in the process).
  if (parent->parent_ != nullptr) {
    std::weak_ptr<Context> weak = ctx;
    const Context* p = parent.get();  // alive while its callbacks run
    ctx->parent_registration_ = parent->OnCancel([weak, p] {
      if (ContextPtr child = weak.lock()) child->CancelWith(p->Err());
    });
  }
  if (own_counts) {
    const absl::Duration left = *own_deadline - absl::Now();
    if (left <= absl::ZeroDuration()) {
      ctx->CancelWith(DeadlineError());
    } else {
      // Beyond a century is as good as never, and converting it could overflow.
      if (left < absl::Hours(24 * 365 * 100)) {
        ctx->timer_ =
            DeadlineTimer::Arm(DeadlineTimer::Clock::now() + absl::ToChronoNanoseconds(left), ctx);
      }
    }
  }
  return ctx;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  return NewChild(parent, std::nullopt, parent->metadata_);
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, absl::Time deadline) {
  return NewChild(parent, deadline, parent->metadata_);
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, absl::Duration timeout) {
  return WithDeadline(parent, absl::Now() + timeout);
}

ContextPtr Context::WithMetadata(const ContextPtr& parent, Metadata md) {
  return NewChild(parent, std::nullopt, std::move(md));
}

void Context::Cancel() {
  if (parent_ == nullptr) return;
  CancelWith(CanceledError());
}

absl::Status Context::Err() const {
  absl::MutexLock lock(&mu_);
  return err_;
}

void Context::CancelWith(absl::Status why) {
  {
    absl::MutexLock lock(&mu_);
    if (!err_.ok()) return;
    err_ = std::move(why);
  }
  done_.Set();
  // Only the thread that set err_ gets here, so callbacks run on one thread, one at a time.
  // Each is taken out under the lock, so an Unregister either removes it before it starts
  // or finds it running and waits (see Unregister).
  absl::MutexLock lock(&mu_);
  while (!callbacks_.empty()) {
    auto node = callbacks_.extract(callbacks_.begin());
    running_callback_ = node.key();
    running_thread_ = std::this_thread::get_id();
    mu_.Unlock();
    node.mapped()();
    // The callback's captures may own contexts that unregister from this one on destruction.
    node.mapped() = nullptr;
    mu_.Lock();
    running_callback_ = 0;
  }
}

Context::CallbackRegistration Context::OnCancel(std::function<void()> fn) {
  {
    absl::MutexLock lock(&mu_);
    if (err_.ok()) {
      const uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return CallbackRegistration(shared_from_this(), id);
    }
  }
  fn();
  return CallbackRegistration();
}

void Context::Unregister(uint64_t id) {
  absl::MutexLock lock(&mu_);
  if (callbacks_.erase(id) > 0) return;
  if (running_callback_ == id && running_thread_ != std::this_thread::get_id()) {
    auto finished = [this, id]()
                        ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return running_callback_ != id; };
    mu_.Await(absl::Condition(&finished));
  }
}

Context::CallbackRegistration::CallbackRegistration(CallbackRegistration&& other) noexcept
    : ctx_(std::move(other.ctx_)), id_(std::exchange(other.id_, 0)) {}

Context::CallbackRegistration& Context::CallbackRegistration::operator=(
    CallbackRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    ctx_ = std::move(other.ctx_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::CallbackRegistration::~CallbackRegistration() { Reset(); }

void Context::CallbackRegistration::Reset() {
  if (id_ == 0) return;
  if (ctx_ != nullptr) ctx_->Unregister(id_);
  ctx_.reset();
  id_ = 0;
}

bool IsContextError(const absl::Status& s) {
  return (absl::IsCancelled(s) && s.message() == "context canceled") ||
         (absl::IsDeadlineExceeded(s) && s.message() == "context deadline exceeded");
}

}  // namespace zintra::zintrasync
