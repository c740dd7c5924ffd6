// SingleFlight<Key, Value>: collapses concurrent calls with the same key into one execution;
// every caller that arrives while a call for its key runs gets that call's value.
//
// Thread-safe. `fn` runs on the thread of the first caller, with no lock held. `fn` reports
// failure through its Value (absl::StatusOr, say), not by throwing; should it throw anyway,
// the exception reaches its own caller and each waiter runs the call again itself rather than
// waiting forever.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace zintra::zintrasync {

template <typename Key, typename Value>
class SingleFlight {
 public:
  struct Result {
    Value value;
    bool shared;  // true when the value came from another caller's execution
  };

  Result Do(const Key& key, const std::function<Value()>& fn) {
    std::shared_ptr<Call> call;
    {
      absl::MutexLock lock(&mu_);
      for (;;) {
        auto it = calls_.find(key);
        if (it == calls_.end()) break;
        std::shared_ptr<Call> running = it->second;
        mu_.Await(absl::Condition(running.get(), &Call::Finished));
        if (running->value) return Result{*running->value, true};
        // The execution ended without a value: try again, possibly as the executor.
      }
      call = std::make_shared<Call>();
      calls_.emplace(key, call);
    }
    // Publishes the outcome however fn() ends, so that waiters never hang.
    struct Finish {
      SingleFlight* self;
      const Key& key;
      Call* call;
      std::optional<Value>* value;
      ~Finish() {
        absl::MutexLock lock(&self->mu_);
        call->value = std::move(*value);
        call->finished = true;
        self->calls_.erase(key);
      }
    };
    std::optional<Value> v;
    {
      Finish finish{this, key, call.get(), &v};
      v.emplace(fn());
    }
    return Result{*call->value, false};
  }

 private:
  struct Call {
    bool Finished() const { return finished; }
    std::optional<Value> value;  // guarded by mu_
    bool finished = false;       // guarded by mu_
  };
  absl::Mutex mu_;
  std::map<Key, std::shared_ptr<Call>> calls_ ABSL_GUARDED_BY(mu_);
};

}  // namespace zintra::zintrasync
