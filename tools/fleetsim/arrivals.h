// What reached the fake central server through a proxy, per child: the status records naming
// each child id and the results of each task by child id, counted from the calls it recorded.
// A run compares these with what the children were acknowledged by the proxy (fleetsim's
// per-child counts): a proxy that loses nothing delivers at least as many of each.
//
// Stateless; reads the FakeUpstream's record, which is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "nlohmann/json.hpp"
#include "test/fakeupstream/fake_upstream.h"

namespace zintra::fleetsim {

struct Arrivals {
  std::map<std::string, int64_t> statuses;                        // child id -> records
  std::map<std::string, std::map<std::string, int64_t>> results;  // tid -> child id -> results
  int64_t events = 0;                                             // event messages
  std::map<std::string, int64_t> events_from;  // agent id where an event entered -> messages

  // {"statuses": {id: n}, "results": {tid: {id: n}}, "events": n, "events_from": {id: n}}
  nlohmann::json ToJson() const;
};

// Counts the records of every SendStatus, Task.Return and Event.Push call recorded so far.
Arrivals CountArrivals(const fakeupstream::FakeUpstream& upstream);

}  // namespace zintra::fleetsim
