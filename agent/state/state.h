// The agent's one process state manager. Created on first use with the arguments recorded by
// state::InitProcTitle, so main() touches it right after that call; it lives until the
// process ends.
//
// Thread-safe.
#pragma once

#include "lib/state/state.h"

namespace zintra::agentstate {

state::ProcessStateManager& PSM();

}  // namespace zintra::agentstate
