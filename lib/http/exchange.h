// Exchange: one request and its response, shared between the connection that carries it
// (HTTP/1.1 or one HTTP/2 stream) and the handler thread that answers it. It is the
// ResponseWriter the handler sees.
//
// The handler side writes into a buffer; Flush() asks the connection to send what is
// buffered and waits until it has gone out (backpressure), the connection failed, or twice
// the write time-out passed. The connection side takes output with Take() on its strand,
// reports it sent with Written(), and calls Fail() when the client is gone or the connection
// is cut, which also cancels the request context.
//
// Detach() turns the handler side into an AsyncWriter: each write queues its data and asks the
// connection to send it, and its callback runs when Written() or Fail() comes, on the
// connection's strand. No thread waits for a detached response.
//
// Internal to lib/http. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "lib/http/http.h"

namespace zintra::http::internal {

class Exchange final : public ResponseWriter, public std::enable_shared_from_this<Exchange> {
 public:
  // `wake` runs on the handler thread, without a lock held, whenever output is ready; it must
  // post the real work onto the connection's strand.
  Exchange(Request req, const zintrasync::ContextPtr& parent, std::function<void()> wake,
           absl::Duration write_timeout, size_t auto_flush_bytes);
  ~Exchange() override;

  const Request& request() const { return req_; }

  // ResponseWriter, for the handler thread.
  void SetStatus(int status) override;
  void SetHeader(std::string_view name, std::string_view value) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  std::shared_ptr<AsyncWriter> Detach() override;

  // Set before the handler runs: `hold` runs when the handler detaches the response (on the
  // handler's thread, before it returns), `release` once the detached response has ended.
  void SetDetachHooks(std::function<void()> hold, std::function<void()> release);

  // The handler returned (handler thread). `failed` (it threw): answer 500 if nothing was
  // sent yet, otherwise cut the response. A detached response that did not fail goes on.
  void Finish(bool failed);

  struct Output {
    bool head = false;  // status and headers are to be sent now (the first output)
    int status = 200;
    Headers headers;
    bool streaming = false;  // the head goes out before the end: length unknown
    std::string data;
    bool fin = false;  // nothing follows
  };
  // Connection side: what is to be sent now, or nullopt.
  std::optional<Output> Take();
  // Everything taken so far has been sent.
  void Written();
  void Fail();
  bool failed() const;

 private:
  class Detached;
  struct PendingWrite {
    uint64_t seq;  // the flush that carries it
    std::function<void(bool ok)> done;
  };

  void AsyncWrite(std::string data, std::function<void(bool ok)> done);
  void AsyncFinish(std::string last);

  const Request req_;
  const std::function<void()> wake_;
  const absl::Duration write_timeout_;
  const size_t auto_flush_bytes_;

  mutable absl::Mutex mu_;  // guards the response state below
  int status_ ABSL_GUARDED_BY(mu_) = 200;
  Headers headers_ ABSL_GUARDED_BY(mu_);
  std::string body_ ABSL_GUARDED_BY(mu_);  // written, not taken yet
  bool head_taken_ ABSL_GUARDED_BY(mu_) = false;
  bool fin_taken_ ABSL_GUARDED_BY(mu_) = false;
  bool finished_ ABSL_GUARDED_BY(mu_) = false;
  bool failed_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t flush_seq_ ABSL_GUARDED_BY(mu_) = 0;    // flushes asked for
  uint64_t taken_seq_ ABSL_GUARDED_BY(mu_) = 0;    // flushes covered by Take()
  uint64_t written_seq_ ABSL_GUARDED_BY(mu_) = 0;  // flushes covered by Written()
  bool detached_ ABSL_GUARDED_BY(mu_) = false;
  std::deque<PendingWrite> pending_ ABSL_GUARDED_BY(mu_);  // detached writes not sent yet
  std::function<void()> hold_ ABSL_GUARDED_BY(mu_);
  std::function<void()> release_ ABSL_GUARDED_BY(mu_);  // emptied when it ran
};

}  // namespace zintra::http::internal
