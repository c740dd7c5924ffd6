// Detached responses: the handler returns at once and the stream goes on from another thread,
// over HTTP/1.1 and HTTP/2, without holding a handler thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "lib/forker/listener.h"
#include "lib/http/server.h"
#include "test/util/http_client.h"

namespace zintra::http {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::RawClient;

// The writers of the detached responses, handed from the handler to the test.
class Streams {
 public:
  void Add(std::shared_ptr<AsyncWriter> w, zintrasync::ContextPtr ctx) {
    absl::MutexLock lock(&mu_);
    writers_.push_back({std::move(w), std::move(ctx)});
  }
  // Waits for the next one.
  std::pair<std::shared_ptr<AsyncWriter>, zintrasync::ContextPtr> Next() {
    absl::MutexLock lock(&mu_);
    auto some = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return taken_ < writers_.size(); };
    // The mutex re-evaluates the condition when Add() unlocks it, so no separate signal is needed.
    // After ten seconds the caller gets a null writer, which the tests check for.
    if (!mu_.AwaitWithTimeout(absl::Condition(&some), absl::Seconds(10))) return {};
    // Returns a copy, so the list keeps a reference of its own. A test that drops its writer
    // therefore does not finish the stream through the destructor, and FinishAll() can still reach
    // it.
    return writers_[taken_++];
  }

 private:
  absl::Mutex mu_;
  std::vector<std::pair<std::shared_ptr<AsyncWriter>, zintrasync::ContextPtr>> writers_
      ABSL_GUARDED_BY(mu_);
  size_t taken_ ABSL_GUARDED_BY(mu_) = 0;

 public:
  // Finishes every stream, as producers do once their request context ends.
  void FinishAll() {
    absl::MutexLock lock(&mu_);
    // Finishing a stream that the test already finished does nothing, since AsyncFinish() returns
    // early on the second call.
    for (auto& [w, ctx] : writers_) w->Finish("");
    writers_.clear();
    // Has to go with the clear(): with the old index, Next() would skip the streams added
    // afterwards.
    taken_ = 0;
  }
};

// Waits for the result of an AsyncWriter::Write.
class Done {
 public:
  // The callback keeps a pointer to this object, which must outlive the write. A Notification may
  // be notified only once, so each write needs a Done of its own.
  std::function<void(bool)> Callback() {
    return [this](bool ok) {
      // Stored before Notify(), which makes it visible to the thread that wakes in Wait() without
      // a lock.
      ok_ = ok;
      n_.Notify();
    };
  }
  // The result, or nullopt when none came within the bound.
  std::optional<bool> Wait() {
    // A timeout is nullopt and not false, so a callback that never ran cannot pass for a write
    // that failed.
    if (!n_.WaitForNotificationWithTimeout(absl::Seconds(10))) return std::nullopt;
    return ok_;
  }

 private:
  absl::Notification n_;
  bool ok_ = false;
};

class DetachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.write_timeout = absl::Milliseconds(500);
    o.max_handlers = 1;         // a stream that held it would block every other request
    o.max_queued_requests = 8;  // others wait for it
    // Port 0 lets the system choose a free port; clients ask the listener for the number.
    auto l = forker::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok()) << l.status();
    listener_ = std::move(*l);
    server_ = std::make_unique<MuxServer>(
        [this](const Request& req, ResponseWriter& w) {
          if (req.path != "/stream") return (void)w.Write("plain " + req.path);
          w.SetHeader("Content-Type", "application/json");
          std::shared_ptr<AsyncWriter> aw = w.Detach();
          // Detach() has marked the exchange as detached, so the handler's own writer refuses
          // output from here on. Only the AsyncWriter can add to the response.
          EXPECT_FALSE(w.Write("after detach"));
          streams_.Add(std::move(aw), req.ctx);
        },
        nullptr, o);
    ASSERT_TRUE(server_->Start(listener_.get()).ok());
  }
  void TearDown() override {
    // The streams end before Shutdown(), so that it does not have to wait for them. The null check
    // covers a SetUp() that stopped at a failed assertion before the server existed.
    streams_.FinishAll();
    if (server_) server_->Shutdown(absl::Now() + absl::Seconds(5)).IgnoreError();
  }
  std::string Url(const std::string& path) const {
    return absl::StrCat("http://127.0.0.1:", listener_->port(), path);
  }

  Streams streams_;
  std::unique_ptr<forker::Listener> listener_;
  // Declared last and so destroyed first: the handler uses streams_, and the server was started on
  // listener_.
  std::unique_ptr<MuxServer> server_;
};

TEST_F(DetachTest, Http1StreamGoesOnWithoutItsHandlerThread) {
  RawClient c(listener_->port());
  ASSERT_TRUE(c.Send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto [w, ctx] = streams_.Next();
  ASSERT_NE(w, nullptr);

  Done head;
  // An empty write still counts as a flush, so the response head goes out before there is any
  // body.
  w->Write("", head.Callback());
  EXPECT_EQ(head.Wait(), true);
  std::string got = c.ReadUntil([](const std::string& b) { return b.find("\r\n\r\n") != b.npos; });
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(got, HasSubstr("Content-Type: application/json"));

  // The one handler thread is free while the stream is open.
  RawClient other(listener_->port());
  // With max_handlers at 1, this answer can come only if the stream's handler has given its thread
  // back.
  ASSERT_TRUE(other.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_THAT(other.ReadResponse(absl::Seconds(5)), EndsWith("plain /x"));

  Done piece;
  w->Write("one\n", piece.Callback());
  EXPECT_EQ(piece.Wait(), true);
  w->Finish("last\n");
  w.reset();
  got = c.ReadUntil([](const std::string& b) { return b.find("\r\n0\r\n\r\n") != b.npos; });
  // Each chunk is preceded by its length: "one\n" has 4 bytes, "last\n" has 5, and the chunk of
  // length 0 ends the body.
  EXPECT_THAT(got, EndsWith("4\r\none\n\r\n5\r\nlast\n\r\n0\r\n\r\n"));
  // The connection stays usable.
  c.ReadResponse();  // drops the stream from the buffer
  ASSERT_TRUE(c.Send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_THAT(c.ReadResponse(absl::Seconds(5)), EndsWith("plain /again"));
}

TEST_F(DetachTest, FinishedBeforeAnyWriteGoesOutWhole) {
  RawClient c(listener_->port());
  ASSERT_TRUE(c.Send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto [w, ctx] = streams_.Next();
  ASSERT_NE(w, nullptr);
  // Still possible because nothing was written: the head has not been taken yet. Finish() then
  // makes the first output also the last, so the length is known (2 bytes) and no chunks are
  // needed.
  w->SetStatus(404);
  w->Finish("{}");
  std::string resp = c.ReadResponse(absl::Seconds(5));
  EXPECT_THAT(resp, StartsWith("HTTP/1.1 404 "));
  EXPECT_THAT(resp, HasSubstr("Content-Length: 2\r\n"));
  EXPECT_THAT(resp, EndsWith("\r\n\r\n{}"));
}

TEST_F(DetachTest, ClientGoneFailsWritesAndCancelsTheContext) {
  auto c = std::make_unique<RawClient>(listener_->port());
  ASSERT_TRUE(c->Send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto [w, ctx] = streams_.Next();
  ASSERT_NE(w, nullptr);
  c.reset();
  // Waiting here first makes the next step predictable: Exchange::Fail() sets failed_ before it
  // cancels the context, so a write that follows is refused at once.
  EXPECT_TRUE(ctx->WaitFor(absl::Seconds(10)));
  Done after;
  w->Write("nobody\n", after.Callback());
  EXPECT_EQ(after.Wait(), false);
}

TEST_F(DetachTest, Http2Stream) {
  if (!testutil::HaveCurl()) GTEST_SKIP() << "curl not installed";
  // The feeder needs its own thread because RunCurl() returns only when the response has ended,
  // and that depends on the writes made here.
  std::thread feeder([this] {
    auto [w, ctx] = streams_.Next();
    if (w == nullptr) return;
    for (int i = 0; i < 3; ++i) {
      Done d;
      w->Write(absl::StrCat("part", i, ";"), d.Callback());
      // Waiting for each write before the next sends the parts as separate flushes rather than one
      // merged body.
      if (d.Wait() != true) return;
    }
    w->Finish("end");
  });
  testutil::CurlResult r = testutil::RunCurl("--http2-prior-knowledge '" + Url("/stream") + "'");
  feeder.join();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "part0;part1;part2;end\n2 200");
}

}  // namespace
}  // namespace zintra::http
