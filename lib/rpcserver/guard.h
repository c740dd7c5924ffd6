// ConnGuard: keeps clear-text HTTP/2 connections that go to gRPC under watch. The runtime of
// this gRPC version keeps state for every stream a client opened and reset at once (rapid
// reset: HEADERS + RST_STREAM in a loop grows the process by gigabytes and never gives it
// back) and answers any number of SETTINGS frames. Its own bounds (memory quota, concurrent
// streams) do not stop that, so the guard owns the client's socket, hands gRPC one end of a
// connected unix socket pair instead and relays the bytes both ways, reading the client's
// frame headers on the way. A client that resets more streams, or sends more SETTINGS or PING
// frames, than its token bucket allows gets GOAWAY (ENHANCE_YOUR_CALM) and is disconnected,
// and so is gRPC's end: the runtime then drops the connection's streams.
//
// The runtime frees a refused connection's streams once its end is closed, but the allocator
// keeps the pages; a moment after a refusal the guard gives them back (malloc_trim), so that
// the process shrinks again after a flood.
//
// The guard stays on a connection for its whole life: a client that behaved so far can start
// a flood at any time, and the runtime offers no way to take a connection back once handed in.
//
// Cost: the relay is edge-triggered, so a burst of frames costs one read and one write per
// direction and no probing read; bytes go straight from the read buffer to the other socket
// and are kept only when that socket is full (or held back, see reset_hold). gRPC's end being
// a unix socket, the extra hop is cheaper than a second TCP connection would be. gRPC's
// direction is only followed for its frame boundaries (where a GOAWAY of ours may go). What
// remains is the hop's latency: two more thread wake-ups per exchange.
//
// Relaying is flow-controlled: at most kRelayBuffer (+ one kRelayChunk) bytes wait per
// direction; a client that does not read what it is sent for `stall_timeout` is disconnected.
//
// The guard also counts the streams a client opened that have no answer yet (headers or a
// reset) in what the client was actually sent, and passes no stream beyond `max_open_streams`
// of them on to gRPC, reading nothing more from the client until a quarter of them were
// answered (one at a time, every call of a client that asks on would cost a relay turn). The
// runtime counts a call as done once its answer is queued, not once it is written, and
// enforces its own stream limit only after the client acknowledged it: a client that asks on
// and never reads had it take and answer calls without bound (tens of thousands, gigabytes of
// queued answers). Streams that were answered and stay open (subscriptions) do not count. A
// paused client none of whose streams is answered for `stall_timeout` is disconnected.
//
// The guard also reads the length prefix of the messages a client sends (max_message): the
// runtime takes a message whole before it weighs it against its receive limit, so that eight
// clients sending 95 MB each filled the memory quota all connections share, and the runtime
// then reset calls of other clients too. A larger message is refused from its prefix: the
// client gets RST_STREAM (ENHANCE_YOUR_CALM, which its runtime reports as RESOURCE_EXHAUSTED)
// where a frame of gRPC's would begin, gRPC gets RST_STREAM (CANCEL) right after the client's
// frame that carried the prefix. What the client still sends on that stream before it has
// read the reset passes on to gRPC, which drops it as data of a closed stream and counts it
// for the connection's flow control as usual; what gRPC may still send on the stream reaches
// the client, which ignores it, its header blocks decoded as ever (no HPACK state changes on
// either side: neither reset carries a header block). Following the prefixes costs a few
// comparisons per DATA frame (see internal::MessageScreen).
//
// gRPC sees a relayed TCP client as "unix-abstract:<name>" (the name our end of the pair is
// bound to; RealPeer() maps it back to the client's address), or as ipv4:127.0.0.1:<port>
// when the pair had to be made over loopback TCP, and a unix client as "unix:", as without
// the guard.
//
// One relay thread per guard, started with the first connection and ended once the guard has
// had no connection for `idle_exit` (the next one starts it again), so that a server nobody
// calls over gRPC keeps no thread for it; joined by Stop(). Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "lib/rpcserver/interceptors.h"

namespace zintra::rpcserver {

struct GuardLimits {
  // Client RST_STREAM frames: a burst of this many, then this many per second.
  int reset_burst = 1000;
  double reset_rate = 100;
  // A client that has reset this many more streams than the rate allows has what it sends
  // held back until the relay's next tick (at most 100 ms) for as long as it stays above, so
  // that a flood is judged before gRPC, which pays for every stream, sees it. The runtime
  // still gets all of a client that stays within its bucket, a little later.
  int reset_hold = 100;
  // Client SETTINGS frames (not acknowledgements), likewise.
  int settings_burst = 100;
  double settings_rate = 10;
  // Client PING frames (not acknowledgements), likewise. The runtime's own ping strikes act
  // only after it has worked through every ping queued ahead of them.
  int ping_burst = 1000;
  double ping_rate = 100;
  // Streams the client opened (HEADERS on a new stream) that have no answer yet in what it was
  // sent (the answer's HEADERS, or RST_STREAM either way): a stream beyond these waits, and no
  // more is read from the client until a quarter of them were answered. The server sets it to
  // its SETTINGS_MAX_CONCURRENT_STREAMS.
  int max_open_streams = 100;
  absl::Duration stall_timeout = absl::Seconds(30);
  // The largest message a client may send, in bytes (0: any); a larger one is refused from
  // its length prefix (see above). A client with more than kMaxRefusedStreams refused streams
  // that it has not ended, or more than kMaxScreenedStreams streams in the middle of a message,
  // is disconnected.
  uint64_t max_message = 0;
  // How long the relay thread outlives the guard's last connection.
  absl::Duration idle_exit = absl::Seconds(60);
};

class ConnGuard {
 public:
  // The most read in one go, and the most read ahead of a receiver that is slower.
  static constexpr size_t kRelayChunk = 64 * 1024;
  static constexpr size_t kRelayBuffer = 256 * 1024;
  static constexpr size_t kMaxRefusedStreams = 1024;
  static constexpr size_t kMaxScreenedStreams = 4096;

  static absl::StatusOr<std::unique_ptr<ConnGuard>> Create(const GuardLimits& limits,
                                                           LoggerGetter event_log);
  ConnGuard(const ConnGuard&) = delete;
  ConnGuard& operator=(const ConnGuard&) = delete;
  ~ConnGuard();  // Stop()

  // Takes `client` (owned in every case; `read`: the bytes already read from it, starting with
  // the connection preface) under watch; returns the descriptor to hand to gRPC, or -1 when
  // the pair could not be made (the client is closed then).
  int Wrap(int client, std::string_view read);

  // Gives connections whose gRPC end closed up to `flush` to deliver what gRPC sent last
  // (GOAWAY), then closes every connection and joins the relay thread. Idempotent.
  void Stop(absl::Duration flush = absl::Milliseconds(200));

  // The client's "ip:port" / "[ip6]:port" behind `addr`, the peer address gRPC reports for a
  // relayed TCP connection; `addr` itself for any other.
  std::string RealPeer(const std::string& addr) const;

  // Connections refused for abuse so far.
  int64_t refused() const;
  // Whether the relay thread runs now.
  bool relaying() const;

 private:
  struct Conn;
  ConnGuard(const GuardLimits& limits, LoggerGetter event_log);

  enum class Pumped { kIdle, kMore, kClose };

  void Loop();
  void Forget(const Conn& c);
  // Makes gRPC's end of the pair for a TCP client: a unix socket pair with our end bound to a
  // name of its own (the peer text gRPC reports), else loopback TCP. Sets c.peer_key.
  bool PairForTcp(int* ours, int* theirs, std::string* peer_key);
  // Moves bytes for `c` as far as the sockets allow, at most a few chunks (kMore: call again
  // without waiting for an event). `tick`: the periodic pass, which sends what was held back.
  Pumped Pump(Conn& c, absl::Time now, bool tick);
  // One direction (client -> gRPC when `up`), through c.up or c.down. False when the
  // connection is to be closed.
  bool Move(Conn& c, bool up, absl::Time now, bool tick, bool* progress);
  // Closes gRPC's end and lets the client read what it was sent; false once it is to be closed.
  bool Linger(Conn& c, absl::Time now);
  // Follows the client's frames in `fresh`; sets c.abuse when a bucket runs dry. Notes in
  // c.refusals the streams whose oversized message began in a frame that ended in `fresh`.
  void Watch(Conn& c, std::string_view fresh, absl::Time now);
  // The client's bytes `fresh`, watched, onto c.up (nothing once the client is found abusive),
  // each RST_STREAM of a refusal after the frame it belongs to.
  void Take(Conn& c, std::string_view fresh, absl::Time now);
  // Puts the frames waiting for the client (c.to_client) into c.down at the first frame
  // boundary of gRPC's bytes there is, or leaves them waiting for one.
  void PlaceForClient(Conn& c);
  // Admits the bytes of c.up up to the first frame that would open a stream beyond
  // max_open_streams, counting the streams they open and reset.
  void Admit(Conn& c);
  // True while a frame is held back for the stream limit (nothing more is read from the client).
  bool Paused(const Conn& c) const;
  // Sends GOAWAY (where possible) to a client found abusive.
  void Refuse(Conn& c);

  const GuardLimits limits_;
  const LoggerGetter event_log_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::unique_ptr<char[]> chunk_;         // the relay thread's read buffer, kRelayChunk bytes
  std::atomic<uint64_t> pair_serial_{0};  // names of the pairs' bound ends
  // When to hand the memory freed after refused connections back to the system (relay thread
  // only; infinite: nothing to do).
  absl::Time trim_due_ = absl::InfiniteFuture();

  mutable absl::Mutex mu_;  // guards the state below
  std::vector<std::unique_ptr<Conn>> incoming_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  absl::Time flush_until_ ABSL_GUARDED_BY(mu_);
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  // The relay thread: running_ from its start by Wrap until it ends for want of connections
  // (it clears running_ itself, so a Wrap after that starts another and joins this one).
  std::thread thread_ ABSL_GUARDED_BY(mu_);
  bool running_ ABSL_GUARDED_BY(mu_) = false;
  int64_t refused_ ABSL_GUARDED_BY(mu_) = 0;
  // Client addresses by the peer text gRPC reports for our end (see RealPeer).
  absl::flat_hash_map<std::string, std::string> peers_ ABSL_GUARDED_BY(mu_);
};

}  // namespace zintra::rpcserver
