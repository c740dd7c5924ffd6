/*
 * Carries one response from the code that makes it to the connection that sends it. Writers append
 * to body_, raise flush_seq_ and wake the connection, which collects output with Take() and
 * confirms it with Written(), or gives up with Fail(). Flush() blocks until its number is
 * confirmed, while a detached writer queues a callback under that number instead. All this state
 * is guarded by mu_, but the hooks and callbacks run after it is released, because they may call
 * back into the exchange.
 */
#include "lib/http/exchange.h"

#include <utility>
#include <vector>

namespace zintra::http::internal {

// The AsyncWriter of a detached exchange; the last reference finishes the response.
class Exchange::Detached final : public AsyncWriter {
 public:
  explicit Detached(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  ~Detached() override { ex_->AsyncFinish(""); }
  void SetStatus(int status) override { ex_->SetStatus(status); }
  void SetHeader(std::string_view name, std::string_view value) override {
    ex_->SetHeader(name, value);
  }
  void Write(std::string data, std::function<void(bool ok)> done) override {
    ex_->AsyncWrite(std::move(data), std::move(done));
  }
  void Finish(std::string last) override { ex_->AsyncFinish(std::move(last)); }

 private:
  const std::shared_ptr<Exchange> ex_;
};

Exchange::Exchange(Request req, const zintrasync::ContextPtr& parent, std::function<void()> wake,
                   absl::Duration write_timeout, size_t auto_flush_bytes)
    : req_([&] {
        req.ctx = zintrasync::Context::WithCancel(parent);
        return std::move(req);
      }()),
      wake_(std::move(wake)),
      write_timeout_(write_timeout),
      auto_flush_bytes_(auto_flush_bytes) {}

Exchange::~Exchange() { req_.ctx->Cancel(); }

void Exchange::SetStatus(int status) {
  absl::MutexLock lock(&mu_);
  // A status outside 100 to 999 is ignored and the earlier one stays, as is any change after the
  // head was taken.
  if (!head_taken_ && status >= 100 && status <= 999) status_ = status;
}

void Exchange::SetHeader(std::string_view name, std::string_view value) {
  absl::MutexLock lock(&mu_);
  if (head_taken_) return;
  std::string key(name);
  // emplace() alone would leave the old entry in place; setting a name twice must replace its
  // value.
  headers_.erase(key);
  headers_.emplace(std::move(key), std::string(value));
}

bool Exchange::Write(std::string_view data) {
  {
    absl::MutexLock lock(&mu_);
    // A cancelled request (client gone, or the server cut at its shutdown deadline) takes no
    // more output, whether or not its connection has been torn down yet.
    if (failed_ || finished_ || detached_ || req_.ctx->IsDone()) return false;
    body_.append(data);
    // True here means accepted, not sent. With a limit of 4096, four writes of 1000 bytes only
    // collect; the fifth makes 5000 and flushes them all.
    if (body_.size() < auto_flush_bytes_) return true;
  }
  return Flush();
}

bool Exchange::Flush() {
  uint64_t seq;
  {
    absl::MutexLock lock(&mu_);
    if (failed_ || finished_ || detached_ || req_.ctx->IsDone()) return false;
    // The number is this call's ticket: the wait below ends once written_seq_ reaches it, whether
    // this flush was sent alone or together with later ones.
    seq = ++flush_seq_;
  }
  wake_();
  bool ok;
  {
    absl::MutexLock lock(&mu_);
    // The connection fails the exchange when a write stalls for write_timeout; the wait is
    // bounded on its own as well so that no handler hangs on a connection that vanished.
    auto sent = [this, seq]()
                    ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return failed_ || written_seq_ >= seq; };
    if (!mu_.AwaitWithTimeout(absl::Condition(&sent), write_timeout_ * 2)) failed_ = true;
    ok = !failed_;
  }
  if (!ok) {
    req_.ctx->Cancel();
    wake_();  // lets the connection cut what it still holds of this response
  }
  return ok;
}

std::shared_ptr<AsyncWriter> Exchange::Detach() {
  std::function<void()> hold;
  {
    absl::MutexLock lock(&mu_);
    if (detached_ || finished_) return nullptr;
    detached_ = true;
    // Moved out under the lock and called outside it. release_ stays behind for AsyncFinish(),
    // which pairs with this hold.
    hold = std::move(hold_);
  }
  if (hold) hold();
  return std::make_shared<Detached>(shared_from_this());
}

void Exchange::SetDetachHooks(std::function<void()> hold, std::function<void()> release) {
  absl::MutexLock lock(&mu_);
  hold_ = std::move(hold);
  release_ = std::move(release);
}

void Exchange::AsyncWrite(std::string data, std::function<void(bool ok)> done) {
  {
    absl::MutexLock lock(&mu_);
    if (!failed_ && !finished_) {
      body_.append(data);
      // Queued before wake_(), so that Written() finds the callback however fast the connection
      // is. Clearing `done` afterwards marks the write as accepted; one that is still set was
      // refused and is told false.
      pending_.push_back({++flush_seq_, std::move(done)});
      done = nullptr;
    }
  }
  if (done) {
    done(false);
    return;
  }
  wake_();
}

void Exchange::AsyncFinish(std::string last) {
  std::function<void()> release;
  {
    absl::MutexLock lock(&mu_);
    // The writer's destructor also comes through here after an explicit Finish(); this test makes
    // that second call do nothing.
    if (!release_ && finished_) return;
    if (!failed_) body_.append(last);
    finished_ = true;
    release = std::move(release_);
    // A moved-from std::function has no specified state, so it is emptied by hand; release must
    // run once.
    release_ = nullptr;
  }
  // Take() does not look at the context, so the last bytes still go out after this cancel.
  req_.ctx->Cancel();
  wake_();
  if (release) release();
}

// After a normal return a detached response belongs to its AsyncWriter and is left alone. On
// failure the outcome depends on the head: if it was taken, the status can no longer change and
// the exchange fails; if not, everything collected so far is replaced by a 500 answer.
void Exchange::Finish(bool failed) {
  std::deque<PendingWrite> cut;
  {
    absl::MutexLock lock(&mu_);
    if (detached_ && !failed) return;
    if (detached_) {
      failed_ = true;
      cut.swap(pending_);
    } else if (failed) {
      if (head_taken_) {
        failed_ = true;
      } else {
        status_ = 500;
        headers_.clear();
        headers_.emplace("Content-Type", "text/plain; charset=utf-8");
        body_ = "internal server error\n";
      }
    }
    if (!detached_) finished_ = true;
  }
  for (PendingWrite& p : cut) {
    if (p.done) p.done(false);
  }
  req_.ctx->Cancel();
  wake_();
}

std::optional<Exchange::Output> Exchange::Take() {
  absl::MutexLock lock(&mu_);
  if (failed_ || fin_taken_) return std::nullopt;
  bool flush = flush_seq_ > taken_seq_;
  if (!flush && !finished_) return std::nullopt;
  Output out;
  if (!head_taken_) {
    out.head = true;
    out.status = status_;
    out.headers = headers_;
    // False when the response was finished before the first Take(): `data` then holds the whole
    // body.
    out.streaming = !finished_;
    head_taken_ = true;
  }
  out.data = std::move(body_);
  body_.clear();
  out.fin = finished_;
  // The end is handed out once. After "ab" was taken by a flush, a finish yields one more Output
  // with empty data and fin set, and then nullopt.
  fin_taken_ = finished_;
  taken_seq_ = flush_seq_;
  return out;
}

void Exchange::Written() {
  std::vector<std::function<void(bool)>> sent;
  {
    absl::MutexLock lock(&mu_);
    // Confirms everything taken so far, so the connection must not call Take() again before the
    // previous output is written. With writes 1 to 3 queued and 2 taken, callbacks 1 and 2 run and
    // 3 stays.
    written_seq_ = taken_seq_;
    while (!pending_.empty() && pending_.front().seq <= written_seq_) {
      sent.push_back(std::move(pending_.front().done));
      pending_.pop_front();
    }
  }
  for (auto& done : sent) {
    if (done) done(true);
  }
}

void Exchange::Fail() {
  std::deque<PendingWrite> cut;
  {
    absl::MutexLock lock(&mu_);
    failed_ = true;
    // Swapping empties the queue under the lock, so each callback is reported once even if Fail()
    // is called again or races with Written().
    cut.swap(pending_);
  }
  req_.ctx->Cancel();
  for (PendingWrite& p : cut) {
    if (p.done) p.done(false);
  }
}

bool Exchange::failed() const {
  absl::MutexLock lock(&mu_);
  return failed_;
}

}  // namespace zintra::http::internal
