#include "lib/logger/deferred.h"

#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test/util/memory_log.h"

namespace zintra::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::MemorySink;

// Refuses, without writing anything, a write longer than `max` bytes, as a log file does.
class BoundedSink : public MemorySink {
 public:
  explicit BoundedSink(size_t max) : max_(max) {}
  absl::Status Write(std::string_view line) override {
    if (line.size() > max_) return absl::InvalidArgumentError("too long");
    return MemorySink::Write(line);
  }

 private:
  const size_t max_;
};

TEST(BufferedSinkTest, WritesAtOnceOutsideAScope) {
  auto out = std::make_shared<MemorySink>();
  auto sink = std::make_shared<BufferedSink>(out);
  ASSERT_TRUE(sink->Write("a\n").ok());
  ASSERT_TRUE(sink->Write("b\n").ok());
  EXPECT_THAT(out->Lines(), ElementsAre("a\n", "b\n"));
}

TEST(BufferedSinkTest, AScopeSendsItsLinesInOneWriteWhenTheOutermostEnds) {
  auto out = std::make_shared<MemorySink>();
  auto sink = std::make_shared<BufferedSink>(out);
  {
    DeferWrites outer;
    ASSERT_TRUE(sink->Write("a\n").ok());
    {
      DeferWrites inner;
      ASSERT_TRUE(sink->Write("b\n").ok());
    }
    EXPECT_THAT(out->Lines(), IsEmpty());
  }
  EXPECT_THAT(out->Lines(), ElementsAre("a\nb\n"));
  // The next scope starts empty.
  {
    DeferWrites scope;
    ASSERT_TRUE(sink->Write("c\n").ok());
  }
  EXPECT_THAT(out->Lines(), ElementsAre("a\nb\n", "c\n"));
}

// A write outside any scope, on another thread, sends the deferred lines before its own; lines
// deferred on two threads share one buffer in the order they were written, sent by the scope of
// the thread that found it empty.
TEST(BufferedSinkTest, KeepsTheOrderOfWritesAcrossThreads) {
  auto out = std::make_shared<MemorySink>();
  auto sink = std::make_shared<BufferedSink>(out);
  {
    DeferWrites scope;
    ASSERT_TRUE(sink->Write("1\n").ok());
    std::thread([&] { ASSERT_TRUE(sink->Write("2\n").ok()); }).join();
    EXPECT_THAT(out->Lines(), ElementsAre("1\n2\n"));
    ASSERT_TRUE(sink->Write("3\n").ok());
    std::thread([&] {
      DeferWrites other;
      ASSERT_TRUE(sink->Write("4\n").ok());
    }).join();
    ASSERT_TRUE(sink->Write("5\n").ok());
  }
  EXPECT_THAT(out->Lines(), ElementsAre("1\n2\n", "3\n4\n5\n"));
}

TEST(BufferedSinkTest, AScopeHoldsAtMostTheBound) {
  auto out = std::make_shared<MemorySink>();
  auto sink = std::make_shared<BufferedSink>(out);
  const std::string line(1023, 'x');
  DeferWrites scope;
  size_t written = 0;
  while (out->Lines().empty()) {
    ASSERT_TRUE(sink->Write(line + "\n").ok());
    written += line.size() + 1;
    ASSERT_LE(written, BufferedSink::kMaxPendingBytes);
  }
  EXPECT_EQ(out->Lines()[0].size(), written);
}

TEST(BufferedSinkTest, LinesARefusedBatchWouldHoldAreWrittenOneByOne) {
  auto out = std::make_shared<BoundedSink>(4);
  auto sink = std::make_shared<BufferedSink>(out);
  {
    DeferWrites scope;
    ASSERT_TRUE(sink->Write("ab\n").ok());
    ASSERT_TRUE(sink->Write("toolong\n").ok());
    ASSERT_TRUE(sink->Write("cd\n").ok());
  }
  EXPECT_THAT(out->Lines(), ElementsAre("ab\n", "cd\n"));
}

// Flush sends the pending lines at once; a sink whose last owner went while it had lines
// pending is kept for the scope's end.
TEST(BufferedSinkTest, FlushSendsAtOnceAndAScopeKeepsItsSinks) {
  auto out = std::make_shared<MemorySink>();
  {
    DeferWrites scope;
    auto sink = std::make_shared<BufferedSink>(out);
    ASSERT_TRUE(sink->Write("a\n").ok());
    ASSERT_TRUE(sink->Flush().ok());
    EXPECT_THAT(out->Lines(), ElementsAre("a\n"));
    {
      Logger log(std::make_shared<BufferedSink>(out), false);
      log.Info("b");
    }
    EXPECT_EQ(out->Lines().size(), 1u);
  }
  ASSERT_EQ(out->Lines().size(), 2u);
  EXPECT_THAT(out->Lines()[1], ::testing::HasSubstr("\"msg\":\"b\""));
}

}  // namespace
}  // namespace zintra::logger
