// FileManager's readers: serving a stored file, or one that is fetched on demand.
#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "agent/manager/file/manager.h"
#include "lib/utils/status_macros.h"
#include "lib/zintrasync/signal.h"

namespace zintra::file {

using zintrafile::FileState;

absl::StatusOr<std::unique_ptr<zintrafile::ZintraReader>> FileManager::GetFileReader(
    const zintrasync::ContextPtr& ctx, const std::string& address) {
  ZINTRA_ASSIGN_OR_RETURN(const zintrafile::FileInfo info, store_.Stat(address));
  switch (info.state) {
    case FileState::kFileOK:
      log_.Debug("file is ok, start to read", {{"path", address}});
      return store_.NewZintraReader(ctx, address);
    case FileState::kFileWriting:
      log_.Debug("file is writing, start to read", {{"path", address}});
      return store_.NewZintraReader(ctx, address);
    case FileState::kFileNotExist:
      log_.Debug("file not exist, try to fetch file", {{"path", address}});
      return NewReaderWithFetch(ctx, address);
    case FileState::kFileIncorrect:
      break;
  }
  RemoveIncorrect(address, info, /*error_level=*/true);
  return absl::DataLossError("file size incorrect");
}

absl::StatusOr<std::unique_ptr<zintrafile::ZintraReader>> FileManager::NewReaderWithFetch(
    const zintrasync::ContextPtr& ctx, const std::string& address) {
  auto [sig, added] = AddFetching(address);
  if (added) {
    StartReaderFetch(ctx, address);
  } else {
    log_.Debug("another fetcher is working, wait to read from file", {{"path", address}});
  }
  const absl::Time limit = absl::Now() + settings_.fetch_start_limit;
  while (true) {
    const absl::Duration left = limit - absl::Now();
    const int which = left <= absl::ZeroDuration()
                          ? zintrasync::kWaitTimeout
                          : zintrasync::WaitAny(std::min(settings_.fetch_start_tick, left),
                                                {&sig->ctx->Done(), &ctx->Done()});
    if (which == 0) return store_.NewZintraReader(ctx, address);
    if (which == 1) {
      return absl::Status(ctx->Err().code(),
                          absl::StrCat("read canceled or timeout: ", ctx->Err().message()));
    }
    if (absl::Now() >= limit) {
      return absl::DeadlineExceededError(
          absl::StrFormat("fetch file not start after %d seconds",
                          absl::ToInt64Seconds(settings_.fetch_start_limit)));
    }
    ZINTRA_ASSIGN_OR_RETURN(const zintrafile::FileInfo info, store_.Stat(address));
    switch (info.state) {
      case FileState::kFileOK:
      case FileState::kFileWriting:
        return store_.NewZintraReader(ctx, address);
      case FileState::kFileNotExist:
        continue;
      case FileState::kFileIncorrect:
        return absl::DataLossError("file is incorrect");
    }
  }
}

void FileManager::StartReaderFetch(const zintrasync::ContextPtr& ctx, const std::string& address) {
  // The download lives as long as the reader's context, bounded by fetch_timeout so that a
  // stalled upstream cannot hold the address for good, and ends with the manager.
  const zintrasync::ContextPtr dl_ctx =
      zintrasync::Context::WithTimeout(ctx, settings_.fetch_timeout);
  auto stop = std::make_shared<zintrasync::Context::CallbackRegistration>(
      lifetime_->OnCancel([dl_ctx] { dl_ctx->Cancel(); }));
  std::vector<std::thread> done;
  {
    absl::MutexLock lock(&threads_lock_);
    for (uint64_t id : finished_fetches_) {
      auto it = reader_fetches_.find(id);
      if (it == reader_fetches_.end()) continue;
      done.push_back(std::move(it->second));
      reader_fetches_.erase(it);
    }
    finished_fetches_.clear();
    const uint64_t id = next_fetch_id_++;
    reader_fetches_.emplace(
        id, std::thread([this, dl_ctx, stop, address, id]() mutable {
          log_.Info("start to fetch file in newReaderWithFetch", {{"path", address}});
          const absl::Status st = FetchFile(dl_ctx, address);
          if (!st.ok()) {
            log_.Error("fetch file from server fail", {{"error", st}});
          } else {
            log_.Info("fetch file from server success", {{"path", address}});
          }
          dl_ctx->Cancel();
          DelFetching(address);
          stop.reset();
          absl::MutexLock l(&threads_lock_);
          finished_fetches_.push_back(id);
        }));
  }
  // Finished threads only have their exit left; joining them does not wait on anything.
  for (std::thread& t : done) t.join();
}

}  // namespace zintra::file
