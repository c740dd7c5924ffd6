#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/manager/file/manager.h"
#include "agent/manager/file/test_fixture.h"
#include "gmock/gmock.h"

namespace zintra::file {
namespace {

using testing::AddressOf;
using testing::Content;
using testing::FileManagerTest;
using ::testing::HasSubstr;
using testing::ReadPath;
using ::testing::StartsWith;
using testing::WritePath;

std::string UserOf(uid_t uid) { return ::getpwuid(uid)->pw_name; }
std::string GroupOf(gid_t gid) { return ::getgrgid(gid)->gr_name; }

struct stat StatOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// Entries of `dir` whose name starts with "." (leftover temporary files).
std::vector<std::string> Hidden(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string()[0] == '.') out.push_back(e.path().string());
  }
  return out;
}

class CopyTest : public FileManagerTest {
 protected:
  CopyTest() {
    Make();
    content_ = Content(100 * 1024);
    src_ = AddressOf("tool", content_);
    WritePath(StorePath(src_), content_);
    std::filesystem::create_directories(dir_.Join("dst"));
  }
  absl::Status Copy(CopyRequest req) { return mgr_->Copy(zintrasync::Context::Background(), req); }

  std::string content_;
  std::string src_;
};

TEST_F(CopyTest, RefusesBadRequestsBeforeAnyWork) {
  const struct {
    CopyRequest req;
    std::string error;
  } cases[] = {
      {{"", "/x", "", "", ""}, "need src path"},
      {{src_, "rel/x", "", "", ""}, "dst must be absolute path"},
      {{src_, "", "", "", ""}, "dst must be absolute path"},
      {{src_, dir_.Join("dst/"), "", "", ""}, "dst must not be directory"},
      {{"zintra://s/../x.1.m", "/tmp/x", "", "", ""},
       "src(zintra://s/../x.1.m) invalid, maybe server download file fail, see log for detail"},
      {{src_, dir_.Join("dst"), "", "", ""}, "dst exists but is a directory"},
      {{src_, dir_.Join("dst/x"), "no-such-user-zz", "", ""},
       "set file attr fail: user: unknown user no-such-user-zz"},
      {{src_, dir_.Join("dst/x"), "", "", "9x"}, "set file attr fail: parse mode fail"},
      {{src_, dir_.Join("dst/nodir/x"), "", "", ""}, "create tmpfile("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_THAT(std::string(Copy(c.req).message()), StartsWith(c.error));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("dst/x")));
  EXPECT_TRUE(Hidden(dir_.Join("dst")).empty());
  EXPECT_EQ(env_.server->CallCount(fakeupstream::kFileGet), 0);
}

TEST_F(CopyTest, PlacesTheFileWithOwnerGroupAndMode) {
  const std::string dst = dir_.Join("dst/tool");
  ASSERT_TRUE(Copy({src_, dst, UserOf(::getuid()), GroupOf(::getgid()), "640"}).ok());
  EXPECT_TRUE(ReadPath(dst) == content_);
  struct stat st = StatOf(dst);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_TRUE(Hidden(dir_.Join("dst")).empty());

  if (::getuid() != 0 || ::getpwnam("nobody") == nullptr || ::getgrnam("nogroup") == nullptr) {
    GTEST_SKIP() << "changing the owner needs root and the user nobody";
  }
  const std::string other = dir_.Join("dst/other");
  ASSERT_TRUE(Copy({src_, other, "nobody", "nogroup", "4750"}).ok());
  st = StatOf(other);
  EXPECT_EQ(st.st_uid, ::getpwnam("nobody")->pw_uid);
  EXPECT_EQ(st.st_gid, ::getgrnam("nogroup")->gr_gid);
  EXPECT_EQ(st.st_mode & 07777, 04750u);  // the owner change did not clear the set-user-id bit
}

TEST_F(CopyTest, ExistingDestinations) {
  // Identical content: only the attributes change, no data is written.
  const std::string same = dir_.Join("dst/same");
  WritePath(same, content_);
  const ino_t inode = StatOf(same).st_ino;
  ASSERT_TRUE(Copy({src_, same, "", "", "600"}).ok());
  EXPECT_EQ(StatOf(same).st_ino, inode);
  EXPECT_EQ(StatOf(same).st_mode & 07777, 0600u);

  // Different content: replaced, keeping the old mode (special bits included) when not given.
  const std::string diff = dir_.Join("dst/diff");
  WritePath(diff, "old");
  ASSERT_EQ(::chmod(diff.c_str(), 02751), 0);
  ASSERT_TRUE(Copy({src_, diff, "", "", ""}).ok());
  EXPECT_TRUE(ReadPath(diff) == content_);
  EXPECT_EQ(StatOf(diff).st_mode & 07777, 02751u);
  EXPECT_TRUE(Hidden(dir_.Join("dst")).empty());
}

// A link at the destination is replaced by the file; what it pointed to is left alone.
TEST_F(CopyTest, DestinationLinkIsReplacedNotFollowed) {
  const std::string target = dir_.Join("outside");
  WritePath(target, content_);  // even with the same content, nothing is applied through it
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  const std::string link = dir_.Join("dst/link");
  std::filesystem::create_symlink(target, link);
  ASSERT_TRUE(Copy({src_, link, "", "", "700"}).ok());
  EXPECT_TRUE(S_ISREG(StatOf(link).st_mode));
  EXPECT_EQ(StatOf(link).st_mode & 07777, 0700u);
  EXPECT_TRUE(ReadPath(link) == content_);
  EXPECT_EQ(StatOf(target).st_mode & 07777, 0644u);
}

// A source that stops growing, or whose bytes do not match its address, never reaches the
// destination, and no temporary file stays behind.
TEST_F(CopyTest, BadSourcesLeaveTheDestinationUntouched) {
  const std::string dst = dir_.Join("dst/keep");
  WritePath(dst, "previous");

  const std::string stalled = AddressOf("stalled", content_);
  WritePath(StorePath(stalled), content_.substr(0, 1000));  // fresh: still being written
  absl::Status st = Copy({stalled, dst, "", "", ""});
  EXPECT_EQ(st.message(), "copy file fail: read zero count greater than 10");

  const std::string corrupt = AddressOf("corrupt", content_);
  std::string wrong = content_;
  wrong[5] ^= 1;
  WritePath(StorePath(corrupt), wrong);
  st = Copy({corrupt, dst, "", "", ""});
  EXPECT_THAT(std::string(st.message()), HasSubstr("file md5 incorrect: "));

  const std::string broken = AddressOf("broken", content_);
  WritePath(StorePath(broken), content_ + "x");  // too long
  st = Copy({broken, dst, "", "", ""});
  EXPECT_EQ(st.message(), "GetFileReader fail: file size incorrect");
  EXPECT_FALSE(std::filesystem::exists(StorePath(broken)));

  EXPECT_EQ(ReadPath(dst), "previous");
  EXPECT_TRUE(Hidden(dir_.Join("dst")).empty());
}

// A source missing from the store is fetched on demand and copied while it arrives.
TEST_F(CopyTest, FetchesAMissingSource) {
  const std::string data = Content(1024 * 1024, 'q');
  const std::string addr = AddressOf("remote", data);
  fakeupstream::FileSpec spec;
  spec.content_path = dir_.Join("served");  // the server streams it from disk
  WritePath(spec.content_path, data);
  env_.server->AddFile(addr, spec);
  const std::string dst = dir_.Join("dst/remote");
  ASSERT_TRUE(Copy({addr, dst, "", "", "755"}).ok());
  EXPECT_TRUE(ReadPath(dst) == data);
  EXPECT_EQ(StatOf(dst).st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace zintra::file
