// ChunkPipe: hands the chunks of one download from the receiving thread to a consumer (the
// writing thread, the hashing thread).
//
// Receiving (gRPC and TLS), writing (write(2)) and hashing (MD5) each cost a good part of a
// download; running them side by side lets it go at the speed of the slowest. The pipe holds at
// most `capacity` chunks; the producer waits while it is full until the consumer takes one or gives
// up (Fail), and the consumer waits while it is empty until a chunk arrives or the producer is done
// (Close), so neither waits on a peer that has stopped.
//
// Thread-safe: one producer and one consumer.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace zintra::file {

template <typename T>
class ChunkPipe {
 public:
  explicit ChunkPipe(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // Producer: queues `chunk`; false once the consumer has failed (the chunk is dropped).
  bool Push(T chunk) ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock l(&mu_);
    mu_.Await(absl::Condition(this, &ChunkPipe::CanPushLocked));
    if (failed_) return false;
    chunks_.push_back(std::move(chunk));
    return true;
  }
  // Producer: no more chunks.
  void Close() ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock l(&mu_);
    closed_ = true;
  }
  // Consumer: the next chunk, or nullopt once the producer has closed and all are taken.
  std::optional<T> Pop() ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock l(&mu_);
    mu_.Await(absl::Condition(this, &ChunkPipe::CanPopLocked));
    if (chunks_.empty()) return std::nullopt;
    T c = std::move(chunks_.front());
    chunks_.pop_front();
    return c;
  }
  // Consumer: gives up; the producer's pushes fail from now on.
  void Fail() ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock l(&mu_);
    failed_ = true;
    chunks_.clear();
  }
  bool failed() const ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock l(&mu_);
    return failed_;
  }

 private:
  bool CanPushLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return failed_ || chunks_.size() < capacity_;
  }
  bool CanPopLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return closed_ || !chunks_.empty();
  }

  const size_t capacity_;
  mutable absl::Mutex mu_;  // pipeLock: guards the fields below
  std::deque<T> chunks_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  bool failed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace zintra::file
