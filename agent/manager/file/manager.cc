#include "agent/manager/file/manager.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "agent/manager/file/filter.h"
#include "agent/manager/file/pipe.h"
#include "grpcpp/client_context.h"
#include "lib/grpcutils/context.h"
#include "lib/grpcutils/error.h"
#include "lib/utils/status_macros.h"
#include "lib/utils/timer.h"
#include "lib/zintrafile/md5.h"
#include "lib/zintrasync/signal.h"
#include "pb/remote/file.grpc.pb.h"

namespace zintra::file {
namespace {

using zintrafile::FileState;

// Chunks in flight from the receiving thread to each storing thread of one download.
constexpr size_t kPipeChunks = 16;

void SetGauge(const std::function<void(double)>& g, double v) {
  if (g) g(v);
}

// Writes all of `data` to `fd`.
absl::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return zintrafile::ErrnoStatus(errno, "write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return absl::OkStatus();
}

}  // namespace

FileManager::FileManager(upstream::ConnProvider& up, ConfigSource& config, Settings settings,
                         const logger::Logger& log, const utils::Clock& clock, Gauges gauges)
    : up_(up),
      config_(config),
      settings_(std::move(settings)),
      log_(log),
      clock_(clock),
      gauges_(std::move(gauges)),
      store_(settings_.root_dirs, settings_.write_timeout, clock),
      fetch_queue_(settings_.fetch_queue_size),
      lifetime_(zintrasync::Context::WithCancel(zintrasync::Context::Background())),
      fetcher_(
          "file-fetch", &fetch_queue_.Readable(),
          [this](const zintrasync::ContextPtr& c) { FetchFileToLocal(c); }, settings_.worker_idle),
      // No linger: the next pass is a whole sync_interval away.
      syncer_(
          "file-sync", nullptr, [this](const zintrasync::ContextPtr&) { SyncConfigFiles(); },
          absl::ZeroDuration()) {
  dl_room_.Set();
}

FileManager::~FileManager() {
  Stop();
  lifetime_->Cancel();
  std::map<uint64_t, std::thread> threads;
  {
    absl::MutexLock lock(&threads_lock_);
    threads.swap(reader_fetches_);
  }
  for (auto& [id, t] : threads) t.join();
}

absl::Status FileManager::Run(const zintrasync::ContextPtr& ctx) {
  log_.Info("run fileManager");
  // Cleaning is a walk of the local store, short enough for the clock's timer; the sync may
  // wait for room in the fetch queue, so the tick only hands it to its own thread. Nothing is
  // set up after a Stop().
  if (!timed_.Add(
          clock_.timer().Every(settings_.clean_interval, [this] { CleanExpiredFiles(); })) ||
      !timed_.Add(clock_.timer().Every(settings_.sync_interval, [this] { syncer_.Notify(); }))) {
    return absl::OkStatus();
  }
  if (settings_.fetch_worker > 0) fetcher_.Start(ctx);
  syncer_.Start(ctx);
  // The timed work ends with the run context, not once the downloads in flight are over.
  on_end_ = ctx->OnCancel([this] {
    log_.Info("fetchFileToLocal exit with parent cancel");
    timed_.CancelAll();
    log_.Info("cleanExpiredFiles exit with parent cancel");
    log_.Info("syncConfigFiles exit with parent cancel");
  });
  return absl::OkStatus();
}

void FileManager::Stop() {
  timed_.CancelAll();
  on_end_ = {};  // waits for the end callback if it runs now
  // A pass may still be queueing; the taker then leaves the queue alone, and the downloads it
  // started run to their end.
  syncer_.Stop();
  fetcher_.Stop();
  ReapDownloads(/*all=*/true);
}

std::pair<std::shared_ptr<FileManager::FetchSig>, bool> FileManager::AddFetching(
    const std::string& address) {
  absl::MutexLock lock(&f_lock_);
  auto it = fetching_.find(address);
  if (it != fetching_.end()) return {it->second, false};
  log_.Debug("add to fetching", {{"path", address}});
  auto sig = std::make_shared<FetchSig>();
  sig->ctx = zintrasync::Context::WithCancel(zintrasync::Context::Background());
  sig->start_time = clock_.Now();
  fetching_.emplace(address, sig);
  SetGauge(gauges_.fetching, static_cast<double>(fetching_.size()));
  return {sig, true};
}

void FileManager::DelFetching(const std::string& address) {
  absl::MutexLock lock(&f_lock_);
  auto it = fetching_.find(address);
  if (it == fetching_.end()) return;
  log_.Debug("del from fetching", {{"path", address}});
  it->second->ctx->Cancel();
  fetching_.erase(it);
  SetGauge(gauges_.fetching, static_cast<double>(fetching_.size()));
}

bool FileManager::IsFetching(const std::string& address) const {
  absl::MutexLock lock(&f_lock_);
  return fetching_.count(address) > 0;
}

absl::Status FileManager::FetchFile(const zintrasync::ContextPtr& ctx, const std::string& address) {
  ZINTRA_ASSIGN_OR_RETURN(const zintrafile::FilePath path, zintrafile::ParseZintraPath(address));
  ZINTRA_ASSIGN_OR_RETURN(const std::vector<std::string> roots,
                          store_.UsableRoots(path, path.size));
  absl::StatusOr<zintrafile::LocalFile> local = absl::UnknownError("no local path tried");
  for (const std::string& root : roots) {
    local = store_.CreateLocal(root, path);
    if (local.ok()) break;
  }
  if (!local.ok()) return local.status();

  absl::Status st = ReceiveFile(ctx, address, path, local->fd.get());
  absl::Status closed = local->fd.Reset();
  if (st.ok()) st = closed;
  if (!st.ok()) {
    absl::Status removed = store_.RemoveLocal(local->root, path);
    log_.Debug("fetch file to local fail, remove it", {{"path", local->path}, {"error", st}});
    if (!removed.ok()) {
      log_.Warn("remove failed download fail", {{"path", local->path}, {"error", removed}});
    }
    return st;
  }
  log_.Debug("fetch file to local success", {{"zintra", address}, {"local", local->path}});
  return absl::OkStatus();
}

absl::Status FileManager::ReceiveFile(const zintrasync::ContextPtr& ctx, const std::string& address,
                                      const zintrafile::FilePath& path, int fd) {
  ZINTRA_ASSIGN_OR_RETURN(upstream::ConnUse use, up_.GetConn());
  // Released exactly once, whatever happens below. Failures are not counted: a missing or
  // broken file says nothing about the connection.
  struct Release {
    upstream::ServerConn& conn;
    ~Release() { conn.UserDone(); }
  } release{*use.server_conn};

  std::unique_ptr<remote::File::Stub> stub = remote::File::NewStub(use.conn);
  remote::FilePath req;
  req.set_path(address);
  grpc::ClientContext cc;
  zintrasync::Context::CallbackRegistration bound = grpcutils::BindContext(ctx, &cc);
  std::unique_ptr<grpc::ClientReader<remote::FileContent>> reader = stub->Get(&cc, req);

  // This thread receives; one thread writes and another hashes what it hands over.
  using Chunk = std::shared_ptr<const std::string>;
  ChunkPipe<Chunk> to_write(kPipeChunks), to_hash(kPipeChunks);
  absl::Status write_error;
  std::thread writer([&] {
    while (std::optional<Chunk> chunk = to_write.Pop()) {
      write_error = WriteAll(fd, **chunk);
      if (!write_error.ok()) {
        to_write.Fail();
        return;
      }
    }
  });
  zintrafile::Md5 md5;
  std::thread hasher([&] {
    while (std::optional<Chunk> chunk = to_hash.Pop()) md5.Update(**chunk);
  });
  int64_t count = 0;
  bool stopped = false;
  remote::FileContent msg;
  while (reader->Read(&msg)) {
    auto chunk = std::make_shared<const std::string>(std::move(*msg.mutable_chunk()));
    count += static_cast<int64_t>(chunk->size());
    // A sender that goes past the size cannot be right; stop before it fills the disk.
    if (count > path.size || !to_write.Push(chunk) || !to_hash.Push(std::move(chunk))) {
      stopped = true;
      break;
    }
  }
  to_write.Close();
  to_hash.Close();
  writer.join();
  hasher.join();
  if (stopped) cc.TryCancel();
  const grpc::Status recv = reader->Finish();
  if (!write_error.ok()) return write_error;
  if (!recv.ok() && count <= path.size) {
    log_.Warn("get file from server fail",
              {{"recv,ctx", std::vector<std::string>{recv.error_message(),
                                                     logger::Field::StatusText(ctx->Err())}}});
  }
  if (count != path.size) {
    return absl::DataLossError(
        absl::StrFormat("recv file size incorrect %d(server) - %d", path.size, count));
  }
  const std::string got = md5.HexDigest();
  if (got != path.md5) {
    return absl::DataLossError(
        absl::StrFormat("recv file md5 incorrect %s(server) - %s", path.md5, got));
  }
  return absl::OkStatus();
}

void FileManager::FetchFileToLocal(const zintrasync::ContextPtr& ctx) {
  while (!ctx->IsDone()) {
    ReapDownloads(/*all=*/false);
    if (zintrasync::WaitAny(absl::InfiniteDuration(), {&ctx->Done(), &dl_room_}) == 0) break;
    std::optional<std::string> address = fetch_queue_.TryTake();
    if (!address.has_value()) break;
    SetGauge(gauges_.fetch_queue, static_cast<double>(--fetch_queue_len_));
    if (ctx->IsDone()) break;  // not started yet: the next run's sync pass queues it again
    auto [sig, added] = AddFetching(*address);
    if (!added) continue;
    // The same address may have been queued twice; the first download already brought it.
    absl::StatusOr<zintrafile::FileInfo> info = store_.Stat(*address);
    if (info.ok() && info->state == FileState::kFileOK) {
      DelFetching(*address);
      continue;
    }
    absl::MutexLock lock(&dl_lock_);
    if (++dl_running_ >= settings_.fetch_worker) dl_room_.Reset();
    // Registered under dl_lock_, which the thread takes before it reports its end.
    std::thread t([this, addr = std::move(*address)] {
      FetchQueued(addr);
      {
        absl::MutexLock lock(&dl_lock_);
        --dl_running_;
        dl_room_.Set();
        dl_ended_.push_back(std::this_thread::get_id());
      }
      // The taker joins this thread (and takes what waited for the slot).
      fetcher_.Notify();
    });
    const std::thread::id id = t.get_id();
    dl_threads_.emplace(id, std::move(t));
  }
}

void FileManager::ReapDownloads(bool all) {
  std::vector<std::thread> done;
  {
    absl::MutexLock lock(&dl_lock_);
    if (all) {
      for (auto& [id, t] : dl_threads_) done.push_back(std::move(t));
      dl_threads_.clear();
    } else {
      for (const std::thread::id& id : dl_ended_) {
        auto it = dl_threads_.find(id);
        if (it == dl_threads_.end()) continue;
        done.push_back(std::move(it->second));
        dl_threads_.erase(it);
      }
    }
    dl_ended_.clear();
  }
  for (std::thread& t : done) t.join();
}

void FileManager::FetchQueued(const std::string& address) {
  // Not under the run context: a started download runs to its end or deadline, also at
  // shutdown.
  const zintrasync::ContextPtr req_ctx =
      zintrasync::Context::WithTimeout(zintrasync::Context::Background(), settings_.fetch_timeout);
  log_.Info("start to fetch file", {{"path", address}});
  const absl::Status st = FetchFile(req_ctx, address);
  if (!st.ok()) {
    log_.Error("fetch file fail", {{"error", st}});
  } else {
    log_.Info("fetch file success", {{"path", address}});
  }
  req_ctx->Cancel();
  DelFetching(address);
}

void FileManager::PushNewFiles(const std::vector<std::string>& addresses) {
  for (const std::string& a : addresses) {
    if (a.empty()) continue;
    // Counted before the put, so that a fast taker never drives the gauge below zero.
    SetGauge(gauges_.fetch_queue, static_cast<double>(++fetch_queue_len_));
    if (fetch_queue_.Put(a, settings_.fetch_queue_timeout)) {
      fetcher_.Notify();
      continue;
    }
    SetGauge(gauges_.fetch_queue, static_cast<double>(--fetch_queue_len_));
    log_.Error("file fetch queue full, ignore url", {{"path", a}});
  }
}

void FileManager::RemoveIncorrect(const std::string& address, const zintrafile::FileInfo& info,
                                  bool error_level) {
  // A stalled download of our own looks broken too; it removes its file itself when it fails.
  if (IsFetching(address)) return;
  const logger::Level level = error_level ? logger::Level::kError : logger::Level::kInfo;
  log_.Log(level, "remove incorrect zintra file",
           {{"desc", info.description}, {"path", info.local_path}});
  absl::Status st = store_.RemoveLocal(info.root, info.path);
  if (!st.ok()) {
    log_.Warn("remove incorrect zintra file fail", {{"path", info.local_path}, {"error", st}});
  }
}

void FileManager::SyncConfigFiles() {
  const std::vector<std::string> files = config_.GetFiles();
  const std::set<std::string> filter = GetFilterFiles(config_);
  const absl::Time now = clock_.Now();
  std::set<std::string> seen;
  std::vector<std::string> missing;
  for (const std::string& a : files) {
    if (!seen.insert(a).second || filter.count(a) > 0) continue;
    absl::StatusOr<zintrafile::FileInfo> info = store_.Stat(a);
    if (!info.ok()) {
      log_.Error("stat zintra file error", {{"error", info.status()}});
      continue;
    }
    switch (info->state) {
      case FileState::kFileOK: {
        absl::Status st = store_.Touch(info->root, info->path, now);
        if (!st.ok()) {
          log_.Warn("touch zintra file fail", {{"path", info->local_path}, {"error", st}});
        }
        break;
      }
      case FileState::kFileNotExist:
        missing.push_back(a);
        break;
      case FileState::kFileIncorrect:
        RemoveIncorrect(a, *info, /*error_level=*/false);
        break;
      case FileState::kFileWriting:
        break;
    }
  }
  if (!missing.empty()) PushNewFiles(missing);
}

void FileManager::CleanExpiredFiles() {
  const absl::Time limit = clock_.Now() - settings_.max_age;
  log_.Info(
      "start to clean expired files",
      {{"expire", absl::FormatTime("%Y-%m-%d %H:%M:%E*S %z %Z", limit, absl::LocalTimeZone())}});
  store_.CleanExpiredFiles(limit, log_);
}

nlohmann::json FileManager::QueryFetching() const {
  nlohmann::json out = nlohmann::json::object();
  absl::MutexLock lock(&f_lock_);
  for (const auto& [address, sig] : fetching_) {
    out[address] =
        absl::FormatTime("%Y-%m-%dT%H:%M:%E*S%Ez", sig->start_time, absl::LocalTimeZone());
  }
  return out;
}

nlohmann::json FileManager::QueryRootDirs() const { return store_.root_dirs(); }

}  // namespace zintra::file
