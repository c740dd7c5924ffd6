// The proxy server's streams over real gRPC with mutual TLS: task pull streams fed from the
// child queues, file streams from growing files, and the cost of many open streams.
#include <dirent.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "agent/rpc/remote/queue_watcher.h"
#include "agent/rpc/remote/test_env.h"
#include "gmock/gmock.h"
#include "grpcpp/client_context.h"
#include "gtest/gtest.h"
#include "lib/logger/logger.h"
#include "lib/zintrasync/bounded_queue.h"
#include "pb/remote/file.grpc.pb.h"
#include "pb/remote/task.grpc.pb.h"
#include "test/util/eventually.h"

namespace zintra::remoterpc::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// One open Task.Pull stream of a child.
struct Pull {
  grpc::ClientContext cc;
  std::unique_ptr<grpc::ClientReader<::remote::TaskRequest>> reader;
};

std::unique_ptr<Pull> OpenPull(::remote::Task::Stub& stub, const std::string& ttl = "") {
  auto p = std::make_unique<Pull>();
  if (!ttl.empty()) p->cc.AddMetadata("ttl", ttl);
  ::remote::AgentID id;
  id.set_id("child-1");
  p->reader = stub.Pull(&p->cc, id);
  return p;
}

TEST(TaskPullTest, DeliversQueuedTasksAndReleasesTheQueueAtTheEnd) {
  ProxyEnv env;
  ASSERT_TRUE(env.ok());
  auto channel = env.NewChannel();
  auto stub = ::remote::Task::NewStub(channel);

  // Never refused for its hop count.
  std::unique_ptr<Pull> first = OpenPull(*stub, "5");
  ASSERT_TRUE(testutil::Eventually([&] { return env.tasks.Addresses().size() == 1; }));
  const std::string addr = env.tasks.Addresses()[0];
  std::shared_ptr<FakeChildQueue> queue = env.tasks.Queue(addr);
  ASSERT_NE(queue, nullptr);
  // The id it names is a route to this connection from now on.
  EXPECT_THAT(env.managers.Pulling(), ElementsAre(addr + " child-1"));

  for (const char* tid : {"t-1", "t-2"}) {
    ::remote::TaskRequest t;
    t.set_tid(tid);
    t.add_ids("child-1");
    queue->Push(t);
  }
  ::remote::TaskRequest got;
  ASSERT_TRUE(first->reader->Read(&got));
  EXPECT_EQ(got.tid(), "t-1");
  ASSERT_TRUE(first->reader->Read(&got));
  EXPECT_EQ(got.tid(), "t-2");

  // A second stream from the same connection address is refused while the first is open.
  std::unique_ptr<Pull> second = OpenPull(*stub);
  EXPECT_FALSE(second->reader->Read(&got));
  grpc::Status s = second->reader->Finish();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), addr + " already exists");
  EXPECT_EQ(env.managers.Pulling().size(), 1u) << "a refused stream routes nothing";

  first->cc.TryCancel();
  first->reader->Finish();
  ASSERT_TRUE(testutil::Eventually([&] { return env.tasks.Deleted().size() == 1; }));
  EXPECT_THAT(env.tasks.Deleted(), ElementsAre(addr));
  EXPECT_FALSE(queue->HasCallback());

  // Once it ended, the address may pull again.
  std::unique_ptr<Pull> third = OpenPull(*stub);
  ASSERT_TRUE(testutil::Eventually([&] { return env.tasks.Added() == 2; }));
  env.tasks.Queue(addr)->Push(::remote::TaskRequest());
  EXPECT_TRUE(third->reader->Read(&got));

  // Stopping the server ends open pull streams at once, with OK, and releases their queues.
  ASSERT_TRUE(env.Stop().ok());
  EXPECT_TRUE(env.sink->Contains("RemoteRPCServer stop graceful"));
  EXPECT_FALSE(third->reader->Read(&got));
  EXPECT_TRUE(third->reader->Finish().ok());
  EXPECT_EQ(env.tasks.Deleted().size(), 2u);
}

// Child queues as the task manager keeps them (bounded queues with a readiness signal), made
// callback queues by a QueueWatcher.
class BoundedChildTasks final : public ChildTasks {
 public:
  using TaskQueue = zintrasync::BoundedQueue<::remote::TaskRequest>;
  absl::StatusOr<std::shared_ptr<ChildQueue>> AddAgent(const std::string& addr) override {
    absl::MutexLock lock(&mu_);
    auto q = std::make_shared<TaskQueue>(4);
    queues_[addr] = q;
    return watcher_.Wrap(q);
  }
  void DelAgent(const std::string& addr) override {
    absl::MutexLock lock(&mu_);
    queues_.erase(addr);
  }
  absl::Status ReturnResult(std::vector<::remote::TaskResult>, int64_t) override {
    return absl::OkStatus();
  }
  absl::Status Feedback(std::vector<::remote::TaskID>, int64_t) override {
    return absl::OkStatus();
  }
  std::shared_ptr<TaskQueue> Only() {
    absl::MutexLock lock(&mu_);
    return queues_.size() == 1 ? queues_.begin()->second : nullptr;
  }

 private:
  QueueWatcher watcher_{absl::Milliseconds(5)};  // outlives the queues it wraps (member order)
  absl::Mutex mu_;
  std::map<std::string, std::shared_ptr<TaskQueue>> queues_ ABSL_GUARDED_BY(mu_);
};

TEST(TaskPullTest, BoundedQueueThroughAWatcherFeedsTheStream) {
  BoundedChildTasks tasks;
  ProxyEnv env(ProxyOptions{.tasks = &tasks});
  ASSERT_TRUE(env.ok());
  auto stub = ::remote::Task::NewStub(env.NewChannel());
  std::unique_ptr<Pull> pull = OpenPull(*stub);
  ASSERT_TRUE(testutil::Eventually([&] { return tasks.Only() != nullptr; }));
  std::shared_ptr<BoundedChildTasks::TaskQueue> q = tasks.Only();
  // More than the queue holds: the stream drains it as the producer goes on.
  for (int i = 0; i < 10; ++i) {
    ::remote::TaskRequest t;
    t.set_tid(absl::StrCat("t-", i));
    ASSERT_TRUE(q->Put(t, absl::Seconds(10)));
  }
  for (int i = 0; i < 10; ++i) {
    ::remote::TaskRequest got;
    ASSERT_TRUE(pull->reader->Read(&got));
    EXPECT_EQ(got.tid(), absl::StrCat("t-", i));
  }
  pull->cc.TryCancel();
  pull->reader->Finish();
  EXPECT_TRUE(testutil::Eventually([&] { return tasks.Only() == nullptr; }));
}

TEST(TaskPullTest, OpenStreamsCostNoThreadEach) {
  // Children have a connection each; here 20 streams share one, which keeps the test fast
  // (a TLS handshake costs milliseconds under the sanitizers) and still opens every stream
  // the server holds.
  constexpr int kStreams = 2000;
  constexpr int kPerConnection = 20;
  ProxyEnv env;
  ASSERT_TRUE(env.ok());
  env.tasks.AllowSeveralPerAddress();
  // Warm up: one child connected with a stream, so the runtime's own threads exist.
  auto warm_stub = ::remote::Task::NewStub(env.NewChannel());
  std::unique_ptr<Pull> warm = OpenPull(*warm_stub);
  ASSERT_TRUE(testutil::Eventually([&] { return env.tasks.Added() == 1; }));
  const int before = ThreadCount();

  std::vector<std::unique_ptr<::remote::Task::Stub>> stubs;
  std::vector<std::unique_ptr<Pull>> pulls;
  for (int i = 0; i < kStreams; ++i) {
    if (i % kPerConnection == 0) stubs.push_back(::remote::Task::NewStub(env.NewChannel()));
    pulls.push_back(OpenPull(*stubs.back()));
  }
  ASSERT_TRUE(
      testutil::Eventually([&] { return env.tasks.Added() == kStreams + 1; }, absl::Seconds(120)));
  const int after = ThreadCount();
  RecordProperty("threads_before", before);
  RecordProperty("threads_after", after);
  EXPECT_LT(after - before, 100) << "before " << before << " after " << after;

  // Every stream is live: a task reaches the last one.
  const std::vector<std::string> addrs = env.tasks.Addresses();
  ::remote::TaskRequest t;
  t.set_tid("last");
  for (const std::string& a : addrs) env.tasks.Queue(a)->Push(t);
  ::remote::TaskRequest got;
  ASSERT_TRUE(pulls.back()->reader->Read(&got));
  EXPECT_EQ(got.tid(), "last");

  ASSERT_TRUE(env.Stop().ok());
  EXPECT_EQ(env.tasks.Deleted().size(), static_cast<size_t>(kStreams + 1));
  // Unread tasks would hold the client's Finish back.
  for (auto& p : pulls) {
    p->cc.TryCancel();
    p->reader->Finish();
  }
  warm->cc.TryCancel();
  warm->reader->Finish();
}

// Reads a whole File.Get stream.
struct FileResult {
  grpc::Status status;
  std::string content;
  std::vector<size_t> chunks;
};

FileResult GetFile(::remote::File::Stub& stub, const std::string& path,
                   const std::string& ttl = "") {
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  if (!ttl.empty()) cc.AddMetadata("ttl", ttl);
  ::remote::FilePath req;
  req.set_path(path);
  auto reader = stub.Get(&cc, req);
  FileResult r;
  ::remote::FileContent c;
  while (reader->Read(&c)) {
    r.content += c.chunk();
    r.chunks.push_back(c.chunk().size());
  }
  r.status = reader->Finish();
  return r;
}

class FileGetTest : public ::testing::TestWithParam<bool> {};

TEST_P(FileGetTest, StreamsAGrowingFileUntilItIsComplete) {
  const bool limited = GetParam();
  ProxyEnv env(ProxyOptions{.chunk_size = 4, .read_wait_ms = 5});
  ASSERT_TRUE(env.ok());
  ASSERT_TRUE(logger::SetLevel("debug").ok());
  // Below eight bits per byte of one chunk: every chunk is refused once, then sent anyway.
  if (limited) {
    ASSERT_TRUE(env.server().bandwidth_limiter()->SetBandwidth(8).ok());
  }
  auto stub = ::remote::File::NewStub(env.NewChannel());
  std::shared_ptr<FakeFile> file = env.files.Add("zintra://sys/f.10.md5");
  file->Append("abcdef");

  FileResult result;
  std::thread reader([&] { result = GetFile(*stub, "zintra://sys/f.10.md5", "2"); });
  // The reader catches up with the download and waits for it to go on.
  ASSERT_TRUE(testutil::Eventually([&] { return file->CaughtUp() >= 2; }));
  file->Append("ghij");
  file->Complete();
  reader.join();

  EXPECT_TRUE(result.status.ok()) << result.status.error_message();
  EXPECT_EQ(result.content, "abcdefghij");
  if (limited) {
    // At 8 bits per second a message is one file.chunk_size.
    for (size_t n : result.chunks) EXPECT_TRUE(n > 0 && n <= 4) << n;
  } else {
    // Unlimited, a message carries all that was there, far beyond file.chunk_size.
    EXPECT_THAT(result.chunks, ElementsAre(6u, 4u));
  }
  EXPECT_TRUE(env.sink->Contains("file is writing, wait a moment"));
  EXPECT_EQ(env.sink->Contains("\"rate limit\""), limited);
  EXPECT_EQ(env.files.Open(), 0);
  // The download it may start upstream carries the raised hop count.
  ASSERT_EQ(env.files.Metadata().size(), 1u);
  EXPECT_THAT(env.files.Metadata()[0],
              ElementsAre(std::make_pair(std::string("ttl"), std::string("3"))));
  ASSERT_TRUE(logger::SetLevel("info").ok());
}

INSTANTIATE_TEST_SUITE_P(Limiter, FileGetTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

TEST(RelayMessageSizeTest, LargeUnlessALimitOrTheChunkSizeSaysOtherwise) {
  constexpr size_t kMiB = 1024 * 1024;
  const struct {
    size_t chunk;
    int64_t limit_bps;
    int64_t max_send;
    size_t want;
  } cases[] = {
      {4096, 0, 0, kRelayMessage},                      // the default chunk size, unlimited
      {1, 0, 0, kRelayMessage},                         //
      {4 * kMiB, 0, 0, 4 * kMiB},                       // never below file.chunk_size
      {4096, 8000000, 0, 62500},                        // 1 MB/s: a sixteenth of a second
      {4096, 8, 0, 4096},                               // ... but never below the chunk size
      {4096, 5000000000, 0, kRelayMessage},             // a fast limit keeps the full size
      {4096, 0, static_cast<int64_t>(kMiB), kMiB - 8},  // the field's framing fits the limit
      {4096, 0, static_cast<int64_t>(2 * kMiB), kRelayMessage},
      {4096, 0, 4, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.chunk << " " << c.limit_bps << " " << c.max_send);
    EXPECT_EQ(RelayMessageSize(c.chunk, c.limit_bps, c.max_send), c.want);
  }
}

TEST(FileGetEdgeTest, ALargeFileGoesInRelaySizedMessagesWhateverTheChunkSize) {
  ProxyEnv env(ProxyOptions{.chunk_size = 4096});
  ASSERT_TRUE(env.ok());
  auto stub = ::remote::File::NewStub(env.NewChannel());
  std::string content(2 * kRelayMessage + 12345, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 >> 7);
  const std::string path = absl::StrCat("zintra://sys/big.", content.size(), ".md5");
  std::shared_ptr<FakeFile> file = env.files.Add(path);
  file->Append(content);
  file->Complete();
  FileResult r = GetFile(*stub, path);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_TRUE(r.content == content);
  EXPECT_THAT(r.chunks, ElementsAre(kRelayMessage, kRelayMessage, 12345u));
  EXPECT_EQ(env.files.Open(), 0);
}

TEST(FileGetEdgeTest, EmptyMissingBrokenAndLoopingFiles) {
  ProxyEnv env;
  ASSERT_TRUE(env.ok());
  auto stub = ::remote::File::NewStub(env.NewChannel());
  env.files.Add("zintra://sys/empty.0.md5")->Complete();
  std::shared_ptr<FakeFile> broken = env.files.Add("zintra://sys/broken.4.md5");
  broken->Append("ab");
  broken->FailRead(absl::DataLossError("read zintra file fail"));

  FileResult r = GetFile(*stub, "zintra://sys/empty.0.md5");
  EXPECT_TRUE(r.status.ok());
  EXPECT_TRUE(r.chunks.empty());

  r = GetFile(*stub, "zintra://sys/missing.1.md5");
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_THAT(r.status.error_message(), HasSubstr("not found"));

  r = GetFile(*stub, "zintra://sys/broken.4.md5");
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(r.status.error_message(), "read zintra file fail");

  r = GetFile(*stub, "zintra://sys/empty.0.md5", "5");
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(r.status.error_message(), "ttl 5 reach max 5, loop");
  EXPECT_EQ(env.files.Open(), 0);
}

// A read that fails after data has gone still delivers that data first; a child that cancels
// part way through a large file ends the stream, and the reader is released either way.
TEST(FileGetEdgeTest, AFailureOrACancelPartWayEndsTheStreamAndReleasesTheReader) {
  ProxyEnv env(ProxyOptions{.chunk_size = 4096});
  ASSERT_TRUE(env.ok());
  auto stub = ::remote::File::NewStub(env.NewChannel());

  std::shared_ptr<FakeFile> failing = env.files.Add("zintra://sys/fail.9.md5");
  failing->Append("abcd");
  FileResult r;
  std::thread reader([&] { r = GetFile(*stub, "zintra://sys/fail.9.md5"); });
  ASSERT_TRUE(testutil::Eventually([&] { return failing->CaughtUp() >= 1; }));
  failing->FailRead(absl::DataLossError("read zintra file fail"));
  reader.join();
  EXPECT_EQ(r.content, "abcd");
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(r.status.error_message(), "read zintra file fail");
  EXPECT_EQ(env.files.Open(), 0);

  const std::string big_path = absl::StrCat("zintra://sys/big.", 16 * kRelayMessage, ".md5");
  std::shared_ptr<FakeFile> big = env.files.Add(big_path);
  big->Append(std::string(16 * kRelayMessage, 'b'));
  big->Complete();
  grpc::ClientContext cc;
  ::remote::FilePath req;
  req.set_path(big_path);
  auto stream = stub->Get(&cc, req);
  ::remote::FileContent c;
  ASSERT_TRUE(stream->Read(&c));
  cc.TryCancel();
  while (stream->Read(&c)) {
  }
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(testutil::Eventually([&] { return env.files.Open() == 0; }));
}

TEST(FileGetEdgeTest, StopCutsAStalledStreamAfterTheShutdownTimeout) {
  ProxyEnv env(ProxyOptions{.shutdown_timeout = 1});
  ASSERT_TRUE(env.ok());
  auto stub = ::remote::File::NewStub(env.NewChannel());
  std::shared_ptr<FakeFile> file = env.files.Add("zintra://sys/slow.9.md5");
  file->Append("abcd");  // never completes
  FileResult result;
  std::thread reader([&] { result = GetFile(*stub, "zintra://sys/slow.9.md5"); });
  ASSERT_TRUE(testutil::Eventually([&] { return file->CaughtUp() >= 1; }));
  const absl::Time start = absl::Now();
  ASSERT_TRUE(env.Stop().ok());
  EXPECT_LT(absl::Now() - start, absl::Seconds(5));
  reader.join();
  EXPECT_FALSE(result.status.ok());
  EXPECT_EQ(result.content, "abcd");
  EXPECT_TRUE(env.sink->Contains("RemoteRPCServer shutdown timeout, force stop"));
  EXPECT_EQ(env.files.Open(), 0);
}

}  // namespace
}  // namespace zintra::remoterpc::testing
