// EventManager: relays small JSON events from local publishers and child agents to the
// upstream and to local subscribers.
//
// Publishers append to the send buffer (PushMsgToServer, never blocks, never fails). The send
// worker (Run) holds one upstream connection at a time and, every upload_delay, sends the whole
// buffer with one Event.Push carrying the batch's hop count; once the batch has left the buffer
// for good it hands the same events to the subscribers of their topic and of "*" (PushMsg). A
// batch whose push was cut or never got through (UNAVAILABLE, CANCELLED: a proxy above that
// restarts cuts the calls reaching it after its stop began) goes back to the front of the
// buffer for the next send; any other failed push drops the batch for the upstream (the
// subscribers still get it). Without a connection events wait in the buffer, which keeps at
// most send_buffer_size events and send_buffer_bytes bytes of them (EventBytes): beyond either
// bound the oldest are dropped, counted, and logged once per burst (a burst ends with the next
// send). An event larger than send_buffer_bytes by itself is dropped on arrival, the same way,
// without evicting others.
// At shutdown the last batch is pushed under a fresh context of last_send_timeout, because the
// run context is already cancelled then; if that push fails too, the batch is
// logged as a failed send and still handed to the subscribers, never kept for a send that
// will not come.
//
// A subscriber that does not read costs the relay at most one buffer_timeout per batch: once
// its queue has stayed full that long, it loses the rest of the batch without further waits.
// Once the run context is cancelled, delivery starts no wait for any subscriber (the last
// batch at shutdown goes only to queues with room; a wait already begun ends within its
// buffer_timeout).
//
// The intervals (upload_delay and the retry wait without a connection) are waited through
// `clock`; the waits for room in a subscriber queue and the push deadlines are real time.
//
// Thread-safe. `up`, `log` and `clock` must outlive the manager; Run() is called at most once
// and must have returned before the manager is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "agent/manager/event/sub_queue.h"
#include "agent/upstream/conn/conn.h"
#include "lib/logger/logger.h"
#include "lib/utils/clock.h"
#include "lib/zintrasync/context.h"
#include "nlohmann/json.hpp"
#include "pb/local/local_event.pb.h"
#include "pb/remote/event.grpc.pb.h"

namespace zintra::event {

// The wildcard topic: its subscribers receive every topic.
inline constexpr char kAllTopics[] = "*";

struct Settings {
  size_t buffer_size = 50;                                  // event.buffer_size
  absl::Duration buffer_timeout = absl::Milliseconds(100);  // event.buffer_timeout
  absl::Duration upload_delay = absl::Seconds(2);           // agent.upload_delay
  size_t send_buffer_size = 100000;                         // event.send_buffer_size, 0: no bound
  absl::Duration last_send_timeout = absl::Seconds(5);      // the push at shutdown
  size_t send_buffer_bytes = 64 << 20;                      // event.send_buffer_bytes, 0: no bound
  // event.max_data_size: the largest `data` of one event a publisher may push, 0: no limit.
  // The manager does not enforce it (its buffer bounds hold whatever comes); the servers that
  // take events from publishers refuse larger ones.
  size_t max_data_size = 1 << 20;
};

// What an event counts against send_buffer_bytes: the bytes of its four fields.
size_t EventBytes(const ::remote::EventMsg& m);

// An event as the "/event/msgs" query shows it: "id", "topic", "time" and "data" (base64),
// empty fields left out.
nlohmann::json EventJson(const ::remote::EventMsg& m);

// Gauge setters, each given the current value; unset ones are skipped. They run under the
// manager's locks and must not call back into it.
struct Gauges {
  std::function<void(double)> sub;   // "event_sub": subscriber queues
  std::function<void(double)> msg;   // "event_msg": events in the send buffer
  std::function<void(double)> drop;  // "event_drop": events dropped from the full send buffer
};

class EventManager {
 public:
  EventManager(upstream::ConnProvider& up, Settings settings, const logger::Logger& log,
               Gauges gauges = {}, const utils::Clock& clock = utils::RealClock::Get());
  EventManager(const EventManager&) = delete;
  EventManager& operator=(const EventManager&) = delete;

  // Runs the send worker until `ctx` is cancelled, then sends the last batch. Always OK.
  absl::Status Run(const zintrasync::ContextPtr& ctx);

  // The queue of subscriber `key` for `topic`, created when missing; the same key and topic
  // share one queue. The caller ends the subscription with DelSubscribe.
  std::shared_ptr<SubQueue> AddSubscribe(const std::string& key, const std::string& topic);
  void DelSubscribe(const std::string& key, const std::string& topic);

  // Appends `msgs` (arrival order) to the send buffer; `ttl` is the hop count they came with
  // (0 for this agent's own events).
  void PushMsgToServer(std::vector<::remote::EventMsg> msgs, int64_t ttl);

  // Delivers to the subscribers of each event's topic and of "*", waiting at most
  // buffer_timeout per full queue; a queue that stayed full gets nothing more of `msgs`. Once
  // `stop` (if given) is cancelled, full queues are skipped without waiting. Called by the
  // send worker only (tests may call it).
  void PushMsg(const std::vector<::local::SubMsg>& msgs,
               const zintrasync::ContextPtr& stop = nullptr);

  const Settings& settings() const { return settings_; }

  // Query answers: topic -> sorted subscriber keys; the send buffer as event objects (null when
  // empty).
  nlohmann::json QuerySubs() const;
  nlohmann::json QueryMsgs() const;
  // A copy of the send buffer, oldest first (for an answer written piece by piece).
  std::vector<::remote::EventMsg> SnapshotMsgs() const;

 private:
  using SubMap = std::map<std::string, std::map<std::string, std::shared_ptr<SubQueue>>>;

  absl::Status SendEvent(const zintrasync::ContextPtr& ctx);
  // Sends every upload_delay on `use` until it is disabled (false) or `ctx` ends (true, after
  // the last send).
  bool HoldConn(const zintrasync::ContextPtr& ctx, const upstream::ConnUse& use);
  // Sends the whole buffer once under `call_ctx`, then delivers it to the subscribers. `run_ctx`
  // is the worker's context: a push cut by its cancellation is requeued for the last send,
  // unless this is the last send (`call_ctx` differs from it).
  void SendStep(const zintrasync::ContextPtr& call_ctx, const zintrasync::ContextPtr& run_ctx,
                const upstream::ConnUse& use, remote::Event::StubInterface& stub);
  // Puts a batch whose push was cut by cancellation back before the newer events.
  void RequeueFront(::remote::EventMsgs batch, int64_t ttl);
  // Drops the oldest events beyond send_buffer_size or send_buffer_bytes and counts them with
  // `already_dropped` (events refused on arrival) in `dropped`; `first_drop` when a burst starts.
  void EnforceBoundLocked(size_t already_dropped, size_t* dropped, bool* first_drop)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(msg_lock_);
  void LogDrop(size_t dropped) const;

  upstream::ConnProvider& up_;  // not owned
  const Settings settings_;
  const logger::Logger& log_;  // not owned
  const Gauges gauges_;
  const utils::Clock& clock_;  // not owned

  mutable absl::Mutex sub_lock_;  // subLock: guards subs_
  SubMap subs_ ABSL_GUARDED_BY(sub_lock_);
  size_t sub_count_ ABSL_GUARDED_BY(sub_lock_) = 0;

  mutable absl::Mutex msg_lock_;  // msgLock: guards the send buffer and its counters
  std::deque<::remote::EventMsg> msgs_to_server_ ABSL_GUARDED_BY(msg_lock_);
  size_t msg_bytes_ ABSL_GUARDED_BY(msg_lock_) = 0;  // EventBytes of msgs_to_server_
  int64_t msg_ttl_ ABSL_GUARDED_BY(msg_lock_) = 0;
  bool dropping_ ABSL_GUARDED_BY(msg_lock_) = false;  // a drop burst is under way
  uint64_t dropped_ ABSL_GUARDED_BY(msg_lock_) = 0;
};

}  // namespace zintra::event
