#include "agent/manager/file/manager.h"

#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "agent/manager/file/query.h"
#include "agent/manager/file/test_fixture.h"
#include "gmock/gmock.h"
#include "lib/query/query.h"
#include "test/certs/testcerts.h"
#include "test/util/response_writer.h"
#include "test/util/threads.h"

namespace zintra::file {
namespace {

using fakeupstream::FileSpec;
using fakeupstream::kFileGet;
using testing::AddressOf;
using testing::Content;
using ::testing::ElementsAre;
using testing::FileManagerTest;
using ::testing::HasSubstr;
using testing::ReadAll;
using testing::ReadPath;
using testing::WritePath;
using zintrafile::FileState;

fakeupstream::FileSpec Spec(std::string content, size_t chunk = 64 * 1024) {
  FileSpec s;
  s.content = std::move(content);
  s.chunk_size = chunk;
  return s;
}

// The regular files below `dir`.
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path().string());
  }
  return out;
}

TEST_F(FileManagerTest, SyncPassFetchesRefreshesAndRemoves) {
  const std::string a = Content(300 * 1024, 'a'), b = Content(10, 'b'), c = Content(20, 'c');
  const std::string addr_a = AddressOf("a", a), addr_b = AddressOf("b", b),
                    addr_c = AddressOf("c", c);
  env_.server->AddFile(addr_a, Spec(a));
  env_.server->AddFile(addr_c, Spec(c));
  WritePath(StorePath(addr_b), b);               // complete: its time is renewed
  WritePath(StorePath(addr_c), c.substr(0, 5));  // short and stale: removed, then fetched
  const absl::Time old = absl::Now() - absl::Hours(1);
  const struct timespec ts[2] = {absl::ToTimespec(old), absl::ToTimespec(old)};
  ASSERT_EQ(::utimensat(AT_FDCWD, StorePath(addr_c).c_str(), ts, 0), 0);
  config_.SetFiles({addr_a, addr_b, addr_c, addr_a, "zintra://s/bad"});
  Start();

  mgr_->SyncConfigFiles();
  EXPECT_TRUE(sink_->Contains("stat zintra file error"));
  EXPECT_TRUE(sink_->Contains("remove incorrect zintra file"));
  ASSERT_TRUE(testutil::Eventually([&] { return State(addr_a) == FileState::kFileOK; }));
  EXPECT_EQ(ReadPath(StorePath(addr_a)), a);
  struct stat st;
  ASSERT_EQ(::stat(StorePath(addr_b).c_str(), &st), 0);
  EXPECT_EQ(absl::TimeFromTimespec(st.st_mtim), clock_.Now());
  EXPECT_EQ(State(addr_c), FileState::kFileNotExist);

  mgr_->SyncConfigFiles();
  ASSERT_TRUE(testutil::Eventually([&] { return State(addr_c) == FileState::kFileOK; }));
  EXPECT_EQ(ReadPath(StorePath(addr_c)), c);
  // The address named twice was fetched once; every use of the connection was released.
  EXPECT_EQ(env_.server->CallCount(kFileGet), 2);
  EXPECT_TRUE(testutil::Eventually([&] { return env_.conn->InUse() == 0; }));
}

using testutil::ThreadsNamed;

TEST_F(FileManagerTest, WorkersRunOnTheirIntervalsAndStopOnCancel) {
  settings_.sync_interval = absl::Seconds(60);
  settings_.clean_interval = absl::Seconds(600);
  settings_.max_age = absl::Seconds(3600);
  const std::string a = Content(1000);
  const std::string addr = AddressOf("a", a);
  env_.server->AddFile(addr, Spec(a));
  config_.SetFiles({addr});
  const std::string stale = dir_.Join("root/.zintra/old/x.1.m");
  WritePath(stale, "x");
  const struct timespec old = absl::ToTimespec(clock_.Now() - absl::Hours(1));
  const struct timespec times[2] = {old, old};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), times, 0), 0);
  Start();
  ASSERT_TRUE(TimerSettled());
  clock_.Advance(absl::Seconds(59));
  ASSERT_TRUE(TimerSettled());
  EXPECT_EQ(State(addr), FileState::kFileNotExist);  // workers wait before they act
  clock_.Advance(absl::Seconds(1));
  ASSERT_TRUE(testutil::Eventually([&] { return State(addr) == FileState::kFileOK; }));
  // No sync thread stays between passes.
  EXPECT_TRUE(testutil::Eventually([] { return ThreadsNamed("file-sync") == 0; }));
  // Older than max_age by the clock that cleaning reads.
  ASSERT_TRUE(TimerSettled());
  clock_.Advance(absl::Seconds(600));
  ASSERT_TRUE(testutil::Eventually([&] { return !std::filesystem::exists(stale); }));
  EXPECT_TRUE(std::filesystem::exists(StorePath(addr)));  // refreshed by the sync passes
  EXPECT_TRUE(sink_->Contains("start to clean expired files"));
  Stop();
  EXPECT_TRUE(run_status_.ok());
  for (const char* line :
       {"fetchFileToLocal exit with parent cancel", "syncConfigFiles exit with parent cancel",
        "cleanExpiredFiles exit with parent cancel"}) {
    EXPECT_TRUE(sink_->Contains(line)) << line;
  }
  EXPECT_EQ(clock_.timer().Scheduled(), 0);  // nothing more is started
}

// The fetch queue's taker (and the downloads it starts, which carry its name) has a thread only
// while addresses come: none before the first, and none once worker_idle has passed after each.
TEST_F(FileManagerTest, FetchThreadLastsOnlyWhileAddressesCome) {
  settings_.worker_idle = absl::Milliseconds(50);
  Start();
  EXPECT_EQ(ThreadsNamed("file-fetch"), 0);
  for (const char* name : {"one", "two"}) {
    SCOPED_TRACE(name);
    const std::string data = Content(1000);
    const std::string addr = AddressOf(name, data);
    env_.server->AddFile(addr, Spec(data));
    mgr_->PushNewFiles({addr});
    ASSERT_TRUE(testutil::Eventually([&] { return State(addr) == FileState::kFileOK; }));
    EXPECT_TRUE(testutil::Eventually([&] { return ThreadsNamed("file-fetch") == 0; }));
  }
}

// A broken download leaves nothing behind, releases its connection, and the next sync pass
// fetches the file again once the upstream serves it correctly.
TEST_F(FileManagerTest, BrokenDownloadsAreRemovedAndFetchedAgain) {
  settings_.fetch_timeout = absl::Seconds(1);
  const std::string good = Content(512 * 1024);
  const struct {
    const char* name;
    std::function<void(FileSpec*)> spoil;
    const char* error;
  } cases[] = {
      {"cut", [](FileSpec* s) { s->fail_after = 3; },
       "recv file size incorrect 524288(server) - 196608"},
      {"short", [](FileSpec* s) { s->content.resize(1000); },
       "recv file size incorrect 524288(server) - 1000"},
      {"long", [](FileSpec* s) { s->content += Content(300 * 1024); },
       "recv file size incorrect 524288(server) - 589824"},
      {"md5", [](FileSpec* s) { s->content[1000] ^= 1; }, "recv file md5 incorrect"},
      {"stall",
       [](FileSpec* s) {
         s->fail_after = 2;
         s->stall = true;
       },
       "recv file size incorrect 524288(server) - 131072"},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string addr = AddressOf(c.name, good);
    FileSpec bad = Spec(good);
    c.spoil(&bad);
    env_.server->AddFile(addr, bad);
    config_.SetFiles({addr});
    mgr_->SyncConfigFiles();
    ASSERT_TRUE(sink_->WaitFor(c.error, absl::Seconds(10)));
    ASSERT_TRUE(testutil::Eventually([&] { return mgr_->QueryFetching().empty(); }));
    EXPECT_EQ(State(addr), FileState::kFileNotExist);
    EXPECT_FALSE(std::filesystem::exists(StorePath(addr)));
    EXPECT_TRUE(testutil::Eventually([&] { return env_.conn->InUse() == 0; }));

    env_.server->AddFile(addr, Spec(good));
    mgr_->SyncConfigFiles();
    ASSERT_TRUE(testutil::Eventually([&] { return State(addr) == FileState::kFileOK; }));
    EXPECT_EQ(ReadPath(StorePath(addr)), good);
  }
}

// A reader that follows a download which then fails runs out of data and fails; a reader whose
// download cannot reach the upstream finds no file.
TEST_F(FileManagerTest, ReadersOfFailedDownloads) {
  // Long enough for the first chunk to arrive on a loaded machine; the stall ends it anyway.
  settings_.fetch_timeout = absl::Seconds(3);
  // The failure of the second download comes before the reader's first look.
  settings_.fetch_start_tick = absl::Seconds(1);
  Make();
  const std::string good = Content(256 * 1024);
  const std::string addr = AddressOf("stall", good);
  FileSpec stall = Spec(good);
  stall.fail_after = 1;
  stall.stall = true;
  env_.server->AddFile(addr, stall);
  auto ctx = zintrasync::Context::Background();
  absl::StatusOr<std::unique_ptr<zintrafile::ZintraReader>> r = mgr_->GetFileReader(ctx, addr);
  ASSERT_TRUE(r.ok()) << r.status();
  absl::StatusOr<std::string> got = ReadAll(**r, settings_.read_wait);
  EXPECT_EQ(got.status().message(), "read zero count greater than 10");
  ASSERT_TRUE(testutil::Eventually([&] { return !std::filesystem::exists(StorePath(addr)); }));

  env_.conn->SetAvailable(false);
  const std::string addr2 = AddressOf("noconn", good);
  env_.server->AddFile(addr2, Spec(good));
  EXPECT_EQ(mgr_->GetFileReader(ctx, addr2).status().message(), "file not found");
  EXPECT_FALSE(std::filesystem::exists(StorePath(addr2)));
  EXPECT_TRUE(sink_->Contains("no avaliable connection"));
}

TEST_F(FileManagerTest, UpstreamDisappearsMidStream) {
  settings_.fetch_timeout = absl::Seconds(10);
  const std::string good = Content(512 * 1024);
  const std::string addr = AddressOf("gone", good);
  FileSpec stall = Spec(good);
  stall.fail_after = 2;
  stall.stall = true;
  env_.server->AddFile(addr, stall);
  config_.SetFiles({addr});
  Start();
  mgr_->SyncConfigFiles();
  ASSERT_TRUE(testutil::Eventually([&] { return State(addr) == FileState::kFileWriting; }));
  const std::string address = env_.server->address();
  env_.server->Shutdown();
  ASSERT_TRUE(sink_->WaitFor("fetch file fail", absl::Seconds(10)));
  EXPECT_TRUE(sink_->Contains("get file from server fail"));
  ASSERT_TRUE(testutil::Eventually([&] { return mgr_->QueryFetching().empty(); }));
  EXPECT_FALSE(std::filesystem::exists(StorePath(addr)));

  // The server comes back on the same port; a later pass fetches the file.
  const testcerts::Certs& certs = testcerts::Get();
  fakeupstream::Options o;
  o.ca_path = certs.ca_crt;
  o.cert_path = certs.server_crt;
  o.key_path = certs.server_key;
  o.address = address;
  auto back = fakeupstream::FakeUpstream::Start(o);
  ASSERT_TRUE(back.ok()) << back.status();
  (*back)->AddFile(addr, Spec(good));
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        mgr_->SyncConfigFiles();
        return testutil::Eventually([&] { return mgr_->QueryFetching().empty(); }) &&
               State(addr) == FileState::kFileOK;
      },
      absl::Seconds(20)));
  EXPECT_EQ(ReadPath(StorePath(addr)), good);
  Stop();
  mgr_.reset();
}

// Two readers of one missing file: one File.Get, and the reader that came while the download
// was under way receives the whole file too.
TEST_F(FileManagerTest, TwoReadersShareOneDownload) {
  settings_.read_wait = absl::Milliseconds(100);
  testing::GatedConn gate(*env_.conn);
  std::vector<double> fetching;
  absl::Mutex gauge_mu;
  gauges_.fetching = [&](double v) {
    absl::MutexLock l(&gauge_mu);
    fetching.push_back(v);
  };
  Make(&gate);
  const std::string good = Content(2 * 1024 * 1024);
  const std::string addr = AddressOf("shared", good);
  env_.server->AddFile(addr, Spec(good));
  auto ctx = zintrasync::Context::Background();

  auto first = mgr_->GetFileReader(ctx, addr);  // starts the download, held before File.Get
  ASSERT_TRUE(first.ok()) << first.status();
  nlohmann::json in_flight = mgr_->QueryFetching();
  ASSERT_TRUE(in_flight.contains(addr));
  EXPECT_TRUE(in_flight[addr].get<std::string>().find('T') != std::string::npos);
  auto second = mgr_->GetFileReader(ctx, addr);
  ASSERT_TRUE(second.ok()) << second.status();
  gate.Open();

  absl::StatusOr<std::string> got1, got2;
  std::thread t1([&] { got1 = ReadAll(**first, settings_.read_wait); });
  std::thread t2([&] { got2 = ReadAll(**second, settings_.read_wait); });
  t1.join();
  t2.join();
  ASSERT_TRUE(got1.ok()) << got1.status();
  ASSERT_TRUE(got2.ok()) << got2.status();
  EXPECT_TRUE(*got1 == good);
  EXPECT_TRUE(*got2 == good);
  ASSERT_TRUE(testutil::Eventually([&] { return mgr_->QueryFetching().empty(); }));
  EXPECT_EQ(env_.server->CallCount(kFileGet), 1);
  mgr_.reset();  // before the gate goes
  absl::MutexLock l(&gauge_mu);
  EXPECT_THAT(fetching, ElementsAre(1, 0));
}

TEST_F(FileManagerTest, FullDiskLeavesNothingHalfWritten) {
  const std::string root = dir_.Join("small");
  std::filesystem::create_directories(root);
  if (::getuid() != 0 || ::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{root};
  settings_.root_dirs = {root};
  Start();
  const std::string big = Content(2 * 1024 * 1024);
  const std::string addr_big = AddressOf("big", big);
  env_.server->AddFile(addr_big, Spec(big));
  mgr_->PushNewFiles({addr_big});
  EXPECT_TRUE(sink_->WaitFor("no available local path found", absl::Seconds(10)));
  EXPECT_EQ(mgr_->GetFileReader(zintrasync::Context::Background(), addr_big).status().message(),
            "file not found");

  // Each fits alone, both do not: whichever loses fails, on the free-space check or on a
  // write, and leaves no partial file.
  const std::string x = Content(700 * 1024, 'x'), y = Content(700 * 1024, 'y');
  const std::string addr_x = AddressOf("x", x), addr_y = AddressOf("y", y);
  env_.server->AddFile(addr_x, Spec(x));
  env_.server->AddFile(addr_y, Spec(y));
  mgr_->PushNewFiles({addr_x, addr_y});
  ASSERT_TRUE(testutil::Eventually([&] {
    return CountMsg("fetch file success") + CountMsg("fetch file fail") == 3 &&
           mgr_->QueryFetching().empty();
  }));
  EXPECT_GE(CountMsg("fetch file fail"), 2);
  const std::vector<std::string> kept = FilesBelow(root);
  EXPECT_LE(kept.size(), 1u);
  for (const std::string& f : kept) EXPECT_TRUE(ReadPath(f) == x || ReadPath(f) == y) << f;
  Stop();
  mgr_.reset();
}

TEST_F(FileManagerTest, FullQueueDropsAddresses) {
  settings_.fetch_queue_size = 1;
  settings_.fetch_queue_timeout = absl::Milliseconds(10);
  std::vector<double> queue;
  gauges_.fetch_queue = [&](double v) { queue.push_back(v); };
  Make();  // no workers: nothing takes from the queue
  mgr_->PushNewFiles({"zintra://s/a.1.m", "", "zintra://s/b.1.m"});
  EXPECT_TRUE(sink_->Contains("file fetch queue full, ignore url"));
  EXPECT_THAT(queue, ElementsAre(1, 2, 1));
}

TEST(FileSettings, FromConf) {
  conf::ConfYaml c;
  c.root_dir = "/opt/z";
  c.file.root_dirs = {"/abs", "rel", "~/store"};
  c.file.fetch_worker = 0;
  Settings s = SettingsFromConf(c);
  EXPECT_THAT(s.root_dirs, ElementsAre("/abs", "/opt/z/rel", "~/store", "/opt/z/var"));
  EXPECT_EQ(s.fetch_worker, 1);
  EXPECT_EQ(s.fetch_timeout, absl::Seconds(1800));
  EXPECT_EQ(s.read_wait, absl::Seconds(1));
  EXPECT_EQ(FetchQueueHelp(SettingsFromConf(conf::ConfYaml{}).fetch_queue_size),
            "Length of fetch queue, max=200");
}

TEST_F(FileManagerTest, Queries) {
  Make();
  query::ResetForTest();
  query::Init(nullptr);
  RegisterQueries(*mgr_);
  const struct {
    const char* target;
    std::string body;
  } cases[] = {
      {"/query/api",
       "{\"/query/api\":\"get query api list\",\"/query/file/fetching\":\"get file in "
       "fetching\",\"/query/file/root-dirs\":\"get all file root dirs\"}\n"},
      {"/query/file/root-dirs", nlohmann::json::array({dir_.Join("root")}).dump() + "\n"},
      {"/query/file/fetching", "{}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    testutil::RecordingWriter w = testutil::Serve(query::QueryHandler(), "GET", c.target);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), c.body);
  }
  query::ResetForTest();
}

}  // namespace
}  // namespace zintra::file
