#include "agent/rpc/remote/file.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "agent/lib/agentttl/agentttl.h"
#include "agent/rpc/remote/executor.h"
#include "lib/grpcutils/addr.h"

namespace zintra::remoterpc {

size_t RelayMessageSize(size_t chunk_size, int64_t limit_bits_per_second, int64_t max_send_bytes) {
  // The message's own framing: the field's tag and length (at most 1 + 5 bytes).
  constexpr int64_t kFraming = 8;
  int64_t bytes = static_cast<int64_t>(kRelayMessage);
  if (limit_bits_per_second > 0) bytes = std::min(bytes, limit_bits_per_second / 8 / 16);
  if (max_send_bytes > 0) bytes = std::min(bytes, max_send_bytes - kFraming);
  return std::max<size_t>({chunk_size, 1, static_cast<size_t>(std::max<int64_t>(bytes, 0))});
}

namespace {

// One File.Get stream. Owned by itself (self_) from Start() until the runtime is done with it;
// every closure queued on the worker pool holds a shared reference, so a pause that outlives
// the call only delays the destruction.
//
// At most one of these is active at a time: a pool closure (open or step, running_), a write
// in flight (writing_), or a pause (neither; the timed closure is queued). The reader is used
// only by whoever is active, and closed by whoever finishes the stream.
class FileStream final : public grpc::ServerWriteReactor<::remote::FileContent>,
                         public std::enable_shared_from_this<FileStream> {
 public:
  FileStream(const HandlerEnv& env, FileSource& files, std::string path, std::string addr,
             int64_t ttl)
      : env_(env), files_(files), path_(std::move(path)), addr_(std::move(addr)), ttl_(ttl) {}

  ~FileStream() override { CloseReader(); }

  void Start() {
    self_ = shared_from_this();
    auto keep = self_;
    if (!env_.executor->Post([keep] { keep->Open(); })) {
      FinishOnce(grpc::Status(grpc::StatusCode::UNAVAILABLE, "proxy is stopping"));
    }
  }

  void OnWriteDone(bool ok) override {
    {
      absl::MutexLock lock(&mu_);
      writing_ = false;
    }
    if (!ok) {
      env_.log->Error("send file to agent fail", {{"error", "stream write failed"}});
      FinishOnce(grpc::Status(grpc::StatusCode::UNAVAILABLE, "send file to agent fail"));
      return;
    }
    Schedule(absl::ZeroDuration(), false);
  }

  void OnCancel() override {
    bool finish = false;
    {
      absl::MutexLock lock(&mu_);
      cancelled_ = true;
      // Paused: nobody else would end it before the pause is over.
      finish = !writing_ && !running_;
    }
    if (finish) FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "context canceled"));
  }

  void OnDone() override { self_.reset(); }

 private:
  // Runs Step(after_limit) on the pool after `delay`.
  void Schedule(absl::Duration delay, bool after_limit) {
    auto keep = shared_from_this();
    auto step = [keep, after_limit] { keep->Step(after_limit); };
    const bool posted = delay <= absl::ZeroDuration() ? env_.executor->Post(std::move(step))
                                                      : env_.executor->PostAfter(delay, step);
    if (!posted) FinishOnce(grpc::Status(grpc::StatusCode::UNAVAILABLE, "proxy is stopping"));
  }

  // Marks a pool closure active; false when the stream is over or must end now.
  bool Enter() {
    bool cancelled = false;
    {
      absl::MutexLock lock(&mu_);
      if (finished_) return false;
      cancelled = cancelled_;
      if (!cancelled) running_ = true;
    }
    if (cancelled) FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "context canceled"));
    return !cancelled;
  }
  void Leave() {
    absl::MutexLock lock(&mu_);
    running_ = false;
  }

  void Open() {
    if (!Enter()) return;
    absl::StatusOr<std::unique_ptr<FileReader>> reader = absl::InternalError("");
    try {
      reader = files_.GetFileReader(agentttl::GetNewTTLCtx(zintrasync::Context::Background(), ttl_),
                                    path_);
    } catch (...) {
      Leave();
      FinishOnce(HandlerFault());
      return;
    }
    if (!reader.ok() || *reader == nullptr) {
      Leave();
      FinishOnce(NormalError(reader.ok() ? absl::InternalError("open file reader fail")
                                         : reader.status()));
      return;
    }
    {
      absl::MutexLock lock(&mu_);
      reader_ = std::move(*reader);
    }
    Leave();
    Step(false);
  }

  void Step(bool after_limit) {
    if (!Enter()) return;
    const size_t chunk = RelayMessageSize(
        env_.chunk_size, env_.bandwidth ? env_.bandwidth->GetBandwidth() : 0, env_.max_send_bytes);
    if (!after_limit && env_.bandwidth != nullptr &&
        !env_.bandwidth->Allow(static_cast<int64_t>(chunk))) {
      env_.log->Info("rate limit", {{"path", path_}, {"addr", addr_}});
      Leave();
      Schedule(env_.read_wait, true);
      return;
    }
    // The message's own bytes are the stream's one buffer: its capacity stays between chunks.
    std::string* buf = content_.mutable_chunk();
    buf->resize(chunk);
    absl::StatusOr<size_t> n = absl::InternalError("");
    try {
      n = reader_->Read(absl::MakeSpan(buf->data(), buf->size()));
    } catch (...) {
      Leave();
      FinishOnce(HandlerFault());
      return;
    }
    if (!n.ok()) {
      Leave();
      FinishOnce(IsEndOfFile(n.status()) ? grpc::Status::OK : NormalError(n.status()));
      return;
    }
    if (*n == 0) {
      env_.log->Debug("file is writing, wait a moment", {{"path", path_}});
      Leave();
      Schedule(env_.read_wait, false);
      return;
    }
    buf->resize(std::min(*n, chunk));
    bool cancelled = false;
    {
      absl::MutexLock lock(&mu_);
      running_ = false;
      cancelled = cancelled_;
      if (!cancelled) writing_ = true;
    }
    if (cancelled) {
      FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "context canceled"));
      return;
    }
    StartWrite(&content_);
  }

  void CloseReader() {
    std::unique_ptr<FileReader> reader;
    {
      absl::MutexLock lock(&mu_);
      reader = std::move(reader_);
    }
    if (reader) reader->Close();
  }

  void FinishOnce(const grpc::Status& status) {
    {
      absl::MutexLock lock(&mu_);
      if (finished_) return;
      finished_ = true;
    }
    CloseReader();
    Finish(status);
  }

  const HandlerEnv& env_;
  FileSource& files_;
  const std::string path_;
  const std::string addr_;
  const int64_t ttl_;

  absl::Mutex mu_;
  bool running_ ABSL_GUARDED_BY(mu_) = false;
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
  bool finished_ ABSL_GUARDED_BY(mu_) = false;
  // Set under mu_; read without it only by the active closure (see above).
  std::unique_ptr<FileReader> reader_;
  ::remote::FileContent content_;
  std::shared_ptr<FileStream> self_;
};

template <typename T>
class RefusedWrite final : public grpc::ServerWriteReactor<T> {
 public:
  explicit RefusedWrite(const grpc::Status& status) { this->Finish(status); }
  void OnDone() override { delete this; }
};

}  // namespace

grpc::ServerWriteReactor<::remote::FileContent>* FileServer::Get(grpc::CallbackServerContext* ctx,
                                                                 const ::remote::FilePath* req) {
  env_.log->Debug("recv file get request", {{"path", req->path()}});
  absl::StatusOr<std::string> addr = grpcutils::GetClientAddr(ctx);
  if (!addr.ok()) return new RefusedWrite<::remote::FileContent>(NormalError(addr.status()));
  absl::StatusOr<int64_t> ttl = agentttl::LoopCheck(*ctx, env_.max_ttl);
  if (!ttl.ok()) return new RefusedWrite<::remote::FileContent>(PlainError(ttl.status()));
  auto stream = std::make_shared<FileStream>(env_, files_, req->path(), *addr, *ttl);
  stream->Start();
  return stream.get();
}

}  // namespace zintra::remoterpc
