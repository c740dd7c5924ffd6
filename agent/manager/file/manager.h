// FileManager: brings the files that the service names into the local store and hands them
// out.
//
// Downloads run over File.Get on a use of the upstream connection (released exactly once per
// download; a download's failure is not counted against the connection, as the connection
// contract wants of the file manager). A download writes straight to the file's place in the
// store and checks size and MD5 while streaming (receiving, writing and hashing each on a thread
// of their own, joined before it returns); a failed download removes its file. Only one
// download per address runs at a time (the fetching map); everybody else follows the growing
// file or waits for the download's end.
//
// Workers (Run): up to `fetch_worker` downloads at a time fed by the bounded fetch queue (one
// taker, on a thread that exists only while addresses come and downloads run, ending after
// worker_idle without either; each download has a thread of its own only while it runs), the
// sync worker (every sync_interval: refresh the times of stored configured files, remove broken
// ones, queue missing ones; ticked by the clock's timer, on a thread that exists only while a
// pass runs) and the cleaner on the clock's timer (every clean_interval: remove what is older
// than max_age). Run sets them up and returns; they end with its context, and Stop() (or the
// destructor) waits for what is still under way. Periodic waits go through the injected clock.
// A download that has started runs to its end or its fetch_timeout deadline, also while the manager
// is stopping.
//
// Readers (GetFileReader) may arrive before or during a download: a missing file is fetched on
// demand (one extra download worker, bounded by the reader's context and fetch_timeout) and the
// reader streams it as it grows. Copy places a stored file at a destination through a temporary
// file beside it, so a destination is never partial.
//
// Thread-safe. `up`, `config`, `log` and `clock` must outlive the manager; Run() is called at
// most once, and Stop() not while Run runs. The destructor stops, then cancels and joins the
// downloads that readers started.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "agent/manager/file/copier/copier.h"
#include "agent/upstream/conn/conn.h"
#include "lib/logger/logger.h"
#include "lib/utils/clock.h"
#include "lib/utils/timer.h"
#include "lib/zintrafile/file.h"
#include "lib/zintrafile/reader.h"
#include "lib/zintrasync/bounded_queue.h"
#include "lib/zintrasync/context.h"
#include "lib/zintrasync/on_demand.h"
#include "lib/zintrasync/signal.h"
#include "nlohmann/json.hpp"

namespace zintra::file {

// What the file manager reads from the configuration manager.
class ConfigSource {
 public:
  virtual ~ConfigSource() = default;
  // The file addresses named by every cached configuration item (repeats allowed).
  virtual std::vector<std::string> GetFiles() = 0;
  // The items of `system` in the final configuration: item name -> the item's raw JSON text;
  // nullopt when the system is absent.
  virtual absl::StatusOr<std::optional<std::map<std::string, std::string>>> GetConfigBySystem(
      const std::string& system) = 0;
};

struct Settings {
  // The store's root directories, already resolved (SettingsFromConf: file.root_dirs against
  // the agent's root directory, then <root>/var).
  std::vector<std::string> root_dirs;
  int64_t chunk_size = 4096;                              // file.chunk_size
  absl::Duration read_wait = absl::Milliseconds(1000);    // file.read_wait_ms
  size_t fetch_queue_size = 200;                          // file.fetch_queue_size
  int fetch_worker = 10;                                  // file.fetch_worker
  absl::Duration fetch_queue_timeout = absl::Seconds(3);  // file.fetch_queue_timeout
  absl::Duration max_age = absl::Seconds(86400);          // file.max_age
  absl::Duration clean_interval = absl::Seconds(600);     // file.clean_interval
  absl::Duration sync_interval = absl::Seconds(60);       // file.sync_interval
  int64_t write_timeout = 6;                              // file.write_timeout (s)
  absl::Duration fetch_timeout = absl::Seconds(1800);     // file.fetch_timeout
  // How long a reader waits for an on-demand download to create the file, and how often it
  // looks meanwhile (fixed for readers; shorter in tests).
  absl::Duration fetch_start_limit = absl::Seconds(5);
  absl::Duration fetch_start_tick = absl::Seconds(1);
  // How long the fetch queue's taker stays without an address before its thread ends.
  absl::Duration worker_idle = zintrasync::OnDemandWorker::kDefaultIdleExit;
};

// Gauge setters, each given the current value; unset ones are skipped. They may run under the
// manager's locks and must not call back into it.
struct Gauges {
  std::function<void(double)> fetch_queue;  // "file_fetch_queue": addresses in the fetch queue
  std::function<void(double)> fetching;     // "file_fetching": downloads in progress
};

class FileManager : public FileCopier {
 public:
  FileManager(upstream::ConnProvider& up, ConfigSource& config, Settings settings,
              const logger::Logger& log, const utils::Clock& clock = utils::RealClock::Get(),
              Gauges gauges = {});
  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;
  ~FileManager();

  // Starts the download, sync and cleaning workers, which run until `ctx` is cancelled (the
  // downloads they started, to their end); returns at once. A sync tick that comes while a pass
  // runs makes one more pass once it ends. Always OK.
  absl::Status Run(const zintrasync::ContextPtr& ctx);
  // Ends the workers, as the end of Run's context does, and waits for a sync pass and every
  // queued download in progress. Idempotent; not from a worker.
  void Stop();

  // Queues each non-empty address for download, waiting at most fetch_queue_timeout for room
  // per address (a full queue drops the address with an error line).
  void PushNewFiles(const std::vector<std::string>& addresses);

  // A reader of the file of `address`, which may follow a download in progress (fetched on
  // demand when missing). The reader ends with `ctx`; the caller waits read_wait after a read
  // of 0 bytes.
  absl::StatusOr<std::unique_ptr<zintrafile::ZintraReader>> GetFileReader(
      const zintrasync::ContextPtr& ctx, const std::string& address);

  // Copies the stored file `req.src` to `req.dst` with the request's owner, group and mode;
  // the destination is replaced by rename only after size and MD5 match.
  absl::Status Copy(const zintrasync::ContextPtr& ctx, const CopyRequest& req) override;

  // One pass of the sync worker and of the cleaning worker (Run calls them on their intervals).
  void SyncConfigFiles();
  void CleanExpiredFiles();

  // Query answers: address -> start time of its download; the root directory list.
  nlohmann::json QueryFetching() const;
  nlohmann::json QueryRootDirs() const;

  const zintrafile::Store& store() const { return store_; }
  const Settings& settings() const { return settings_; }

 private:
  // One download in progress; `ctx` is cancelled when it ends, whatever its outcome.
  struct FetchSig {
    zintrasync::ContextPtr ctx;
    absl::Time start_time;
  };

  // The address's signal and whether this call registered it (and so must download it).
  std::pair<std::shared_ptr<FetchSig>, bool> AddFetching(const std::string& address);
  void DelFetching(const std::string& address);
  bool IsFetching(const std::string& address) const;

  absl::Status FetchFile(const zintrasync::ContextPtr& ctx, const std::string& address);
  // Streams File.Get of `address` into `fd`, checking size and MD5.
  absl::Status ReceiveFile(const zintrasync::ContextPtr& ctx, const std::string& address,
                           const zintrafile::FilePath& path, int fd);
  // Starts downloads of what the fetch queue holds, as slots come free; joins those that ended.
  void FetchFileToLocal(const zintrasync::ContextPtr& ctx) ABSL_LOCKS_EXCLUDED(dl_lock_);
  // Joins the queued downloads that have ended; with `all`, every one, waiting for its end.
  void ReapDownloads(bool all) ABSL_LOCKS_EXCLUDED(dl_lock_);
  // One download taken from the fetch queue, on its own thread; ends its fetching entry.
  void FetchQueued(const std::string& address);
  absl::StatusOr<std::unique_ptr<zintrafile::ZintraReader>> NewReaderWithFetch(
      const zintrasync::ContextPtr& ctx, const std::string& address);
  // Starts the on-demand download of `address` for a reader with context `ctx`.
  void StartReaderFetch(const zintrasync::ContextPtr& ctx, const std::string& address);
  // Removes a broken stored file unless its download is still running here.
  void RemoveIncorrect(const std::string& address, const zintrafile::FileInfo& info,
                       bool error_level);

  // Copy steps (copy.cc).
  absl::Status CopyData(const zintrasync::ContextPtr& ctx, zintrafile::ZintraReader& reader, int fd,
                        int64_t* count, std::string* md5);

  upstream::ConnProvider& up_;  // not owned
  ConfigSource& config_;        // not owned
  const Settings settings_;
  const logger::Logger& log_;  // not owned
  const utils::Clock& clock_;  // not owned
  const Gauges gauges_;
  const zintrafile::Store store_;

  zintrasync::BoundedQueue<std::string> fetch_queue_;
  std::atomic<int64_t> fetch_queue_len_{0};

  // The downloads taken from the fetch queue, each on a thread of its own while it runs.
  // `dl_room_` is set while fewer than fetch_worker run, so the taker leaves the queue alone
  // (and it fills) while every slot is busy.
  absl::Mutex dl_lock_;
  int dl_running_ ABSL_GUARDED_BY(dl_lock_) = 0;
  std::map<std::thread::id, std::thread> dl_threads_ ABSL_GUARDED_BY(dl_lock_);
  std::vector<std::thread::id> dl_ended_ ABSL_GUARDED_BY(dl_lock_);
  zintrasync::Signal dl_room_;

  mutable absl::Mutex f_lock_;  // fLock: guards fetching_
  std::map<std::string, std::shared_ptr<FetchSig>> fetching_ ABSL_GUARDED_BY(f_lock_);

  // Cancelled by the destructor: ends the downloads that readers started.
  const zintrasync::ContextPtr lifetime_;
  absl::Mutex threads_lock_;  // guards the reader-started download threads
  std::map<uint64_t, std::thread> reader_fetches_ ABSL_GUARDED_BY(threads_lock_);
  std::vector<uint64_t> finished_fetches_ ABSL_GUARDED_BY(threads_lock_);
  uint64_t next_fetch_id_ ABSL_GUARDED_BY(threads_lock_) = 0;

  // What Run schedules on the clock's timer, ended by the end of its context or by Stop().
  utils::TimerEntries timed_;
  // Set by Run, reset by Stop (which comes after Run has returned).
  zintrasync::Context::CallbackRegistration on_end_;

  // The fetch queue's taker and the sync passes' thread; Stop() ends them. Last: their threads
  // use the members above.
  zintrasync::OnDemandWorker fetcher_;
  zintrasync::OnDemandWorker syncer_;
};

}  // namespace zintra::file
