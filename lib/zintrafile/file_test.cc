#include "lib/zintrafile/file.h"

#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/zintrafile/reader.h"
#include "lib/zintrafile/test_util.h"
#include "test/util/fake_clock.h"
#include "test/util/memory_log.h"

namespace zintra::zintrafile {
namespace {

using ::testing::ElementsAre;
using testing::Exists;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::ScratchDir;
using testing::SetMtime;
using testing::WriteFile;

constexpr char kMd5[] = "0123456789abcdef0123456789abcdef";

TEST(ParseZintraPath, Cases) {
  const struct {
    std::string address;
    std::string error;  // empty: valid
    std::string system = "", dir = "", name = "";
    int64_t size = 0;
  } cases[] = {
      {"zintra://s/d/a.b.c.42.0123456789abcdef0123456789abcdef", "", "s", "d", "a.b.c", 42},
      {"zintra://agent/bin/stable/agent.tar.gz.1024.x", "", "agent", "bin/stable", "agent.tar.gz",
       1024},
      {"zintra://s/x.0.m", "", "s", "", "x", 0},
      {"zintra:///x.1.m", "", "", "", "x", 1},  // empty system: parses, never complete
      {"http://s/x.1.m", "path http://s/x.1.m does not start with zintra://"},
      {"zintra:/", "path zintra:/ does not start with zintra://"},
      {"zintra://onlyone.1.x", "path zintra://onlyone.1.x is invalid"},
      {"zintra://s/../x.1.y", "path zintra://s/../x.1.y is invalid"},
      {"zintra://s/./x.1.y", "path zintra://s/./x.1.y is invalid"},
      {"zintra://../x.1.y", "path zintra://../x.1.y is invalid"},
      {"zintra://s/d/..", "path zintra://s/d/.. is invalid"},
      {std::string("zintra://s/..\0/x.1.y", 21), "is invalid"},
      {"zintra://s/x.1", "path zintra://s/x.1 format must like name.size.md5"},
      {"zintra://s/x.abc.m", "path zintra://s/x.abc.m's size is not number"},
      {"zintra://s/x.+5.m", "size is not number"},
      {"zintra://s/x.-5.m", "size is not number"},
      {"zintra://s/x.007.m", "size is not number"},
      {"zintra://s/x.99999999999999999999.m", "size is not number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    absl::StatusOr<FilePath> p = ParseZintraPath(c.address);
    if (!c.error.empty()) {
      ASSERT_FALSE(p.ok());
      EXPECT_THAT(p.status().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.status();
    EXPECT_EQ(p->system, c.system);
    EXPECT_EQ(p->dir, c.dir);
    EXPECT_EQ(p->name, c.name);
    EXPECT_EQ(p->size, c.size);
  }
}

TEST(FilePath, CompletenessGatesFormattingAndPlacing) {
  ScratchDir root;
  Store store({root.path()}, 6);
  const struct {
    std::string address;
    bool complete;
  } cases[] = {
      {std::string("zintra://s/d//x.5.") + kMd5, true},
      {std::string("zintra://s/x.0.") + kEmptyMd5, true},
      {std::string("zintra://s/x.0.") + kMd5, false},  // an empty file must say so
      {std::string("zintra:///x.5.") + kMd5, false},
      {std::string("zintra://s/.5.") + kMd5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    absl::StatusOr<FilePath> p = ParseZintraPath(c.address);
    ASSERT_TRUE(p.ok());
    absl::StatusOr<std::string> formatted = p->GetZintraPath();
    absl::StatusOr<std::vector<std::string>> paths = store.NewLocalPaths(*p, p->size);
    if (c.complete) {
      ASSERT_TRUE(formatted.ok());
      EXPECT_EQ(*ParseZintraPath(*formatted)->GetZintraPath(), *formatted);
      ASSERT_TRUE(paths.ok()) << paths.status();
      EXPECT_THAT(*paths, ElementsAre(root.Join(".zintra/" + formatted->substr(9))));
    } else {
      EXPECT_EQ(formatted.status().message(), "file path miss field");
      EXPECT_EQ(paths.status().message(), "file path miss field");
    }
  }
}

TEST(Store, RootDirs) {
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  Store store({"", "~/store", "/a//b/", "rel"}, 0);
  EXPECT_THAT(store.root_dirs(), ElementsAre(std::string(pw->pw_dir) + "/store", "/a/b", "rel"));
  EXPECT_EQ(store.write_timeout(), absl::Seconds(5));
  EXPECT_EQ(Store({}, 9).write_timeout(), absl::Seconds(9));
}

TEST(Store, UsableRootsSkipMissingAndNonDirectories) {
  ScratchDir a, b;
  WriteFile(a.Join("file"), "x");
  Store store({a.Join("missing"), a.Join("file"), b.path()}, 6);
  FilePath p = *ParseZintraPath(std::string("zintra://s/x.5.") + kMd5);
  EXPECT_THAT(*store.UsableRoots(p, 5), ElementsAre(b.path()));
  Store none({a.Join("missing")}, 6);
  EXPECT_EQ(none.NewLocalPaths(p, 5).status().message(), "no available local path found");
  // Far more than any disk holds.
  EXPECT_EQ(store.NewLocalPaths(p, int64_t{1} << 62).status().message(),
            "no available local path found");
}

TEST(Store, StatStates) {
  ScratchDir a, b;
  testutil::FakeClock clock(absl::Now());
  Store store({a.path(), b.path()}, 6, clock);
  const std::string addr = std::string("zintra://s/d/f.4.") + kMd5;
  const std::string rel = std::string(".zintra/s/d/f.4.") + kMd5;

  FileInfo info = *store.Stat(addr);
  EXPECT_EQ(info.state, FileState::kFileNotExist);
  EXPECT_EQ(info.description, "file not exist");
  EXPECT_EQ(info.local_path, b.Join(rel));  // the last root when missing

  WriteFile(b.Join(rel), "abcd");
  info = *store.Stat(addr);
  EXPECT_EQ(info.state, FileState::kFileOK);
  EXPECT_EQ(info.local_path, b.Join(rel));
  EXPECT_EQ(info.description, "file is ok");

  WriteFile(a.Join(rel), "abc");  // the first root wins
  SetMtime(a.Join(rel), clock.Now() - absl::Seconds(1));
  info = *store.Stat(addr);
  EXPECT_EQ(info.local_path, a.Join(rel));
  EXPECT_EQ(info.state, FileState::kFileWriting);
  EXPECT_EQ(info.description, "file size is 3(need 4) and is writing");

  SetMtime(a.Join(rel), clock.Now() - absl::Seconds(7));
  info = *store.Stat(addr);
  EXPECT_EQ(info.state, FileState::kFileIncorrect);
  EXPECT_THAT(info.description, HasSubstr("file size is 3(need 4) and expired("));
  EXPECT_THAT(info.description,
              HasSubstr(absl::FormatTime("%Y-%m-%dT%H:%M:%S", clock.Now() - absl::Seconds(6),
                                         absl::LocalTimeZone())));

  WriteFile(a.Join(rel), "abcde");
  info = *store.Stat(addr);
  EXPECT_EQ(info.state, FileState::kFileIncorrect);
  EXPECT_EQ(info.description, "file size is 5, greater than needed 4");

  EXPECT_EQ(store.Stat("zintra://s/x.1").status().message(),
            "path zintra://s/x.1 format must like name.size.md5");
}

// A link planted inside the store is never followed: what lies behind it can be neither read,
// created, touched nor removed through an address.
TEST(Store, LinksInsideTheStoreAreNotFollowed) {
  ScratchDir root, outside;
  const std::string name = std::string("f.3.") + kMd5;
  WriteFile(outside.Join(name), "abc");
  std::filesystem::create_directories(root.Join(".zintra/s"));
  std::filesystem::create_directory_symlink(outside.path(), root.Join(".zintra/s/d"));
  std::filesystem::create_symlink(outside.Join(name), root.Join(".zintra/s/" + name));
  Store store({root.path()}, 6);
  auto ctx = zintrasync::Context::Background();

  const FilePath via_dir = *ParseZintraPath("zintra://s/d/" + name);
  EXPECT_FALSE(store.NewZintraReader(ctx, "zintra://s/d/" + name).ok());
  EXPECT_FALSE(store.CreateLocal(root.path(), via_dir).ok());
  EXPECT_FALSE(store.Touch(root.path(), via_dir, absl::UnixEpoch()).ok());
  EXPECT_FALSE(store.RemoveLocal(root.path(), via_dir).ok());
  const FilePath new_via_dir = *ParseZintraPath(std::string("zintra://s/d/g.1.") + kMd5);
  EXPECT_FALSE(store.CreateLocal(root.path(), new_via_dir).ok());
  EXPECT_FALSE(Exists(outside.Join(std::string("g.1.") + kMd5)));

  // A link in the file's own place is a broken file; removing it removes the link only.
  FileInfo info = *store.Stat("zintra://s/" + name);
  EXPECT_EQ(info.state, FileState::kFileIncorrect);
  EXPECT_EQ(store.NewZintraReader(ctx, "zintra://s/" + name).status().message(),
            "file at server is incorrect");
  const FilePath direct = *ParseZintraPath("zintra://s/" + name);
  EXPECT_FALSE(store.CreateLocal(root.path(), direct).ok());
  EXPECT_TRUE(store.RemoveLocal(root.path(), direct).ok());
  EXPECT_FALSE(Exists(root.Join(".zintra/s/" + name)));
  EXPECT_EQ(ReadFile(outside.Join(name)), "abc");
}

TEST(Store, CreateReadTouchRemove) {
  ScratchDir root;
  Store store({root.path()}, 6);
  const std::string addr = std::string("zintra://s/a/b/f.3.") + kMd5;
  const FilePath p = *ParseZintraPath(addr);
  absl::StatusOr<LocalFile> f = store.CreateLocal(root.path(), p);
  ASSERT_TRUE(f.ok()) << f.status();
  EXPECT_EQ(f->path, root.Join(std::string(".zintra/s/a/b/f.3.") + kMd5));
  ASSERT_EQ(::write(f->fd.get(), "abc", 3), 3);
  ASSERT_TRUE(f->fd.Reset().ok());

  const absl::Time t = absl::FromUnixSeconds(1600000000);
  ASSERT_TRUE(store.Touch(root.path(), p, t).ok());
  struct stat st;
  ASSERT_EQ(::stat(f->path.c_str(), &st), 0);
  EXPECT_EQ(absl::TimeFromTimespec(st.st_mtim), t);

  auto r = store.NewZintraReader(zintrasync::Context::Background(), addr);
  ASSERT_TRUE(r.ok()) << r.status();
  char buf[8];
  EXPECT_EQ(*(*r)->Read(absl::MakeSpan(buf)), 3u);
  EXPECT_TRUE(IsEOF((*r)->Read(absl::MakeSpan(buf)).status()));

  ASSERT_TRUE(store.RemoveLocal(root.path(), p).ok());
  EXPECT_FALSE(Exists(f->path));
  EXPECT_TRUE(store.RemoveLocal(root.path(), p).ok());  // already gone
  EXPECT_EQ(store.NewZintraReader(zintrasync::Context::Background(), addr).status().message(),
            "file not found");
}

TEST(Store, CleanExpiredFiles) {
  ScratchDir root, outside;
  WriteFile(outside.Join("keep"), "x");
  const absl::Time old = absl::Now() - absl::Hours(48);
  WriteFile(root.Join(".zintra/s/old/f.1.m"), "x");
  WriteFile(root.Join(".zintra/s/mixed/old.1.m"), "x");
  WriteFile(root.Join(".zintra/s/mixed/new.1.m"), "x");
  WriteFile(root.Join(".zintra/t/x.1.m"), "x");
  std::filesystem::create_directory_symlink(outside.path(), root.Join(".zintra/s/link"));
  for (const char* p : {".zintra/s/old/f.1.m", ".zintra/s/old", ".zintra/s/mixed/old.1.m",
                        ".zintra/s/mixed", ".zintra/s/link", ".zintra/t/x.1.m"}) {
    SetMtime(root.Join(p), old);
  }
  Store store({root.path()}, 6);
  auto systems = store.GetSystemDirs();
  EXPECT_THAT(systems["s"], ElementsAre(root.Join(".zintra/s")));
  EXPECT_THAT(systems["t"], ElementsAre(root.Join(".zintra/t")));

  auto [sink, log] = testutil::NewMemoryLogger();
  store.CleanExpiredFiles(absl::Now() - absl::Hours(24), *log);
  EXPECT_FALSE(Exists(root.Join(".zintra/s/old/f.1.m")));
  EXPECT_FALSE(Exists(root.Join(".zintra/s/mixed/old.1.m")));
  EXPECT_TRUE(Exists(root.Join(".zintra/s/mixed/new.1.m")));
  EXPECT_FALSE(Exists(root.Join(".zintra/s/link")));  // the link itself, not its target
  EXPECT_EQ(ReadFile(outside.Join("keep")), "x");
  EXPECT_FALSE(Exists(root.Join(".zintra/t/x.1.m")));
  // Emptied this pass: renewed, removed by a later pass.
  EXPECT_TRUE(Exists(root.Join(".zintra/s/old")));
  EXPECT_TRUE(sink->Contains("remove expired file"));

  store.CleanExpiredFiles(absl::Now() + absl::Hours(1), *log);
  EXPECT_FALSE(Exists(root.Join(".zintra/s")));
  EXPECT_FALSE(Exists(root.Join(".zintra/t")));
  EXPECT_TRUE(Exists(root.Join(".zintra")));
  EXPECT_FALSE(sink->Contains("remove expired file fail"));
}

// A small file system of its own shows the free-space checks on real numbers.
TEST(Store, FullDisk) {
  ScratchDir mnt;
  if (::getuid() != 0 || ::mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  EXPECT_TRUE(IsDiskFree(mnt.path(), 512 * 1024));
  EXPECT_FALSE(IsDiskFree(mnt.path(), 2 * 1024 * 1024));
  EXPECT_TRUE(IsDiskFree(mnt.path(), 0));
  EXPECT_FALSE(IsDiskFree(mnt.Join("missing"), 1));
  Store store({mnt.path()}, 6);
  const FilePath big = *ParseZintraPath(std::string("zintra://s/big.2097152.") + kMd5);
  EXPECT_EQ(store.NewLocalPaths(big, big.size).status().message(), "no available local path found");
  ::umount2(mnt.path().c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace zintra::zintrafile
