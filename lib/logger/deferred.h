// Deferred log writes: the lines a thread writes inside a DeferWrites scope are gathered and
// reach their output together when the thread's outermost scope ends, instead of with one
// write(2) each. An event loop opens a scope around each burst of handlers it runs, so that a
// loaded server writes its per-request lines in a few large writes rather than one per request.
//
// A BufferedSink is the output side: it sits in front of a real sink (standard error, a log
// file) and holds one buffer for it, shared by all threads.
//   - Order: lines reach the real sink in the order their Write calls happened, whichever
//     thread made them and whether or not it was deferring: a write outside any scope first
//     sends what is pending. So the lines of one connection, whose requests follow one another,
//     keep their order even when its requests run on different threads.
//   - Bound: a scope holds at most kMaxPendingBytes per sink; the write that passes it sends
//     everything at once.
//   - Loss: Logger::Fatal sends the pending lines of its own sink before it exits, and the
//     sink's destructor sends its own. Lines pending when the process dies otherwise (a crash,
//     SIGKILL, an _exit elsewhere, or Fatal through another sink) are lost: what the threads'
//     current bursts wrote, under kMaxPendingBytes per sink. A process that ends normally has
//     no scope open once its event loops returned.
//
// Thread-safe. DeferWrites is per thread and nests.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "lib/logger/logger.h"

namespace zintra::logger {

class BufferedSink final : public Sink, public std::enable_shared_from_this<BufferedSink> {
 public:
  static constexpr size_t kMaxPendingBytes = 64 * 1024;

  explicit BufferedSink(std::shared_ptr<Sink> out);
  ~BufferedSink() override;

  // Outside a DeferWrites scope: the pending lines and this one are sent now, and the status is
  // the real sink's. Inside one: buffered (OK); sent when the scope ends.
  absl::Status Write(std::string_view line) override;
  absl::Status Flush() override;

 private:
  // Sends what is pending; write_mu_ held.
  absl::Status SendPendingLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(write_mu_);

  const std::shared_ptr<Sink> out_;
  absl::Mutex write_mu_;  // serialises the writes to out_, so that they follow buffer order
  std::string sending_ ABSL_GUARDED_BY(write_mu_);
  absl::Mutex mu_ ABSL_ACQUIRED_AFTER(write_mu_);  // held only to append or take lines
  std::string pending_ ABSL_GUARDED_BY(mu_);
};

// While one is open on a thread, that thread's writes to BufferedSinks are held back; when the
// thread's outermost one closes, every BufferedSink it wrote to sends its pending lines.
class DeferWrites {
 public:
  DeferWrites();
  ~DeferWrites();
  DeferWrites(const DeferWrites&) = delete;
  DeferWrites& operator=(const DeferWrites&) = delete;
};

}  // namespace zintra::logger
