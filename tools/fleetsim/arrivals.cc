#include "tools/fleetsim/arrivals.h"

namespace zintra::fleetsim {

nlohmann::json Arrivals::ToJson() const {
  nlohmann::json r = nlohmann::json::object();
  for (const auto& [tid, by_id] : results) r[tid] = by_id;
  return {{"statuses", statuses},
          {"results", std::move(r)},
          {"events", events},
          {"events_from", events_from}};
}

Arrivals CountArrivals(const fakeupstream::FakeUpstream& upstream) {
  namespace fu = fakeupstream;
  Arrivals a;
  for (const auto& s : upstream.Requests<remote::AgentsStatus>(fu::kSendStatus)) {
    for (const remote::AgentStatus& st : s.agents()) ++a.statuses[st.id()];
  }
  for (const auto& rs : upstream.Requests<remote::TaskResults>(fu::kTaskReturn)) {
    for (const remote::TaskResult& r : rs.results()) ++a.results[r.tid()][r.id()];
  }
  for (const auto& ev : upstream.Requests<remote::EventMsgs>(fu::kEventPush)) {
    a.events += ev.msgs_size();
    for (const remote::EventMsg& m : ev.msgs()) ++a.events_from[m.id()];
  }
  return a;
}

}  // namespace zintra::fleetsim
