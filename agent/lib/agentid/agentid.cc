#include "agent/lib/agentid/agentid.h"

#include <utility>

#include "absl/synchronization/mutex.h"

namespace zintra::agentid {
namespace {

struct Identity {
  absl::Mutex id_lock;
  std::string id ABSL_GUARDED_BY(id_lock);
};

Identity& Get() {
  // Never destroyed: workers may still read the ID while the process exits.
  static Identity* identity = new Identity;
  return *identity;
}

}  // namespace

std::string GetID() {
  Identity& i = Get();
  absl::ReaderMutexLock l(&i.id_lock);
  return i.id;
}

void SetID(std::string id) {
  Identity& i = Get();
  absl::MutexLock l(&i.id_lock);
  i.id = std::move(id);
}

}  // namespace zintra::agentid
