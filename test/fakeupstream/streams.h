// The two server-stream reactors of FakeUpstream (Task.Pull, File.Get). Every decision is
// taken under Impl::mu; the gRPC operation it implies (StartWrite or Finish) is started after
// the lock is released. While a write is outstanding no Finish is started, so the reactor
// cannot be deleted (OnDone) between the decision and the operation.
#pragma once

#include <deque>
#include <string>

#include "test/fakeupstream/impl.h"

namespace zintra::fakeupstream {

template <class Msg>
class StreamCall : public grpc::ServerWriteReactor<Msg>, public Stream {
 public:
  // Registers itself in impl->streams.
  explicit StreamCall(FakeUpstream::Impl* impl) : impl_(impl) {
    absl::MutexLock l(&impl_->mu);
    impl_->streams.insert(this);
  }

  // Requires impl->mu.
  Step PumpLocked() {
    if (writing_ || finish_sent_) return Step::kNone;
    if (!end_requested_ && NextLocked(&current_)) {
      writing_ = true;
      return Step::kWrite;
    }
    if (!end_requested_) return Step::kNone;
    finish_sent_ = true;
    return Step::kFinish;
  }

  Step EndAndPumpLocked(grpc::Status status) override {
    EndLocked(std::move(status));
    return PumpLocked();
  }

  void Run(Step step) override {
    if (step == Step::kWrite) this->StartWrite(&current_);
    if (step == Step::kFinish) this->Finish(end_status_);
  }

  // The reactions below run on gRPC callback threads without locks held.
  void OnWriteDone(bool ok) override {
    Step step;
    {
      absl::MutexLock l(&impl_->mu);
      writing_ = false;
      WrittenLocked(ok, current_);
      if (!ok) EndLocked(grpc::Status::CANCELLED);
      step = PumpLocked();
    }
    Run(step);
  }

  void OnCancel() override {
    Step step;
    {
      absl::MutexLock l(&impl_->mu);
      step = EndAndPumpLocked(grpc::Status::CANCELLED);
    }
    Run(step);
  }

  void OnDone() override {
    {
      absl::MutexLock l(&impl_->mu);
      impl_->streams.erase(this);
    }
    delete this;
  }

 protected:
  // Requires impl->mu. Fills `msg` and returns true to write it; otherwise returns false,
  // having called EndLocked to finish or not to wait for more.
  virtual bool NextLocked(Msg* msg) = 0;
  // Requires impl->mu. The outcome of writing `msg`.
  virtual void WrittenLocked(bool ok, const Msg& msg) {
    (void)ok;
    (void)msg;
  }
  // Requires impl->mu. Called once, when the stream is asked to end.
  virtual void EndedLocked() {}

  // Requires impl->mu. The first request wins.
  void EndLocked(grpc::Status status) {
    if (end_requested_) return;
    end_requested_ = true;
    end_status_ = std::move(status);
    EndedLocked();
  }

  FakeUpstream::Impl* const impl_;  // not owned; outlives every call

 private:
  // Guarded by impl_->mu.
  bool writing_ = false;
  bool end_requested_ = false;
  bool finish_sent_ = false;
  grpc::Status end_status_;
  Msg current_;
};

// Task.Pull: writes the tasks routed to it, never ends by itself.
class PullCall final : public StreamCall<remote::TaskRequest> {
 public:
  // Takes the pending tasks meant for `id` and joins Impl::pulls.
  PullCall(FakeUpstream::Impl* impl, std::string id);

  const std::string& id() const { return id_; }
  // Requires impl->mu.
  void QueueLocked(FakeUpstream::Impl::PendingTask task) { queue_.push_back(std::move(task)); }

 protected:
  bool NextLocked(remote::TaskRequest* msg) override ABSL_EXCLUSIVE_LOCKS_REQUIRED(impl_->mu);
  void WrittenLocked(bool ok, const remote::TaskRequest& msg) override
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(impl_->mu);
  void EndedLocked() override ABSL_EXCLUSIVE_LOCKS_REQUIRED(impl_->mu);

 private:
  const std::string id_;
  std::deque<FakeUpstream::Impl::PendingTask> queue_;  // guarded by impl_->mu
  std::string in_flight_pull_id_;                      // guarded by impl_->mu
};

// File.Get: writes one file in chunks, then ends (or fails, or stalls) as its FileSpec says.
class FileCall final : public StreamCall<remote::FileContent> {
 public:
  FileCall(FakeUpstream::Impl* impl, FileSpec spec) : StreamCall(impl), spec_(std::move(spec)) {}
  ~FileCall() override;

  // Requires impl->mu. A stalled stream goes on to the end of its file at the next pump.
  void ResumeLocked() { spec_.fail_after = -1; }

 protected:
  bool NextLocked(remote::FileContent* msg) override;

 private:
  FileSpec spec_;      // fail_after guarded by impl_->mu
  size_t offset_ = 0;  // guarded by impl_->mu
  int sent_ = 0;       // guarded by impl_->mu
  int fd_ = -1;        // content_path, opened at the first chunk; guarded by impl_->mu
};

}  // namespace zintra::fakeupstream
