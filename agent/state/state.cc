#include "agent/state/state.h"

namespace zintra::agentstate {

state::ProcessStateManager& PSM() {
  // Never destroyed: workers may still update the state while the process exits.
  static auto* psm = new state::ProcessStateManager(state::ProcArgs());
  return *psm;
}

}  // namespace zintra::agentstate
