// eventServer: the local.Event service. Push publishes one event of this agent upstream
// through the event manager, refusing data larger than the manager's max_data_size with
// INVALID_ARGUMENT (before the data is parsed or copied; over HTTP, a body that cannot carry an
// event within the limit before it is read); Subscribe streams the events of a
// topic (or of every topic, "*") that pass through this agent, for as long as the caller keeps
// the stream open.
//
// Both are callback-API handlers: Push runs on the gRPC thread that received it (and, as a
// direct method running the same body, on the thread of an in-process caller); Subscribe is
// a reactor fed by the subscription queue's readiness callback, so an open subscription holds
// no thread. Every stream has a subscription of its own, keyed by the
// caller's address and a serial number: streams that share an address (every subscription
// made through the HTTP gateway comes over the gateway's one connection) would otherwise share
// one queue, each seeing only part of the events, and the first to end would remove the
// subscription of the others.
//
// Thread-safe. `events` and `log` must outlive the service; the destructor waits until every
// stream has ended (the gRPC server's Shutdown ends them), so destroy the server first.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "agent/manager/event/manager.h"
#include "lib/logger/logger.h"
#include "lib/rpcserver/direct.h"
#include "pb/local/local_event.grpc.pb.h"

namespace zintra::local {

class eventServer : public ::local::Event::CallbackService {
 public:
  // `max_ttl` is the hop limit of LoopCheck (rpc.remote.max_ttl).
  eventServer(event::EventManager& events, const logger::Logger& log, int64_t max_ttl)
      : events_(events), log_(log), max_ttl_(max_ttl) {}
  ~eventServer() override;

  // Never blocks: the event manager only appends to its send buffer.
  grpc::ServerUnaryReactor* Push(grpc::CallbackServerContext* ctx, const ::local::PushMsg* req,
                                 ::local::PushMsgRep* rep) override;
  grpc::ServerWriteReactor<::local::SubMsg>* Subscribe(grpc::CallbackServerContext* ctx,
                                                       const ::local::Topic* req) override;

  // Push, for in-process callers (rpcserver/direct.h); it must not outlive the service.
  std::vector<rpcserver::UnaryMethod> UnaryMethods();

  // For the HTTP route: the refusal (INVALID_ARGUMENT) of a JSON body of `body_bytes` too
  // large for any event whose data is within max_data_size, so that it need not be read:
  // the data's base64 form plus kBodyAllowance for the topic and the JSON around them.
  // OK for a body that may be within the bound (the data size is checked exactly then).
  absl::Status CheckBodySize(uint64_t body_bytes) const;
  static constexpr uint64_t kBodyAllowance = 64 << 10;
  // The largest body CheckBodySize lets through for a data limit of `max_data` (> 0) bytes.
  static uint64_t BodyBound(uint64_t max_data) { return (max_data + 2) / 3 * 4 + kBodyAllowance; }
  // The same bound for a gRPC Push: the largest message that may carry an event whose data is
  // within `max_data` (> 0) bytes, with the same allowance for the topic and the framing. No
  // other method of the local services takes more than a few bytes.
  static uint64_t MessageBound(uint64_t max_data) { return max_data + kBodyAllowance; }

 private:
  class SubscribeReactor;
  grpc::Status PushOne(const rpcserver::Caller& caller, const ::local::PushMsg& req);
  void StreamEnded();

  event::EventManager& events_;  // not owned
  const logger::Logger& log_;    // not owned
  const int64_t max_ttl_;
  std::atomic<uint64_t> next_serial_{1};

  absl::Mutex streams_mu_;  // guards live_streams_
  int64_t live_streams_ ABSL_GUARDED_BY(streams_mu_) = 0;
};

}  // namespace zintra::local
