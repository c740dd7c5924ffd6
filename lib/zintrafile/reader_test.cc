/*
 * Checks ZintraReader against real files in a scratch directory: a complete file, a stalled one,
 * one that grows past its size, and a cancelled read. Each test gives the reader an expected size
 * and its own descriptor. Everything runs on one thread, so the writes and reads happen in a fixed
 * order.
 */
#include "lib/zintrafile/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "lib/zintrafile/test_util.h"

namespace zintra::zintrafile {
namespace {

using testing::ScratchDir;
using testing::WriteFile;

UniqueFd OpenRead(const std::string& path) { return UniqueFd(::open(path.c_str(), O_RDONLY)); }

TEST(ZintraReader, CompleteFileThenEOF) {
  ScratchDir d;
  WriteFile(d.Join("f"), "hello world");
  ZintraReader r(OpenRead(d.Join("f")), 11, zintrasync::Context::Background());
  std::string got;
  // Smaller than the file, so the 11 bytes arrive as 4, 4 and 3 before EOF.
  char buf[4];
  while (true) {
    absl::StatusOr<size_t> n = r.Read(absl::MakeSpan(buf));
    if (!n.ok()) {
      EXPECT_TRUE(IsEOF(n.status())) << n.status();
      break;
    }
    // The file is complete, so an empty read here would be an error.
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello world");
  EXPECT_TRUE(IsEOF(r.Read(absl::MakeSpan(buf)).status()));
}

TEST(ZintraReader, StalledWriterFailsOnTheEleventhEmptyRead) {
  ScratchDir d;
  WriteFile(d.Join("f"), "half");
  ZintraReader r(OpenRead(d.Join("f")), 8, zintrasync::Context::Background());
  char buf[16];
  EXPECT_EQ(*r.Read(absl::MakeSpan(buf)), 4u);
  // These ten empty reads use up the allowance; the next one fails.
  for (int i = 0; i < kMaxZeroCount; ++i) EXPECT_EQ(*r.Read(absl::MakeSpan(buf)), 0u);
  EXPECT_EQ(r.Read(absl::MakeSpan(buf)).status().message(), "read zero count greater than 10");
}

TEST(ZintraReader, FollowsAGrowingFileAndStopsAtTheExpectedSize) {
  ScratchDir d;
  WriteFile(d.Join("f"), "");
  ZintraReader r(OpenRead(d.Join("f")), 6, zintrasync::Context::Background());
  // A separate open has its own file offset, so appending does not move the reader's position.
  int w = ::open(d.Join("f").c_str(), O_WRONLY | O_APPEND);
  char buf[16];
  EXPECT_EQ(*r.Read(absl::MakeSpan(buf)), 0u);
  ASSERT_EQ(::write(w, "abc", 3), 3);
  EXPECT_EQ(*r.Read(absl::MakeSpan(buf)), 3u);
  EXPECT_EQ(*r.Read(absl::MakeSpan(buf)), 0u);
  ASSERT_EQ(::write(w, "defXYZ", 6), 6);  // a faulty writer goes past the size
  // The buffer has room for 16, but only 6 - 3 = 3 bytes are still expected, so "XYZ" stays
  // unread.
  EXPECT_EQ(*r.Read(absl::MakeSpan(buf)), 3u);
  EXPECT_EQ(std::string(buf, 3), "def");
  EXPECT_TRUE(IsEOF(r.Read(absl::MakeSpan(buf)).status()));
  ::close(w);
}

TEST(ZintraReader, CancelledContext) {
  ScratchDir d;
  WriteFile(d.Join("f"), "abc");
  auto ctx = zintrasync::Context::WithCancel(zintrasync::Context::Background());
  ZintraReader r(OpenRead(d.Join("f")), 3, ctx);
  // Cancelled before the first read: the error must win although three bytes are waiting.
  ctx->Cancel();
  char buf[4];
  EXPECT_EQ(r.Read(absl::MakeSpan(buf)).status().message(),
            "read canceled or timeout: context canceled");
}

}  // namespace
}  // namespace zintra::zintrafile
