/*
 * Checks that the listener map of an agent that has not been run holds one key per distinct
 * configured address, the empty string included, with a null listener under each.
 */
#include "agent/server/server.h"

#include "gtest/gtest.h"

namespace zintra::server {
namespace {

TEST(ZintraAgentTest, GetListenersHasOneEntryPerDistinctAddress) {
  const struct {
    const char* remote;
    const char* controller;
    size_t entries;
  } cases[] = {
      {"", "", 2},                     // the local address and the empty one
      {"0.0.0.0:6027", "", 3},
      {"0.0.0.0:6027", "var/run/c.sock", 3},
      {"", "var/run/c.sock", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.remote << " | " << c.controller);
    conf::ConfYaml cfg;
    cfg.rpc.remote.address = c.remote;
    cfg.rpc.controller.address = c.controller;
    ZintraAgent agent(cfg);
    forker::ListenerMap m = agent.GetListeners();
    EXPECT_EQ(m.size(), c.entries);
    // No row sets the local address, so this key is its default.
    ASSERT_EQ(m.count("127.0.0.1:6026"), 1u);
    for (const auto& [addr, l] : m) EXPECT_EQ(l, nullptr) << addr << ": nothing started yet";
  }
}

}  // namespace
}  // namespace zintra::server
