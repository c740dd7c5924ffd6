#include "agent/server/startup_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace zintra::server {

StartupSignalWatch::StartupSignalWatch(const logger::Logger& log, state::ProcessStateManager& psm,
                                       std::function<void()> on_stop)
    : log_(log), psm_(psm), on_stop_(std::move(on_stop)) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signal_fd_ < 0 || wake_fd_ < 0) {
    log_.Error("signal handling unavailable", {{"error", strerror(errno)}});
    return;
  }
  thread_ = std::thread([this] { Watch(); });
}

StartupSignalWatch::~StartupSignalWatch() { Stop(); }

bool StartupSignalWatch::Stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
    thread_.join();
  }
  // Closed at once: from here on the signal worker's own signalfd reads the signals.
  if (signal_fd_ >= 0) close(signal_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  signal_fd_ = wake_fd_ = -1;
  return caught_.load();
}

void StartupSignalWatch::Watch() {
  for (;;) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    signalfd_siginfo info;
    if (read(signal_fd_, &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info))) continue;
    const int sig = static_cast<int>(info.ssi_signo);
    log_.Info(sig == SIGINT ? "receive SIGINT, stopping..." : "receive SIGTERM, stopping...",
              {{"pid", getpid()}});
    psm_.UpdateState(state::State::kStopping);
    caught_.store(true);
    if (on_stop_) on_stop_();
    return;  // one stop is enough; later signals stay pending
  }
}

}  // namespace zintra::server
