// SingleFlight<Key, Value>: collapses concurrent calls with the same key into one execution;
// every caller that arrives while a call for its key runs gets that call's value.
//
// Thread-safe. `fn` runs on the thread of the first caller, with no lock held.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace zintra::zintrasync {

template <typename Key, typename Value>
class SingleFlight {
 public:
  struct Result {
    Value value;
    bool shared;  // true when the value came from another caller's execution
  };

  Result Do(const Key& key, const std::function<Value()>& fn) {
    std::unique_lock<std::mutex> lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> call = it->second;
      call->cv.wait(lock, [&] { return call->value.has_value(); });
      return Result{*call->value, true};
    }
    auto call = std::make_shared<Call>();
    calls_.emplace(key, call);
    lock.unlock();
    std::optional<Value> v;
    try {
      v.emplace(fn());
    } catch (...) {
      lock.lock();
      calls_.erase(key);
      // Waiters retry on their own: they see no value and no entry.
      call->failed = true;
      call->cv.notify_all();
      throw;
    }
    lock.lock();
    call->value = v;
    calls_.erase(key);
    call->cv.notify_all();
    return Result{std::move(*v), false};
  }

 private:
  struct Call {
    std::condition_variable cv;
    std::optional<Value> value;
    bool failed = false;
  };
  std::mutex mu_;  // guards calls_
  std::map<Key, std::shared_ptr<Call>> calls_;
};

}  // namespace zintra::zintrasync
