/*
 * Runs real MuxServer instances on loopback, and on a Unix socket in one test, and checks what
 * clients see on the wire and what handlers see in their request context. A test hands a handler
 * to ServerTest::StartServer, which binds a free port, then talks to it through RawClient, curl or
 * h2load; TearDown shuts the server down. Handlers run on server threads, so they signal the test
 * body through notifications, atomics or mutex-guarded state: a typical test parks a handler, acts
 * on the client side, then releases it. The HTTP/2 tests build frames by hand and read the answers
 * back with H2Statuses. AcceptTest adds the cases in which the Wait() caller serves I/O or the
 * listener fails.
 */
#include "lib/http/server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "lib/forker/listener.h"
#include "test/util/eventually.h"
#include "test/util/h2_frames.h"
#include "test/util/http_client.h"

namespace zintra::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::Eventually;
using testutil::RawClient;
using testutil::RunCurl;

// The 24 bytes every HTTP/2 client sends first. Cut to its first 12 bytes it reads "PRI * HTTP/2",
// which leaves the classifier undecided.
const std::string kPreface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);

// Limits small enough for a test to run into within a second. The cases below depend on the
// numbers: a body over 1048576 bytes is too large, header lists are held to 65536 bytes, and
// idle_timeout stays far above the other time-outs so that an early close cannot be mistaken for
// an idle one.
ServerOptions FastOptions() {
  ServerOptions o;
  o.classify_timeout = absl::Milliseconds(300);
  o.read_header_timeout = absl::Milliseconds(300);
  o.read_timeout = absl::Milliseconds(500);
  o.idle_timeout = absl::Seconds(5);
  o.write_timeout = absl::Milliseconds(300);
  o.stop_idle_grace = absl::Milliseconds(200);
  o.max_header_bytes = 64 * 1024;
  o.max_body_bytes = 1024 * 1024;
  o.io_threads = 2;
  return o;
}

// Answers "<method> <path> q=<a values> proto=<major> body=<body> h=<X-Test>".
void Echo(const Request& req, ResponseWriter& w) {
  // Every value is followed by a comma, the last one too: "a=1&a=x%2By" gives "1,x+y,", and a
  // request without `a` gives an empty q.
  std::string q;
  if (auto it = req.query.find("a"); it != req.query.end()) {
    for (const auto& v : it->second) absl::StrAppend(&q, v, ",");
  }
  w.SetHeader("X-Remote", req.remote_addr);
  w.Write(absl::StrCat(req.method, " ", req.path, " q=", q, " proto=", req.proto_major,
                       " body=", req.body, " h=", req.Header("x-test")));
}

// Owns one listener and one server per test. Handlers often capture locals of the test body by
// reference, and TearDown runs only after those locals are gone, so a test has to see its handlers
// finish before it returns.
class ServerTest : public ::testing::Test {
 protected:
  void StartServer(Handler h, ServerOptions opts = FastOptions(),
                   MuxServer::GrpcSink sink = nullptr) {
    // Port 0 lets the kernel pick a free port, so tests running side by side do not collide; the
    // port is read back for Url() and RawClient.
    auto l = forker::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok()) << l.status();
    listener_ = std::move(*l);
    port_ = listener_->port();
    server_ = std::make_unique<MuxServer>(std::move(h), std::move(sink), opts);
    ASSERT_TRUE(server_->Start(listener_.get()).ok());
  }
  // Safe to run after a test that called Shutdown itself, since later calls just return the first
  // result. It is skipped when StartServer never got as far as making the server.
  void TearDown() override {
    if (server_) server_->Shutdown(absl::Now() + absl::Seconds(5)).IgnoreError();
  }
  std::string Url(const std::string& path) const {
    return absl::StrCat("http://127.0.0.1:", port_, path);
  }

  // Declared before server_ so that it is destroyed after it: the server does not own the listener
  // and needs it until accepting has stopped.
  std::unique_ptr<forker::Listener> listener_;
  std::unique_ptr<MuxServer> server_;
  int port_ = 0;
};

TEST_F(ServerTest, Http1KeepAliveAndPipelining) {
  StartServer(Echo);
  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  // Checks decoding along with parsing: the path "/a%20b" must reach the handler as "/a b", and
  // the second value "x%2By" as "x+y".
  ASSERT_TRUE(c.Send("GET /a%20b?a=1&a=x%2By HTTP/1.1\r\nHost: h\r\nX-Test: one\r\n\r\n"));
  std::string r1 = c.ReadResponse();
  EXPECT_THAT(r1, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(r1, HasSubstr("X-Remote: 127.0.0.1:"));
  EXPECT_THAT(r1, HasSubstr("\r\n\r\nGET /a b q=1,x+y, proto=1 body= h=one"));
  EXPECT_THAT(r1, ::testing::Not(HasSubstr("Connection: close")));
  // Same connection: a POST, then two pipelined requests in one write.
  ASSERT_TRUE(c.Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_THAT(c.ReadResponse(), HasSubstr("POST /p q= proto=1 body=hello"));
  // Both requests arrive in one write, so the bytes left over after the first head must be kept
  // and parsed as the next request. The second one carries a chunked body, "3\r\nabc" and the
  // closing zero chunk, which must decode to "abc".
  ASSERT_TRUE(
      c.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.1\r\nHost: h\r\n"
             "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  EXPECT_THAT(c.ReadResponse(), HasSubstr("GET /one"));
  EXPECT_THAT(c.ReadResponse(), HasSubstr("GET /two q= proto=1 body=abc"));
  // HTTP/1.0 without keep-alive ends with the connection.
  ASSERT_TRUE(c.Send("GET /old HTTP/1.0\r\n\r\n"));
  EXPECT_THAT(c.ReadResponse(), HasSubstr("Connection: close"));
  EXPECT_TRUE(c.WaitClosed());
}

// The handler stays inside its call until the client has confirmed the first chunk. If Flush()
// only buffered, "first" could not arrive before the handler's ten-second wait ran out.
TEST_F(ServerTest, FlushStreamsChunks) {
  absl::Notification first_seen;
  StartServer([&](const Request&, ResponseWriter& w) {
    w.SetHeader("Content-Type", "text/event-stream");
    w.Write("first");
    EXPECT_TRUE(w.Flush());
    first_seen.WaitForNotificationWithTimeout(absl::Seconds(10));
    w.Write("second");
  });
  RawClient c(port_);
  ASSERT_TRUE(c.Send("GET /s HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The first chunk arrives while the handler still runs.
  std::string got = c.ReadUntil(
      [](const std::string& b) { return b.find("5\r\nfirst\r\n") != std::string::npos; });
  EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(got, HasSubstr("Content-Type: text/event-stream\r\n"));
  first_seen.Notify();
  // Chunk sizes are in hex: 5 for "first", 6 for "second", then the zero chunk that ends the body
  // once the handler has returned. The text read earlier is part of this response too.
  EXPECT_THAT(c.ReadResponse(), HasSubstr("5\r\nfirst\r\n6\r\nsecond\r\n0\r\n\r\n"));
}

// Each refusal must name its reason in the status, announce the close and then really close. The
// declared body is refused on its Content-Length alone (2000000 is above 1048576) with no body
// byte sent. In the chunked case one chunk of 0x100000 bytes is exactly the limit, so it is the
// second chunk that goes over.
TEST_F(ServerTest, HostileRequestsAreRefused) {
  StartServer(Echo);
  const struct {
    const char* name;
    std::string request;
    const char* want;  // status line prefix
  } cases[] = {
      {"10 MB of headers",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(10 << 20, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"declared body over the limit",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n", "HTTP/1.1 413 "},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string("100000\r\n") + std::string(0x100000, 'y') + "\r\n" +
           std::string("100000\r\n") + std::string(0x100000, 'y') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"not http", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 "},
      {"random bytes", std::string("\x01\x02\x7f\xff garbage\r\n\r\n"), "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    // The server stops reading early: send from a thread of its own.
    std::thread sender([&] { client.Send(c.request); });
    std::string resp = client.ReadResponse();
    EXPECT_THAT(resp, StartsWith(c.want));
    EXPECT_THAT(resp, HasSubstr("Connection: close"));
    EXPECT_TRUE(client.WaitClosed());
    // Makes a send still blocked on a full socket buffer fail, so that the sender thread ends and
    // join() returns.
    shutdown(client.fd(), SHUT_RDWR);
    sender.join();
  }
}

// Each client stops at a different point and so meets a different limit: the classification
// time-out, the head time-out or the body time-out, 300 to 500 ms here. The full preface with
// nothing after it counts as gRPC, and since this server has no sink, that connection is closed as
// well.
TEST_F(ServerTest, SilentAndSlowClientsAreClosed) {
  StartServer(Echo);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"silent", ""},
      {"half a preface", kPreface.substr(0, 12)},
      {"preface, then nothing", kPreface},
      {"half a request line", "GET / HT"},
      {"head without its end", "GET / HTTP/1.1\r\nHost: h\r\n"},
      {"body shorter than declared", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.Send(c.bytes));
    absl::Time start = absl::Now();
    EXPECT_TRUE(client.WaitClosed(absl::Seconds(5)));
    // Three seconds is below the idle_timeout of five, so a pass shows that one of the short
    // time-outs closed the connection.
    EXPECT_LT(absl::Now() - start, absl::Seconds(3));
  }
  // Polled, because the client can see the close before the server has dropped the connection from
  // its count.
  EXPECT_TRUE(Eventually([&] { return server_->ConnectionCount() == 0; }));
}

TEST_F(ServerTest, ClientThatNeverReadsFailsOnlyItsOwnResponse) {
  std::atomic<bool> write_failed{false};
  std::atomic<bool> ctx_cancelled{false};
  absl::Notification done;
  StartServer([&](const Request& req, ResponseWriter& w) {
    if (req.path != "/flood") return Echo(req, w);
    const std::string chunk(64 * 1024, 'z');
    // 10000 chunks of 64 KiB come to 625 MiB, far more than the socket buffers hold, so the writes
    // are bound to stall. After write_timeout without progress Write() or Flush() returns false
    // and the loop ends early.
    for (int i = 0; i < 10000; ++i) {
      if (!w.Write(chunk) || !w.Flush()) {
        write_failed = true;
        break;
      }
    }
    // Read after the failed write: the stalled client must also have cancelled the request's
    // context, so that a handler watching only the context would stop too.
    ctx_cancelled = req.ctx->IsDone();
    done.Notify();
  });
  RawClient stuck(port_);
  stuck.ShrinkReceiveBuffer();
  ASSERT_TRUE(stuck.Send("GET /flood HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Others are served meanwhile.
  RawClient other(port_);
  ASSERT_TRUE(other.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_THAT(other.ReadResponse(absl::Seconds(2)), HasSubstr("GET /x"));
  ASSERT_TRUE(done.WaitForNotificationWithTimeout(absl::Seconds(10)));
  EXPECT_TRUE(write_failed);
  EXPECT_TRUE(ctx_cancelled);
}

TEST_F(ServerTest, ClientGoneCancelsContext) {
  absl::Notification running;
  std::atomic<bool> cancelled{false};
  absl::Notification done;
  StartServer([&](const Request& req, ResponseWriter&) {
    running.Notify();
    cancelled = req.ctx->WaitFor(absl::Seconds(10));
    done.Notify();
  });
  {
    RawClient c(port_);
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    // Waits inside the scope, so that the client goes away while the handler is running and not
    // before it started.
    ASSERT_TRUE(running.WaitForNotificationWithTimeout(absl::Seconds(5)));
  }
  // Five seconds is shorter than the handler's own ten-second wait, so this passes only if the
  // disconnect woke the handler early.
  ASSERT_TRUE(done.WaitForNotificationWithTimeout(absl::Seconds(5)));
  EXPECT_TRUE(cancelled);
}

TEST_F(ServerTest, HandlerFailureAndOverloadAreAnswered) {
  absl::Notification release;
  absl::Notification running;
  ServerOptions opts = FastOptions();
  // One handler thread and no queue: while /block holds the thread, the next request has nowhere
  // to wait and must be answered 503 at once.
  opts.max_handlers = 1;
  opts.max_queued_requests = 0;
  StartServer(
      [&](const Request& req, ResponseWriter&) {
        if (req.path == "/throw") throw std::runtime_error("boom");
        // A Notification may be notified only once, so this also relies on /more being refused
        // before it reaches the handler.
        running.Notify();
        release.WaitForNotificationWithTimeout(absl::Seconds(10));
      },
      opts);
  RawClient thrower(port_);
  ASSERT_TRUE(thrower.Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string resp = thrower.ReadResponse();
  EXPECT_THAT(resp, StartsWith("HTTP/1.1 500 "));
  EXPECT_THAT(resp, HasSubstr("internal server error\n"));

  RawClient busy(port_);
  // Runs on the same single handler thread that just saw an exception leave the handler, so it
  // also shows that the pool survives one.
  ASSERT_TRUE(busy.Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(running.WaitForNotificationWithTimeout(absl::Seconds(5)));
  RawClient refused(port_);
  ASSERT_TRUE(refused.Send("GET /more HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_THAT(refused.ReadResponse(), StartsWith("HTTP/1.1 503 "));
  release.Notify();
  EXPECT_THAT(busy.ReadResponse(), StartsWith("HTTP/1.1 200 "));
}

TEST_F(ServerTest, Http2CleartextWithCurl) {
  if (!testutil::HaveCurl()) GTEST_SKIP() << "curl not installed";
  StartServer([](const Request& req, ResponseWriter& w) {
    if (req.path != "/stream") return Echo(req, w);
    for (int i = 0; i < 3; ++i) {
      w.Write(absl::StrCat("part", i, ";"));
      w.Flush();
    }
  });
  // `want` is the body, a newline, then the HTTP version and status that curl reports, as in "2
  // 200" or "1.1 200". With two URLs the second result follows the first without a separator. The
  // upgrade cases expect proto=2 although the request was sent as HTTP/1.1, because its answer
  // goes out on stream 1 of the switched connection.
  const struct {
    const char* name;
    std::string args;
    std::string want;
  } cases[] = {
      {"prior knowledge", "--http2-prior-knowledge -H 'X-Test: pk' '" + Url("/q?a=1") + "'",
       "GET /q q=1, proto=2 body= h=pk\n2 200"},
      {"upgrade", "--http2 '" + Url("/up") + "'", "GET /up q= proto=2 body= h=\n2 200"},
      {"upgrade with a body", "--http2 -d hello '" + Url("/post") + "'",
       "POST /post q= proto=2 body=hello h=\n2 200"},
      {"prior knowledge post", "--http2-prior-knowledge -d 'x=1' '" + Url("/post") + "'",
       "POST /post q= proto=2 body=x=1 h=\n2 200"},
      {"streaming", "--http2-prior-knowledge '" + Url("/stream") + "'",
       "part0;part1;part2;\n2 200"},
      {"two requests, one upgraded connection",
       "--http2 '" + Url("/one") + "' '" + Url("/two") + "'",
       "GET /one q= proto=2 body= h=\n2 200GET /two q= proto=2 body= h=\n2 200"},
      {"http/1.1 by default", "'" + Url("/h1") + "'", "GET /h1 q= proto=1 body= h=\n1.1 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::CurlResult r = RunCurl(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, c.want);
  }
}

TEST_F(ServerTest, Http2MultiplexesStreams) {
  if (access("/usr/bin/h2load", X_OK) != 0) GTEST_SKIP() << "h2load not installed";
  StartServer(Echo);
  std::string out;
  // 40 requests over 2 connections with up to 8 streams each, so at most 16 are open at once. That
  // is below both the 100 streams allowed per connection and the 64 handler threads, so none may
  // be refused.
  FILE* p = popen(("/usr/bin/h2load -n 40 -c 2 -m 8 '" + Url("/m") + "' 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char tmp[4096];
  for (size_t n; (n = fread(tmp, 1, sizeof(tmp), p)) > 0;) out.append(tmp, n);
  pclose(p);
  EXPECT_THAT(out, HasSubstr("40 succeeded, 0 failed, 0 errored"));
}

TEST_F(ServerTest, Http2LimitsAnswer431And413) {
  if (!testutil::HaveCurl()) GTEST_SKIP() << "curl not installed";
  ServerOptions opts = FastOptions();
  opts.max_header_bytes = 16 * 1024;  // nghttp2 clients send no header block beyond 64 KB
  StartServer(Echo, opts);
  std::string many;
  // Eight headers of 4096 bytes make 32768, twice the 16384 allowed here, while each one alone
  // would fit.
  for (int i = 0; i < 8; ++i) {
    absl::StrAppend(&many, "-H 'X-Big", i, ": ", std::string(4096, 'b'), "' ");
  }
  testutil::CurlResult headers = RunCurl("--http2-prior-knowledge " + many + "'" + Url("/") + "'");
  EXPECT_THAT(headers.out, ::testing::EndsWith("2 431"));
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's file. The body is two chunks of 1 MiB, twice max_body_bytes.
  std::string body_file = absl::StrCat(::testing::TempDir(), "/big_body.", getpid());
  FILE* f = fopen(body_file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::string chunk(1 << 20, 'c');
  fwrite(chunk.data(), 1, chunk.size(), f);
  fwrite(chunk.data(), 1, chunk.size(), f);
  fclose(f);
  testutil::CurlResult body =
      RunCurl("--http2-prior-knowledge --data-binary @" + body_file + " '" + Url("/") + "'");
  std::remove(body_file.c_str());
  EXPECT_THAT(body.out, ::testing::EndsWith("2 413"));
}

// The ":status" of each stream's response HEADERS among the server's frames in `bytes` (after
// the classifier's SETTINGS), decoded in order with one HPACK inflater.
std::map<uint32_t, std::string> H2Statuses(const std::string& bytes) {
  // Each call starts from the first frame with a fresh inflater, because HPACK decoding depends on
  // every header block before it. Callers can therefore pass a growing buffer again and again; the
  // bytes must begin at a frame boundary.
  std::map<uint32_t, std::string> out;
  nghttp2_hd_inflater* inflater = nullptr;
  nghttp2_hd_inflate_new(&inflater);
  // A frame is a 9-byte header (length in 3 bytes, type, flags, stream id in 4) and its payload.
  // The loop stops when fewer than 9 bytes remain.
  for (size_t at = 0; at + 9 <= bytes.size();) {
    auto b = [&](size_t i) { return static_cast<uint8_t>(bytes[at + i]); };
    // Big-endian, 24 bits: the bytes 00 01 02 mean 258. The stream id below is read the same way,
    // with its top bit, which is reserved, masked off.
    const size_t len = (size_t{b(0)} << 16) | (size_t{b(1)} << 8) | b(2);
    const uint32_t stream =
        ((uint32_t{b(5)} & 0x7f) << 24) | (uint32_t{b(6)} << 16) | (uint32_t{b(7)} << 8) | b(8);
    // The payload is not all here yet: report what the complete frames say and leave this one to a
    // later call with more bytes.
    if (at + 9 + len > bytes.size()) break;
    if (b(3) == 0x1) {  // HEADERS, END_HEADERS: our server sends no CONTINUATION this small
      auto* in = reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data() + at + 9));
      size_t left = len;
      // Each call decodes at most one header field and returns the number of bytes it used, so the
      // loop feeds it the rest until FINAL. `nv` is filled in only when EMIT is set, and its
      // memory belongs to the inflater, hence the copy into `out`.
      for (;;) {
        nghttp2_nv nv;
        int flags = 0;
        ssize_t n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
        if (n < 0) break;
        in += n;
        left -= static_cast<size_t>(n);
        if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0 &&
            std::string_view(reinterpret_cast<char*>(nv.name), nv.namelen) == ":status") {
          out[stream] = std::string(reinterpret_cast<char*>(nv.value), nv.valuelen);
        }
        if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
          // Must be called at the end of every header block, before the same inflater can start on
          // the next one.
          nghttp2_hd_inflate_end_headers(inflater);
          break;
        }
        // No byte used and no field produced: another round would do the same, so this prevents an
        // endless loop.
        if (n == 0 && (flags & NGHTTP2_HD_INFLATE_EMIT) == 0) break;
      }
    }
    at += 9 + len;
  }
  nghttp2_hd_inflate_del(inflater);
  return out;
}

// Header compression lets a client name one large field again and again for a byte each: a
// stream within max_header_bytes costs a few hundred bytes on the wire, and every open stream
// could hold that much. The open streams of a connection together stay within the limit.
TEST_F(ServerTest, Http2HeadersOfOpenStreamsTogetherStayWithinTheLimit) {
  StartServer(Echo);  // max_header_bytes 64 KB
  // None of these fields goes into the dynamic table, so "x-big" stays its newest entry in every
  // request below.
  auto head = [](const std::string& method) {
    return testutil::HpackLiteral(":method", method, false) +
           testutil::HpackLiteral(":scheme", "http", false) +
           testutil::HpackLiteral(":authority", "x", false) +
           testutil::HpackLiteral(":path", "/", false);
  };
  // 4 KB in the dynamic table, then named ten times: about 40 KB of headers per stream.
  const std::string entry = testutil::HpackLiteral("x-big", std::string(4000, 'b'), true);
  // 0xbe is an indexed field with index 62 (0x80 + 62), the first dynamic entry after the 61
  // static ones. HPACK counts 5 + 4000 + 32 = 4037 bytes per field, so ten bytes here stand for
  // 40370. Stream 1 also carries the entry itself, 44407 in all; with stream 3 that makes 84777,
  // above the 65536 allowed.
  const std::string refs(10, '\xbe');
  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  // The preface and an empty SETTINGS frame alone do not tell gRPC from other HTTP/2, so the
  // classifier answers with its own SETTINGS to get the client to go on. The test waits for those
  // 9 bytes before it sends its requests.
  ASSERT_TRUE(c.Send(kPreface + testutil::H2Frame(0x4, 0, 0, "")));
  std::string got = c.ReadUntil([](const std::string& b) { return b.size() >= 9; });
  ASSERT_GE(got.size(), 9u);  // the classifier's SETTINGS
  // Flag 0x1 on SETTINGS acknowledges the server's. On HEADERS, 0x4 ends the header block and 0x5
  // ends the stream as well, so stream 1 stays open for its body while 3 and 5 are complete
  // requests.
  ASSERT_TRUE(c.Send(testutil::H2Frame(0x4, 0x1, 0, "") +
                     // Stream 1 keeps its 40 KB: its body never comes.
                     testutil::H2Frame(0x1, 0x4, 1, head("POST") + entry + refs) +
                     // 40 KB more while stream 1 is open: over the connection's share.
                     testutil::H2Frame(0x1, 0x5, 3, head("GET") + refs) +
                     // Small requests are still served.
                     testutil::H2Frame(0x1, 0x5, 5, head("GET"))));
  got = c.ReadUntil([](const std::string& b) { return H2Statuses(b.substr(9)).size() >= 2; });
  std::map<uint32_t, std::string> statuses =
      H2Statuses(got.substr(std::min<size_t>(9, got.size())));
  EXPECT_EQ(statuses[3], "431");
  EXPECT_EQ(statuses[5], "200");
  // Stream 1 must still be waiting for its body: had it been answered and closed, its headers
  // would no longer count against stream 3.
  EXPECT_EQ(statuses.count(1), 0u);
}

// Builds a client preface, SETTINGS and a HEADERS frame with the given content type.
std::string H2Request(const std::string& content_type) {
  // An empty SETTINGS frame. The length is given explicitly because the text is full of zero
  // bytes, at which a plain C string would end.
  std::string bytes = kPreface + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  std::vector<std::pair<std::string, std::string>> headers = {{":method", "POST"},
                                                              {":scheme", "http"},
                                                              {":path", "/a.B/C"},
                                                              {"content-type", content_type}};
  const std::string block = testutil::HpackBlock(headers);
  // Only the lowest of the three length bytes is filled in, so the header block has to stay below
  // 256 bytes: a longer content type would need the other two. Flag 0x4 without 0x1 leaves stream
  // 1 open for a request body.
  bytes += std::string{0, 0, static_cast<char>(block.size()), 0x1, 0x4, 0, 0, 0, 1} + block;
  return bytes;
}

TEST_F(ServerTest, GrpcConnectionsGoToTheSinkWithTheirBytes) {
  absl::Mutex mu;
  std::string got;
  int got_fd = -1;
  StartServer(Echo, FastOptions(), [&](int fd, std::string bytes) {
    absl::MutexLock lock(&mu);
    got = std::move(bytes);
    // Set last and under the same lock as `got`, so a test that sees a descriptor also sees the
    // bytes. The sink owns the descriptor from here on, which is why the test closes it.
    got_fd = fd;
  });
  const std::string request = H2Request("application/grpc");
  RawClient c(port_);
  ASSERT_TRUE(c.Send(request));
  ASSERT_TRUE(Eventually([&] {
    absl::MutexLock lock(&mu);
    return got_fd >= 0;
  }));
  absl::MutexLock lock(&mu);
  EXPECT_EQ(got, request);
  // The descriptor is the client's connection.
  ASSERT_EQ(write(got_fd, "pong", 4), 4);
  // Compared for equality: the server must have written nothing of its own, such as SETTINGS,
  // since the gRPC server taking over starts the conversation itself.
  EXPECT_EQ(c.ReadUntil([](const std::string& b) { return b.size() >= 4; }), "pong");
  close(got_fd);
  // A connection handed to the sink no longer counts as open here, even though its client is still
  // connected.
  EXPECT_EQ(server_->ConnectionCount(), 0u);
}

TEST_F(ServerTest, Http2WithoutGrpcContentTypeIsServedHere) {
  std::atomic<bool> sink_called{false};
  StartServer(Echo, FastOptions(), [&](int fd, std::string) {
    sink_called = true;
    close(fd);
  });
  RawClient c(port_);
  ASSERT_TRUE(c.Send(H2Request("application/json")));
  // nghttp2's SETTINGS, then a HEADERS frame answering stream 1.
  std::string got = c.ReadUntil([](const std::string& b) { return b.size() >= 9 + 9; });
  ASSERT_GE(got.size(), 9u);
  EXPECT_EQ(got[3], '\x04');
  EXPECT_FALSE(sink_called);
}

TEST_F(ServerTest, ShutdownFinishesRequestsInFlightAndClosesIdleConnections) {
  absl::Notification running;
  absl::Notification release;
  StartServer([&](const Request& req, ResponseWriter& w) {
    if (req.path == "/slow") {
      running.Notify();
      release.WaitForNotificationWithTimeout(absl::Seconds(10));
    }
    w.Write("done");
  });
  // This client has finished a request and sends no other, so during Shutdown it is closed once it
  // has been idle for stop_idle_grace (200 ms here).
  RawClient idle(port_);
  ASSERT_TRUE(idle.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_THAT(idle.ReadResponse(), HasSubstr("done"));
  RawClient busy(port_);
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(running.WaitForNotificationWithTimeout(absl::Seconds(5)));

  absl::Status result;
  std::thread stopper([&] { result = server_->Shutdown(absl::Now() + absl::Seconds(10)); });
  // Checked before the slow handler is released: neither closing idle connections nor the return
  // of Wait() may depend on the request still in flight.
  EXPECT_TRUE(idle.WaitClosed(absl::Seconds(3)));
  EXPECT_TRUE(IsServerClosed(server_->Wait()));
  release.Notify();
  std::string resp = busy.ReadResponse();
  EXPECT_THAT(resp, StartsWith("HTTP/1.1 200 "));
  // The client asked for no close, so this header comes from the shutdown.
  EXPECT_THAT(resp, HasSubstr("Connection: close"));
  EXPECT_THAT(resp, HasSubstr("done"));
  EXPECT_TRUE(busy.WaitClosed());
  stopper.join();
  EXPECT_TRUE(result.ok()) << result;
}

TEST_F(ServerTest, ShutdownDeadlineCutsAndCancelsHandlers) {
  absl::Notification running;
  std::atomic<bool> cancelled{false};
  StartServer([&](const Request& req, ResponseWriter& w) {
    running.Notify();
    cancelled = req.ctx->WaitFor(absl::Seconds(10));
    // Write() may only buffer and still return true, so it is enough that one of the two fails
    // once the connection has been cut.
    EXPECT_FALSE(w.Write("late") && w.Flush());
  });
  RawClient c(port_);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(running.WaitForNotificationWithTimeout(absl::Seconds(5)));
  absl::Time start = absl::Now();
  absl::Status s = server_->Shutdown(absl::Now() + absl::Milliseconds(200));
  EXPECT_EQ(s, absl::DeadlineExceededError("context deadline exceeded"));
  EXPECT_LT(absl::Now() - start, absl::Seconds(3));
  // Can be read straight away, because Shutdown waits for the handlers to return even when its
  // deadline has passed.
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(ServerTest, ShutdownLetsHttp2StreamsFinish) {
  if (!testutil::HaveCurl()) GTEST_SKIP() << "curl not installed";
  absl::Notification running;
  absl::Notification release;
  StartServer([&](const Request&, ResponseWriter& w) {
    running.Notify();
    release.WaitForNotificationWithTimeout(absl::Seconds(10));
    w.Write("finished");
  });
  testutil::CurlResult r;
  std::thread client([&] { r = RunCurl("--http2-prior-knowledge '" + Url("/slow") + "'"); });
  ASSERT_TRUE(running.WaitForNotificationWithTimeout(absl::Seconds(5)));
  absl::Status result;
  std::thread stopper([&] { result = server_->Shutdown(absl::Now() + absl::Seconds(10)); });
  // Nothing orders this against the start of Shutdown on the other thread; in either order the
  // open stream must be answered in full and Shutdown must return OK.
  release.Notify();
  client.join();
  stopper.join();
  EXPECT_EQ(r.out, "finished\n2 200");
  EXPECT_TRUE(result.ok()) << result;
}

TEST(UnixServerTest, ServesAUnixSocket) {
  std::string path = absl::StrCat(::testing::TempDir(), "/mux_server_test.", getpid(), ".sock");
  auto l = forker::Listener::Listen(path);
  ASSERT_TRUE(l.ok()) << l.status();
  // Declared after the listener `l`, so it is destroyed first. The peer of a Unix socket has no
  // address to report, and the handler shows this as empty brackets.
  MuxServer server(
      [](const Request& req, ResponseWriter& w) { w.Write("peer=[" + req.remote_addr + "]"); },
      nullptr, FastOptions());
  ASSERT_TRUE(server.Start(l->get()).ok());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const std::string req = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string resp;
  char buf[4096];
  // Reads to the end of the stream; the request's "Connection: close" makes the server end it
  // after the response.
  for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;)
    resp.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_THAT(resp, StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(resp, HasSubstr("\r\n\r\npeer=[]"));
  EXPECT_TRUE(server.Shutdown(absl::Now() + absl::Seconds(5)).ok());
}

// Both servers share one listening socket, as in a hot restart, and the body, "old" or "new",
// tells which of them answered. The client can connect while nobody accepts, because the kernel
// completes the handshake and queues the connection.
TEST_F(ServerTest, SuccessorServesWhatArrivesAfterStopAccepting) {
  StartServer([](const Request&, ResponseWriter& w) { w.Write("old"); });
  server_->StopAccepting();
  EXPECT_TRUE(IsServerClosed(server_->Wait()));
  // The connection waits on the shared socket until the successor accepts it.
  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The duplicate descriptor refers to the same socket, so the successor finds the connection
  // already in its queue.
  absl::StatusOr<int> dup = listener_->Dup();
  ASSERT_TRUE(dup.ok());
  auto inherited = forker::Listener::FromFd(*dup);
  ASSERT_TRUE(inherited.ok());
  MuxServer successor([](const Request&, ResponseWriter& w) { w.Write("new"); }, nullptr,
                      FastOptions());
  ASSERT_TRUE(successor.Start(inherited->get()).ok());
  EXPECT_THAT(c.ReadResponse(), HasSubstr("\r\n\r\nnew"));
  EXPECT_TRUE(server_->Shutdown(absl::Now() + absl::Seconds(5)).ok());
  EXPECT_TRUE(successor.Shutdown(absl::Now() + absl::Seconds(5)).ok());
}

}  // namespace
}  // namespace zintra::http

namespace zintra::http {
namespace {

// A request marked for inline handling is answered on the I/O thread: it needs no handler
// thread, so it is served while the only one is blocked, also when its handler detaches the
// response and another thread answers it.
TEST_F(ServerTest, InlineRequestsNeedNoHandlerThread) {
  if (!testutil::HaveCurl()) GTEST_SKIP() << "curl not installed";
  absl::Notification unblock, blocked;
  std::vector<std::thread> answerers;
  absl::Mutex answerers_mu;
  ServerOptions opts = FastOptions();
  opts.max_handlers = 1;
  opts.max_queued_requests = 0;
  // /block and /other do not match, so they go to the pool: the first occupies its only thread and
  // the second finds neither a thread nor a queue.
  opts.run_inline = [](const Request& req) { return req.path.starts_with("/inline"); };
  StartServer(
      [&](const Request& req, ResponseWriter& w) {
        if (req.path == "/block") {
          blocked.Notify();
          unblock.WaitForNotification();
          w.Write("unblocked");
        } else if (req.path == "/inline/detached") {
          // The handler returns at once and frees the I/O thread; the shared pointer captured by
          // the new thread keeps the writer alive until Finish() has sent the answer.
          std::shared_ptr<AsyncWriter> aw = w.Detach();
          ASSERT_NE(aw, nullptr);
          absl::MutexLock lock(&answerers_mu);
          answerers.emplace_back([aw] {
            aw->SetStatus(201);
            aw->Finish("later");
          });
        } else {
          w.Write("now");
        }
      },
      opts);
  std::thread blocker([&] { RunCurl("'" + Url("/block") + "'"); });
  ASSERT_TRUE(blocked.WaitForNotificationWithTimeout(absl::Seconds(10)));

  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/inline", "now\n1.1 200"},
      {"/inline/detached", "later\n1.1 201"},
      {"/other", nullptr},  // the one handler thread is busy, no queue: 503
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testutil::CurlResult r = RunCurl("'" + Url(c.path) + "'");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    if (c.want == nullptr) {
      EXPECT_THAT(r.out, ::testing::EndsWith("1.1 503"));
    } else {
      EXPECT_EQ(r.out, c.want);
    }
  }
  unblock.Notify();
  blocker.join();
  absl::MutexLock lock(&answerers_mu);
  for (std::thread& t : answerers) t.join();
}

// Accepting and the Wait() caller: what runs where, and a listener that fails or runs short.
class AcceptTest : public ServerTest {
 protected:
  // The kernel lists one entry per thread of the process in this directory, so the count includes
  // threads that the test or its libraries started; only differences between two calls mean
  // something.
  static size_t ThreadCount() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      (void)e;
      ++n;
    }
    return n;
  }
  static ServerOptions WaitRunsIo(int io_threads) {
    ServerOptions o = FastOptions();
    o.io_threads = io_threads;
    o.wait_runs_io = true;
    return o;
  }
  static constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
};

// With wait_runs_io the server starts one thread fewer, and the Wait() caller runs the first
// event loop: connections made before Wait() (more than one turn of accepting takes) are all
// taken once it runs, shared between it and the other I/O thread; Wait() returns after the stop.
TEST_F(AcceptTest, WaitCallerIsTheFirstIoThread) {
  absl::Mutex mu;
  std::set<std::thread::id> handled;
  ServerOptions o = WaitRunsIo(2);
  // Every request is handled inline, so the thread ids collected below are those of I/O threads
  // and none comes from the handler pool.
  o.run_inline = [](const Request&) { return true; };
  const size_t before = ThreadCount();
  StartServer(
      [&](const Request&, ResponseWriter& w) {
        absl::MutexLock lock(&mu);
        handled.insert(std::this_thread::get_id());
        w.Write("ok");
      },
      o);
  // Of the two I/O threads only the second exists yet; the first is whoever calls Wait(). Handler
  // threads start on demand and do not show up here.
  EXPECT_EQ(ThreadCount(), before + 1);
  std::vector<std::unique_ptr<RawClient>> clients;
  // None of these can be accepted yet, since accepting runs on the first event loop, which has no
  // thread. They wait in the socket's queue with their requests already sent.
  for (int i = 0; i < 80; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->Send(kGet));
  }
  absl::Status waited;
  std::thread waiter([&] { waited = server_->Wait(); });
  for (auto& c : clients) EXPECT_THAT(c->ReadResponse(), HasSubstr("\r\n\r\nok"));
  {
    absl::MutexLock lock(&mu);
    EXPECT_EQ(handled.size(), 2u);
    // Looked up before the join, after which get_id() would no longer name the thread.
    EXPECT_EQ(handled.count(waiter.get_id()), 1u);
  }
  EXPECT_TRUE(server_->Shutdown(absl::Now() + absl::Seconds(5)).ok());
  waiter.join();
  EXPECT_TRUE(IsServerClosed(waited));
}

// A listener closed under the server: the next connection ends accepting with the listener's
// error, Wait() returns it at once, and the connections open are still served until Shutdown.
TEST_F(AcceptTest, AcceptingThatFailsOnItsOwnEndsWaitAndKeepsServing) {
  // With a single I/O thread, the Wait() caller runs the only event loop there is, so its return
  // would halt every connection unless another thread took the loop over.
  StartServer([](const Request&, ResponseWriter& w) { w.Write("ok"); }, WaitRunsIo(1));
  absl::Notification returned;
  absl::Status waited;
  std::thread waiter([&] {
    waited = server_->Wait();
    returned.Notify();
  });
  RawClient open(port_);
  ASSERT_TRUE(open.Send(kGet));
  EXPECT_THAT(open.ReadResponse(), HasSubstr("\r\n\r\nok"));
  listener_->Close();
  RawClient late(port_);  // wakes accepting, which finds the listener closed
  ASSERT_TRUE(returned.WaitForNotificationWithTimeout(absl::Seconds(10)));
  EXPECT_FALSE(waited.ok());
  EXPECT_FALSE(IsServerClosed(waited));
  // Sent after Wait() has returned: an answer on this old connection proves that the loop went on
  // running on another thread.
  ASSERT_TRUE(open.Send(kGet));
  EXPECT_THAT(open.ReadResponse(), HasSubstr("\r\n\r\nok"));
  EXPECT_TRUE(server_->Shutdown(absl::Now() + absl::Seconds(5)).ok());
  waiter.join();
}

// A connection that arrives while the process is out of descriptors stays queued, and the
// listener readable: accepting pauses between tries rather than spinning on it, and takes the
// connection once descriptors are free.
TEST_F(AcceptTest, ConnectionWaitingWhileOutOfDescriptorsIsTakenLater) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks need descriptors (a pipe to probe memory) and fail without.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  StartServer([](const Request&, ResponseWriter& w) { w.Write("ok"); });
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  size_t open_now = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++open_now;
  }
  rlimit low = old;
  // Lowers only the soft limit, which can be raised again afterwards. The 64 spare descriptors
  // keep the filling loop short whatever the original limit was.
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, open_now + 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  // Frees exactly one descriptor, which the client's socket takes; accept() on the server's side
  // then finds none left.
  close(fillers.back());  // for the client's own socket
  fillers.pop_back();
  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send(kGet));
  // CPU time of the whole process, every thread included, so a busy I/O thread would show up
  // although the test thread itself is asleep.
  const auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return absl::DurationFromTimespec(ts);
  };
  const absl::Duration cpu_before = cpu();
  std::string early;
  EXPECT_FALSE(c.ReadSome(&early, absl::Now() + absl::Milliseconds(300)));  // not accepted
  EXPECT_EQ(early, "");
  EXPECT_LT(cpu() - cpu_before, absl::Milliseconds(60));  // a spin would take the whole time
  for (int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  // The client has sent nothing new since, so the server must have tried again on its own after
  // the pause.
  EXPECT_THAT(c.ReadResponse(), HasSubstr("\r\n\r\nok"));
}

}  // namespace
}  // namespace zintra::http
