/*
 * Checks the process-wide agent ID, first for plain set and get, then with several readers racing
 * one writer.
 */
#include "agent/lib/agentid/agentid.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace zintra::agentid {
namespace {

TEST(AgentIDTest, SetAndGet) {
  EXPECT_EQ(GetID(), "");
  SetID("agent-1");
  EXPECT_EQ(GetID(), "agent-1");
  SetID("");
  EXPECT_EQ(GetID(), "");
}

// Readers racing a writer see one of the written values whole.
TEST(AgentIDTest, ReadersNeverSeeAMixture) {
  const std::string a(64, 'a');
  const std::string b(4096, 'b');
  // Set before the readers start, so the ID left by another test is not counted as bad.
  SetID(a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string id = GetID();
        if (id != a && id != b) bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) SetID(i % 2 == 0 ? b : a);
  stop.store(true);
  // Destroying a jthread joins it, so stop must already be set.
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace zintra::agentid
