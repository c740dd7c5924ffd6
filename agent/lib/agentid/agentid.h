// The agent's identity: the ID under which the upstream peer knows this agent. One value for
// the whole process, empty until set; it is not persisted here (the agent manager decides where
// it comes from).
//
// Thread-safe: GetID takes the shared side of a reader-writer lock, SetID the exclusive side, so
// a reader sees either the old or the new ID, never a mixture.
#pragma once

#include <string>

namespace zintra::agentid {

// The current agent ID, possibly empty.
std::string GetID();

// Replaces the agent ID; any text is taken, including empty.
void SetID(std::string id);

}  // namespace zintra::agentid
