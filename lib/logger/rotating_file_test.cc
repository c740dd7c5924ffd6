/*
 * Exercises RotatingFile on real files in a temporary directory made for each fixture test,
 * judging it by directory listings, contents and modes. Most tests inject a clock that stands
 * still unless moved, so backup names are known in advance and repeated rotations fall on the same
 * millisecond. The concurrency test uses the real clock instead. Files are read back while the
 * RotatingFile is still open, which works because it writes to the descriptor without a buffer of
 * its own.
 */
#include "lib/logger/rotating_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zintra::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class RotatingFileTest : public ::testing::Test {
 protected:
  RotatingFileTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rotate_test.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  // Runs after the test body's RotatingFile is gone, so nothing still holds a file open in the
  // directory.
  ~RotatingFileTest() override { std::filesystem::remove_all(dir_); }

  // Regular files of the directory, sorted by name.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      out.push_back(e.path().filename().string());
    }
    // Directory order is unspecified. Sorted, backups come in time order and the live file last,
    // because '-' sorts before '.'.
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file reads as an empty string, so a comparison with expected text fails instead of
    // crashing.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A clock that the test moves by hand.
  std::function<absl::Time()> Clock() {
    // Reads now_ at each call, so moving it affects a RotatingFile that already exists. The
    // fixture must outlive the returned function.
    return [this] { return now_.load(); };
  }

  std::string dir_;
  std::atomic<absl::Time> now_{absl::FromUnixMillis(1614834367089)};  // 2021-03-04T05:06:07.089Z
};

// Covers an underscore in the name, a path without a directory, a name without an extension and
// one with two dots, where only the last dot starts the extension.
TEST(RotatingFileName, BackupName) {
  const absl::Time t = absl::FromUnixMillis(1614834367089);
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/var/log/agent.log", "/var/log/agent-2021-03-04T05-06-07.089.log"},
      {"/var/log/agent_access.log", "/var/log/agent_access-2021-03-04T05-06-07.089.log"},
      {"agent.log", "agent-2021-03-04T05-06-07.089.log"},
      {"/v/agent", "/v/agent-2021-03-04T05-06-07.089"},
      {"/v/a.b.txt", "/v/a.b-2021-03-04T05-06-07.089.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(RotatingFile::BackupName(c.path, t), c.want);
  }
}

TEST_F(RotatingFileTest, RotatesBeforeExceedingAndKeepsBackups) {
  // 1 MB files and 3 backups, as log.size 1 and log.backups 3 configure.
  const int64_t kMax = 1048576;
  RotatingFileOptions opts{dir_ + "/agent.log", kMax, 3, 0, Clock()};
  RotatingFile file(opts);
  const std::string line(1000, 'x');
  // 1001 bytes do not divide the limit evenly: 1047 entries take 1048047 bytes and leave 529 free,
  // so the next entry has to go to a new file whole.
  const std::string entry = line + "\n";
  for (int i = 0; i < 5000; ++i) {  // about 4.8 MB: four rotations
    // Also moves at i = 0, so the first thousand entries are written at second 08. The first
    // rotation, at i = 1047, is therefore stamped 09.
    if (i % 1000 == 0) now_.store(now_.load() + absl::Seconds(1));
    ASSERT_TRUE(file.Write(entry).ok());
  }
  std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 4u) << ::testing::PrintToString(files);
  EXPECT_EQ(files.back(), "agent.log");
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    std::string text = Read(dir_ + "/" + f);
    EXPECT_LE(text.size(), static_cast<size_t>(kMax));
    // Each file must hold a whole number of 1001-byte entries.
    EXPECT_EQ(text.size() % entry.size(), 0u) << "a line was split across files";
  }
  // 1047 entries fit in a file, so rotations happen at 09, 10, 11 and 12 seconds; the three
  // newest remain.
  EXPECT_THAT(files,
              ElementsAre("agent-2021-03-04T05-06-10.089.log", "agent-2021-03-04T05-06-11.089.log",
                          "agent-2021-03-04T05-06-12.089.log", "agent.log"));
}

// Checks both sides of the limit: 101 bytes are refused and 100 are accepted. The refused line
// must leave no trace in the file.
TEST_F(RotatingFileTest, TooLongEntryIsRefused) {
  RotatingFile file({dir_ + "/agent.log", 100, 0, 0, Clock()});
  absl::Status s = file.Write(std::string(101, 'x'));
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(std::string(s.message()), HasSubstr("exceeds maximum file size 100"));
  EXPECT_TRUE(file.Write(std::string(100, 'y')).ok());
  EXPECT_EQ(Read(dir_ + "/agent.log"), std::string(100, 'y'));
}

TEST_F(RotatingFileTest, AppendsToExistingAndRotatesFullOneAtOpen) {
  // The temporary stream is flushed and closed at the end of the statement, so the content is on
  // disk before the RotatingFile looks at it.
  std::ofstream(dir_ + "/a.log") << "old\n";
  std::ofstream(dir_ + "/b.log") << std::string(95, 'o');
  RotatingFile a({dir_ + "/a.log", 100, 0, 0, Clock()});
  ASSERT_TRUE(a.Write("new\n").ok());
  EXPECT_EQ(Read(dir_ + "/a.log"), "old\nnew\n");

  // 95 + 10 exceeds 100, so the existing file becomes a backup on the first write and the new file
  // holds just the new line.
  RotatingFile b({dir_ + "/b.log", 100, 0, 0, Clock()});
  ASSERT_TRUE(b.Write("0123456789").ok());
  EXPECT_EQ(Read(dir_ + "/b.log"), "0123456789");
  EXPECT_EQ(Read(dir_ + "/b-2021-03-04T05-06-07.089.log"), std::string(95, 'o'));
}

TEST_F(RotatingFileTest, NewFileModes) {
  // A umask of 077 would cut 0644 down to 0600, so seeing 0644 below shows that the mode is set
  // explicitly after the open.
  const mode_t old_umask = ::umask(077);
  RotatingFile file({dir_ + "/sub/agent.log", 10, 0, 0, Clock()});
  ASSERT_TRUE(file.Write("1234567\n").ok());  // brand new, directory created
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/sub/agent.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Changing the mode behind the open file shows that rotation reads it from disk at that moment.
  // The second 8-byte line then forces the rotation, as 16 exceeds 10.
  ASSERT_EQ(::chmod((dir_ + "/sub/agent.log").c_str(), 0600), 0);
  ASSERT_TRUE(file.Write("abcdefg\n").ok());  // rotates: the new file keeps the old mode
  ::umask(old_umask);
  ASSERT_EQ(::stat((dir_ + "/sub/agent.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Read(dir_ + "/sub/agent.log"), "abcdefg\n");
}

TEST_F(RotatingFileTest, RotationsWithinOneMillisecondKeepEveryFile) {
  RotatingFile file({dir_ + "/agent.log", 10, 0, 0, Clock()});
  // Each line fills the file exactly, so writes two to four each rotate. The clock stands still,
  // and the backups move on from .089 to .090 and .091.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(file.Write("123456789\n").ok());
  EXPECT_THAT(Files(),
              ElementsAre("agent-2021-03-04T05-06-07.089.log", "agent-2021-03-04T05-06-07.090.log",
                          "agent-2021-03-04T05-06-07.091.log", "agent.log"));
}

TEST_F(RotatingFileTest, RemovesBackupsOlderThanAge) {
  const absl::Time now = now_.load();
  // Creates a backup file named as if it had been rotated `ago` before the frozen time; its real
  // modification time plays no part.
  auto backup = [&](absl::Duration ago) {
    std::string p = RotatingFile::BackupName(dir_ + "/agent.log", now - ago);
    std::ofstream(p) << "b\n";
    return std::filesystem::path(p).filename().string();
  };
  std::string old = backup(absl::Hours(24 * 8));
  std::string recent = backup(absl::Hours(24 * 6));
  // Far older than seven days, but "agent_access-" does not match the prefix "agent-". The next
  // file has the prefix but no readable time, so it must stay too.
  std::ofstream(dir_ + "/agent_access-2020-01-01T00-00-00.000.log") << "other log\n";
  std::ofstream(dir_ + "/agent-notatime.log") << "not a backup\n";
  RotatingFile file({dir_ + "/agent.log", 10, 0, 7, Clock()});
  // The first write creates the file and the second rotates it, which is what triggers the
  // cleanup.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(file.Write("123456789\n").ok());
  std::vector<std::string> files = Files();
  EXPECT_EQ(std::count(files.begin(), files.end(), old), 0);
  EXPECT_EQ(std::count(files.begin(), files.end(), recent), 1);
  EXPECT_EQ(std::count(files.begin(), files.end(), "agent_access-2020-01-01T00-00-00.000.log"), 1);
  EXPECT_EQ(std::count(files.begin(), files.end(), "agent-notatime.log"), 1);
  EXPECT_EQ(std::count(files.begin(), files.end(), "agent-2021-03-04T05-06-07.089.log"), 1);
}

TEST_F(RotatingFileTest, ConcurrentWritersNeverInterleaveOrLoseLines) {
  // An empty clock means real time. With no limit on count or age every backup stays, so the lines
  // can be counted at the end; 648 lines of 101 bytes fit in a file, which makes for many
  // rotations.
  RotatingFile file({dir_ + "/agent.log", 64 * 1024, 0, 0, nullptr});
  constexpr int kThreads = 4, kLines = 2000;
  {
    // The threads join when this vector is destroyed at the end of the block, so counting starts
    // after the last write.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&file, t] {
        // Each thread repeats its own letter, so a line that mixes two writers shows up as mixed
        // letters.
        std::string line = std::string(100, static_cast<char>('a' + t)) + "\n";
        for (int i = 0; i < kLines; ++i) ASSERT_TRUE(file.Write(line).ok());
      });
    }
  }
  int total = 0;
  for (const std::string& f : Files()) {
    std::ifstream in(dir_ + "/" + f);
    for (std::string line; std::getline(in, line); ++total) {
      ASSERT_EQ(line.size(), 100u);
      ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "interleaved line";
    }
  }
  EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
}  // namespace zintra::logger
