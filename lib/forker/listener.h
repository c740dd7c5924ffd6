// Listener: a listening socket the process owns, TCP or unix-domain, opened from an address or
// rebuilt from a descriptor inherited from a hot-restart predecessor, and duplicable for a
// successor.
//
// Closing a unix listener removes its socket file unless SetUnlinkOnClose(false) was called
// (done when the socket is handed to a successor, who keeps using the file).
//
// Thread-safe: Accept() may run on one thread while Close() is called on another; Close()
// wakes a blocked Accept(), which then fails.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"

namespace zintra::forker {

enum class ListenerKind { kTcp, kUnix };

class Listener {
 public:
  // Listens on "host:port" / "[v6]:port" (TCP; port 0 picks one) or, for an address that
  // contains "/" or ends in ".sock", on that unix socket path (a stale socket file is
  // replaced).
  static absl::StatusOr<std::unique_ptr<Listener>> Listen(const std::string& address);
  static absl::StatusOr<std::unique_ptr<Listener>> ListenTcp(const std::string& host_port);
  static absl::StatusOr<std::unique_ptr<Listener>> ListenUnix(const std::string& path);
  // Takes ownership of an inherited listening descriptor; the kind is read from the socket.
  static absl::StatusOr<std::unique_ptr<Listener>> FromFd(int fd);

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();  // Close()

  ListenerKind kind() const { return kind_; }
  // Bound address: "127.0.0.1:6026", "[::1]:6026", or the unix socket path.
  const std::string& address() const { return address_; }
  int port() const;  // TCP only; 0 for unix
  int fd() const { return fd_; }

  // A new descriptor for the same socket (close-on-exec set); the caller owns it.
  absl::StatusOr<int> Dup() const;
  void SetUnlinkOnClose(bool unlink) { unlink_on_close_ = unlink; }
  bool unlink_on_close() const { return unlink_on_close_.load(); }

  // Waits for a connection; returns a non-blocking, close-on-exec descriptor (TCP_NODELAY set
  // on TCP), or an error once closed. Interrupted and transient errors are retried inside.
  absl::StatusOr<int> Accept();
  // Waits at most `timeout_ms` for a connection; returns -1 on timeout.
  absl::StatusOr<int> AcceptTimeout(int timeout_ms);

  // Stops accepting and closes the socket; idempotent.
  void Close();
  bool closed() const { return closed_.load(); }

 private:
  Listener(int fd, int wake_fd, ListenerKind kind, std::string address, int port);
  // Registers a running Accept; false once closed. Close() waits for every registered
  // Accept to leave before it closes the descriptors, so none polls a reused number.
  bool EnterAccept();
  void LeaveAccept();

  int fd_;
  int wake_fd_ = -1;  // eventfd that interrupts a blocked Accept on Close
  const ListenerKind kind_;
  const std::string address_;
  const int port_;
  absl::Mutex accept_lock_;
  int accepting_ ABSL_GUARDED_BY(accept_lock_) = 0;
  std::atomic<bool> unlink_on_close_{true};
  std::atomic<bool> closed_{false};
};

// The inet address a socket is bound to (SockName) or connected to (PeerName), written as
// addresses are in the configuration ("1.2.3.4:80", "[::1]:80"); empty for a unix socket or
// on error.
std::string SockName(int fd);
std::string PeerName(int fd);

}  // namespace zintra::forker
