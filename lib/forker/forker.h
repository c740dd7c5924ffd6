// Forker: hot restart and signal handling.
//
// On SIGHUP the process starts a successor (the same program with the same arguments) that
// inherits the listening sockets as descriptors 3, 4, ... and finds their configured
// addresses in ZINTRA_FORK_ADDRS (joined with ","; an empty position keeps its descriptor
// number). The successor takes them over (NewForker), starts up completely, and sends SIGTERM
// to its predecessor (StopParent), which then shuts down gracefully. SIGINT and SIGTERM turn
// into the process-wide "receive signal to exit" error, with a forced-exit timer.
//
// Signals: BlockSignals() must run at program start, before any thread exists, so that
// SIGHUP, SIGINT and SIGTERM are blocked in every thread; Run() then reads them from a
// signalfd, one at a time, on its own thread: a signal that arrives while another is being
// handled, or before Run() starts, stays pending in the kernel until then. Processes
// started from the agent must reset their signal mask (daemonize::StartCopy does).
//
// Lifetime: the listener source, the logger and the state manager must outlive the Forker,
// and Run() must have returned before it is destroyed. The destructor stops and joins every thread
// the Forker started (the successor watch, the forced-exit timer); a successor
// that is still running is left alone.
//
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "lib/forker/listener.h"
#include "lib/logger/logger.h"
#include "lib/state/state.h"
#include "lib/zintrasync/bounded_queue.h"
#include "lib/zintrasync/context.h"
#include "lib/zintrasync/event.h"

namespace zintra::forker {

inline constexpr char kForkAddrsEnv[] = "ZINTRA_FORK_ADDRS";

// Address text -> listener (null for a server that was not started). Not owned.
using ListenerMap = std::map<std::string, Listener*>;

// What a hot restart hands over. Implemented by the run frame; called on the signal worker
// (Fork) and on the successor watch (after a failed successor).
class ListenerSource {
 public:
  virtual ~ListenerSource() = default;
  virtual ListenerMap GetListeners() = 0;
};

// Blocks SIGHUP, SIGINT and SIGTERM in the calling thread (and in every thread it starts
// afterwards). Call first thing in main().
void BlockSignals();

// True while this process is a hot-restart successor whose predecessor is alive:
// ZINTRA_FORK_ADDRS is non-empty and the parent is still the process that started us (its
// pid is recorded at program start; being re-parented to any reaper ends it).
bool IsChild();
// The rule itself, for tests: `recorded_ppid` taken at start, `ppid` now, `fork_addrs` the
// variable's value (null when unset).
bool IsChildOf(pid_t recorded_ppid, pid_t ppid, const char* fork_addrs);

// Splits a ZINTRA_FORK_ADDRS value: element i is the address of descriptor 3 + i ("" for an
// empty position). An empty value gives no element.
std::vector<std::string> ParseForkAddrs(const std::string& value);

// Where a hot-restart predecessor serves `address`: the address its listener, inherited by
// this process, is bound to ("127.0.0.1:40312" for a configured "127.0.0.1:0"), or `address`
// itself when this process inherited no TCP listener for it.
std::string PredecessorAddress(const std::string& address);

struct ForkerOptions {
  // Program and arguments of the successor; empty: this program's own (state::ProcArgs()).
  std::vector<std::string> args;
  // Added to the restart timeout for the forced-exit timer.
  absl::Duration exit_grace = absl::Seconds(10);
};

class Forker {
 public:
  using Options = ForkerOptions;

  // NewForker: takes over the listeners inherited through ZINTRA_FORK_ADDRS (invalid ones
  // are logged and skipped). `timeout_s` is core.restart_timeout. `server`, `logger` and
  // `psm` are not owned.
  static std::unique_ptr<Forker> NewForker(zintrasync::ContextPtr ctx, int64_t timeout_s,
                                           ListenerSource* server, std::string root_dir,
                                           const logger::Logger* logger,
                                           state::ProcessStateManager* psm,
                                           Options options = ForkerOptions());
  Forker(const Forker&) = delete;
  Forker& operator=(const Forker&) = delete;
  ~Forker();

  // Hands out the listener inherited for the configured `address` (null when none); a second
  // call for the same address returns null. An inherited unix listener comes with
  // unlink-on-close off (the predecessor still serves the file); the taker turns it on once
  // it is the socket's only owner.
  std::unique_ptr<Listener> GetListener(const std::string& address);

  // Starts a successor (refused while one is pending). Returns its pid.
  absl::StatusOr<pid_t> Fork();
  // Sends SIGTERM to the predecessor; nothing when there is none (IsChild() false).
  absl::Status StopParent();
  // Starts the forced-exit timer (once): after timeout + 10 s the process logs
  // "stop timeout, force exit" and exits with status 1.
  void ExitWithTimeout();

  // The signal worker (handleSignals): OK when the run context ends, the "receive signal to
  // exit" error on SIGINT or SIGTERM. Call once.
  absl::Status Run();
  // Queues `sig` for the signal worker as if it had been received (tests). Waits at most
  // `timeout` for room in the queue.
  bool InjectSignal(int sig, absl::Duration timeout = absl::Seconds(5));

  bool forked() const;

 private:
  Forker(zintrasync::ContextPtr ctx, int64_t timeout_s, ListenerSource* server,
         std::string root_dir, const logger::Logger* logger, state::ProcessStateManager* psm,
         Options options);
  void TakeOverListeners();
  absl::StatusOr<pid_t> ForkLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // Whether closing this process's unix listeners removes their socket files.
  void SetUnixUnlink(bool unlink);
  void WaitChild(pid_t child);
  // The next signal for the worker (injected, or read from `sfd`), or none once the run
  // context has ended. With `sfd` < 0 only injected signals come.
  std::optional<int> NextSignal(int sfd);

  const zintrasync::ContextPtr ctx_;
  const int64_t timeout_s_;
  ListenerSource* const server_;  // not owned
  const std::string root_dir_;
  const logger::Logger* const logger_;     // not owned
  state::ProcessStateManager* const psm_;  // not owned
  const Options options_;
  const pid_t pid_;

  zintrasync::BoundedQueue<int> sig_chan_{1};
  mutable absl::Mutex lock_;
  bool forked_ ABSL_GUARDED_BY(lock_) = false;
  // Inherited, until handed out.
  std::map<std::string, std::unique_ptr<Listener>> listeners_ ABSL_GUARDED_BY(lock_);

  // Threads last: the destructor stops them before any state above goes away.
  zintrasync::Event stop_;  // fired by the destructor
  int wake_fd_ = -1;        // eventfd written with stop_, wakes the threads' poll
  int sig_wake_fd_ = -1;    // eventfd that wakes the signal worker (see NextSignal)
  absl::Mutex thread_lock_;
  std::thread wait_child_ ABSL_GUARDED_BY(thread_lock_);
  std::thread exit_timer_ ABSL_GUARDED_BY(thread_lock_);
};

}  // namespace zintra::forker
