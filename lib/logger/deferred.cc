#include "lib/logger/deferred.h"

#include <utility>
#include <vector>

namespace zintra::logger {
namespace {

// A buffer grown by one large line is not kept beyond this.
constexpr size_t kKeptCapacity = 4 * BufferedSink::kMaxPendingBytes;

// This thread's open DeferWrites scopes, and the sinks it left lines in since its outermost
// scope opened. A sink is held here until then, so it cannot go while it has lines to send.
thread_local int t_depth = 0;
thread_local std::vector<std::shared_ptr<BufferedSink>> t_owed;

void Owe(std::shared_ptr<BufferedSink> sink) {
  for (const auto& s : t_owed) {
    if (s == sink) return;
  }
  t_owed.push_back(std::move(sink));
}

// Each line of `lines` on its own, after the sink refused them together without writing any
// (a log file refuses one write larger than itself, which a batch of lines may be).
absl::Status WriteEach(Sink& out, std::string_view lines) {
  absl::Status first;
  while (!lines.empty()) {
    size_t end = lines.find('\n');
    end = end == std::string_view::npos ? lines.size() : end + 1;
    if (absl::Status s = out.Write(lines.substr(0, end)); !s.ok() && first.ok()) first = s;
    lines.remove_prefix(end);
  }
  return first;
}

}  // namespace

BufferedSink::BufferedSink(std::shared_ptr<Sink> out) : out_(std::move(out)) {}

BufferedSink::~BufferedSink() {
  absl::MutexLock lock(&write_mu_);
  (void)SendPendingLocked();
}

absl::Status BufferedSink::Write(std::string_view line) {
  if (t_depth > 0) {
    bool first;
    bool full;
    {
      absl::MutexLock lock(&mu_);
      // Whoever finds the buffer empty sends it at its scope's end; lines others add meanwhile
      // go with it.
      first = pending_.empty();
      pending_.append(line);
      full = pending_.size() >= kMaxPendingBytes;
    }
    if (full) return Flush();
    if (first) Owe(shared_from_this());
    return absl::OkStatus();
  }
  absl::MutexLock lock(&write_mu_);
  {
    absl::MutexLock plock(&mu_);
    if (!pending_.empty()) {
      pending_.append(line);
      line = {};
    }
  }
  if (line.empty()) return SendPendingLocked();
  return out_->Write(line);
}

absl::Status BufferedSink::Flush() {
  absl::MutexLock lock(&write_mu_);
  return SendPendingLocked();
}

absl::Status BufferedSink::SendPendingLocked() {
  {
    absl::MutexLock lock(&mu_);
    if (pending_.empty()) return absl::OkStatus();
    sending_.swap(pending_);
    if (pending_.capacity() > kKeptCapacity) std::string().swap(pending_);
  }
  absl::Status s = out_->Write(sending_);
  if (absl::IsInvalidArgument(s)) s = WriteEach(*out_, sending_);
  sending_.clear();
  if (sending_.capacity() > kKeptCapacity) std::string().swap(sending_);
  return s;
}

DeferWrites::DeferWrites() { ++t_depth; }

DeferWrites::~DeferWrites() {
  if (--t_depth > 0 || t_owed.empty()) return;
  // A flush may log (and so owe) again; those lines go out at once, outside any scope.
  std::vector<std::shared_ptr<BufferedSink>> owed;
  owed.swap(t_owed);
  for (const auto& sink : owed) (void)sink->Flush();
  owed.clear();
  if (t_owed.empty()) owed.swap(t_owed);  // keeps the vector's storage for the next scope
}

}  // namespace zintra::logger
