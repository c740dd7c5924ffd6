// Http1Conn: the limits on a request being read (time-outs, minimum body rate, slow slots)
// and the close of an idle connection during a stop.
#include <algorithm>

#include "lib/http/http1_conn.h"

namespace zintra::http::internal {
using boost::system::error_code;

void Http1Conn::CloseIfIdle() {
  if (closed_ || lingering_ || ex_ || in_request_ || writing_) return;
  // Idle between requests. Bytes already on their way are a request to answer first: the
  // read waiting for the next request takes them.
  error_code ec;
  if (socket_.available(ec) > 0 && !ec) return;
  // A client that just had an answer may be sending its next request right now.
  absl::Duration left = last_done_ + host_.options().stop_idle_grace - absl::Now();
  if (left <= absl::ZeroDuration()) return Close();
  read_timer_.Arm(this, left, &Http1Conn::CloseIfIdle);
}

void Http1Conn::ArmRequestTimer() {
  const ServerOptions& opts = host_.options();
  absl::Time at = body_phase_ ? BodyDeadline(opts, body_start_, body_received_)
                              : request_start_ + opts.read_header_timeout;
  if (!slow_slot_) at = std::min(at, request_start_ + opts.slow_request_after);
  read_timer_.Arm(this, std::max(at - absl::Now(), absl::ZeroDuration()),
                  &Http1Conn::OnRequestTimer);
}

void Http1Conn::OnRequestTimer() {
  const ServerOptions& opts = host_.options();
  absl::Time now = absl::Now();
  if (!slow_slot_ && now >= request_start_ + opts.slow_request_after) {
    // Slow requests may not take every connection slot.
    if (!host_.slow_slots().TryTake()) return Expire();
    slow_slot_ = true;
  }
  absl::Time deadline = body_phase_ ? BodyDeadline(opts, body_start_, body_received_)
                                    : request_start_ + opts.read_header_timeout;
  if (now >= deadline) return Expire();
  ArmRequestTimer();
}

void Http1Conn::Expire() {
  timed_out_ = true;
  error_code ec;
  socket_.cancel(ec);  // the read in flight ends and answers 408
}

void Http1Conn::EndRequest() {
  in_request_ = false;
  if (slow_slot_) {
    slow_slot_ = false;
    host_.slow_slots().Give();
  }
}

}  // namespace zintra::http::internal
