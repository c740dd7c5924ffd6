/*
 * Collects a handler's response under one mutex and passes it to the connection in pieces. Flush()
 * raises flush_seq_, wakes the connection and waits; Take() copies that number to taken_seq_, and
 * Written() copies it on to written_seq_, which releases the waiter. Status and headers are fixed
 * by the first Take(), and failed_ is never reset.
 */
#include "lib/http/exchange.h"

#include <utility>

namespace zintra::http::internal {

Exchange::Exchange(Request req, const zintrasync::ContextPtr& parent, std::function<void()> wake,
                   absl::Duration write_timeout, size_t auto_flush_bytes)
    : req_([&] {
        // req_ is const, so the context has to be set before the move.
        req.ctx = zintrasync::Context::WithCancel(parent);
        return std::move(req);
      }()),
      wake_(std::move(wake)),
      write_timeout_(write_timeout),
      auto_flush_bytes_(auto_flush_bytes) {}

Exchange::~Exchange() { req_.ctx->Cancel(); }

void Exchange::SetStatus(int status) {
  absl::MutexLock lock(&mu_);
  if (!head_taken_ && status >= 100 && status <= 999) status_ = status;
}

void Exchange::SetHeader(std::string_view name, std::string_view value) {
  absl::MutexLock lock(&mu_);
  if (head_taken_) return;
  std::string key(name);
  // emplace alone would not replace an earlier value.
  headers_.erase(key);
  headers_.emplace(std::move(key), std::string(value));
}

bool Exchange::Write(std::string_view data) {
  {
    absl::MutexLock lock(&mu_);
    if (failed_ || finished_) return false;
    body_.append(data);
    // True here means buffered, not sent. The lock ends before Flush(), which takes it again.
    if (body_.size() < auto_flush_bytes_) return true;
  }
  return Flush();
}

bool Exchange::Flush() {
  uint64_t seq;
  {
    absl::MutexLock lock(&mu_);
    if (failed_ || finished_) return false;
    seq = ++flush_seq_;
  }
  wake_();
  bool ok;
  {
    absl::MutexLock lock(&mu_);
    // The connection fails the exchange when a write stalls for write_timeout; the wait is
    // bounded on its own as well so that no handler hangs on a connection that vanished.
    auto sent = [this, seq]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return failed_ || written_seq_ >= seq;
    };
    if (!mu_.AwaitWithTimeout(absl::Condition(&sent), write_timeout_ * 2)) failed_ = true;
    ok = !failed_;
  }
  if (!ok) {
    req_.ctx->Cancel();
    wake_();  // lets the connection cut what it still holds of this response
  }
  return ok;
}

void Exchange::Finish(bool failed) {
  {
    absl::MutexLock lock(&mu_);
    if (failed) {
      // Once the head is out the status cannot change, so the response is cut; before that, the
      // error page replaces whatever was buffered.
      if (head_taken_) {
        failed_ = true;
      } else {
        status_ = 500;
        headers_.clear();
        headers_.emplace("Content-Type", "text/plain; charset=utf-8");
        body_ = "internal server error\n";
      }
    }
    finished_ = true;
  }
  req_.ctx->Cancel();
  wake_();
}

std::optional<Exchange::Output> Exchange::Take() {
  absl::MutexLock lock(&mu_);
  if (failed_ || fin_taken_) return std::nullopt;
  bool flush = flush_seq_ > taken_seq_;
  // Data nobody flushed stays buffered until the handler finishes.
  if (!flush && !finished_) return std::nullopt;
  Output out;
  if (!head_taken_) {
    out.head = true;
    out.status = status_;
    out.headers = headers_;
    out.streaming = !finished_;
    head_taken_ = true;
  }
  out.data = std::move(body_);
  body_.clear();
  out.fin = finished_;
  fin_taken_ = finished_;
  taken_seq_ = flush_seq_;
  return out;
}

void Exchange::Written() {
  absl::MutexLock lock(&mu_);
  // Uses taken_seq_, not flush_seq_: with 2 taken and 3 asked for, the third flush keeps waiting.
  written_seq_ = taken_seq_;
}

void Exchange::Fail() {
  {
    absl::MutexLock lock(&mu_);
    failed_ = true;
  }
  req_.ctx->Cancel();
}

bool Exchange::failed() const {
  absl::MutexLock lock(&mu_);
  return failed_;
}

}  // namespace zintra::http::internal
