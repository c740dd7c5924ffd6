#include "lib/state/state.h"

#include <string>
#include <vector>

#include "absl/time/time.h"
#include "gtest/gtest.h"

namespace zintra::state {
namespace {

TEST(StateNameTest, Names) {
  const struct {
    int value;
    const char* name;
  } cases[] = {{0, "INIT"},     {1, "RUNNING"},       {2, "RESTARTING"},
               {3, "STOPPING"}, {4, "Invalid-State"}, {-1, "Invalid-State"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(StateName(static_cast<State>(c.value)), c.name);
  }
}

class ProcessStateManagerTest : public ::testing::Test {
 protected:
  ProcessStateManagerTest()
      : psm_({"/opt/agent/bin/zintra-agent", "-d"},
             [this](const std::string& t) { titles_.push_back(t); }) {}
  // Declared before psm_, whose setter appends to it, so it outlives the manager.
  std::vector<std::string> titles_;
  ProcessStateManager psm_;
};

TEST_F(ProcessStateManagerTest, TransitionsAndTitle) {
  EXPECT_EQ(psm_.GetState(), State::kInit);
  const struct {
    State to;
    State want;
    size_t titles;  // title updates so far
  } steps[] = {
      {State::kInit, State::kInit, 0},  // same state: not even the title
      {State::kRunning, State::kRunning, 1},
      {State::kRunning, State::kRunning, 1},
      {State::kRestarting, State::kRestarting, 2},
      {State::kRunning, State::kRunning, 3},  // failed successor
      {State::kStopping, State::kStopping, 4},
      {State::kRunning, State::kStopping, 4},  // STOPPING is final
      {State::kInit, State::kStopping, 4},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(StateName(s.to));
    psm_.UpdateState(s.to);
    EXPECT_EQ(psm_.GetState(), s.want);
    EXPECT_EQ(titles_.size(), s.titles);
  }
  EXPECT_EQ(titles_[0], "/opt/agent/bin/zintra-agent -d (RUNNING)");
  EXPECT_EQ(titles_[1], "/opt/agent/bin/zintra-agent -d (RESTARTING)");
  EXPECT_EQ(titles_.back(), "/opt/agent/bin/zintra-agent -d (STOPPING)");
}

TEST_F(ProcessStateManagerTest, StoppingFiresOnce) {
  EXPECT_FALSE(psm_.Stopping());
  EXPECT_FALSE(psm_.NotifyStopping().IsReady());
  psm_.UpdateState(State::kRunning);
  EXPECT_FALSE(psm_.Stopping());
  psm_.UpdateState(State::kStopping);
  EXPECT_TRUE(psm_.Stopping());
  // A zero timeout succeeds only if the event has already fired when UpdateState() returns.
  EXPECT_TRUE(psm_.NotifyStopping().WaitFor(absl::ZeroDuration()));
}

}  // namespace
}  // namespace zintra::state
