#include "lib/http/http2_conn.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"

namespace zintra::http::internal {
using boost::system::error_code;

namespace {

// A soft limit: DoWrite tests it before adding a frame, so a batch can run over by one frame.
constexpr size_t kMaxWriteBatch = 64 * 1024;
constexpr absl::Duration kGoawayPingTimeout = absl::Seconds(1);
constexpr uint8_t kPingData[8] = {'z', 'i', 'n', 't', 'r', 'a', 'g', 'o'};

Http2Conn* Self(void* p) { return static_cast<Http2Conn*>(p); }

// Build returns pointers into pairs, so it must come after the last Add, and the list must live
// until nghttp2 has copied the headers in the submit call.
struct NvList {
  std::vector<std::pair<std::string, std::string>> pairs;
  void Add(std::string name, std::string value) {
    pairs.emplace_back(std::move(name), std::move(value));
  }
  std::vector<nghttp2_nv> Build() const {
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : pairs) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    return nva;
  }
};

}  // namespace

Http2Conn::Http2Conn(ConnHost& host, Socket socket, std::string remote_addr, std::string initial,
                     std::optional<H2cUpgrade> upgrade, bool strip_ack)
    : host_(host),
      socket_(std::move(socket)),
      strand_(socket_.get_executor()),
      remote_addr_(std::move(remote_addr)),
      initial_(std::move(initial)),
      upgrade_(std::move(upgrade)),
      write_timer_(strand_),
      idle_timer_(strand_),
      goaway_timer_(strand_) {
  if (strip_ack) {
    stripper_.emplace();
    // The client preface is 24 bytes long and not a frame, so Feed passes it around the stripper.
    preface_left_ = 24;
  }
}

// The session is freed here and not in Close, since Close can be reached from inside an nghttp2
// call or by callers that go on using session_.
Http2Conn::~Http2Conn() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

void Http2Conn::Start() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Http2Conn::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Http2Conn::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Http2Conn::OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Http2Conn::OnFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Http2Conn::OnStreamClose);
  int rv = nghttp2_session_server_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    return Close();
  }
  if (upgrade_) {
    rv = nghttp2_session_upgrade2(
        session_, reinterpret_cast<const uint8_t*>(upgrade_->settings.data()),
        upgrade_->settings.size(), upgrade_->head_request ? 1 : 0, nullptr);
    if (rv != 0) return Close();
  }
  const ServerOptions& opts = host_.options();
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opts.max_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<uint32_t>(std::min<size_t>(opts.max_header_bytes, UINT32_MAX))},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (upgrade_) {
    auto s = std::make_shared<Stream>(1, strand_);
    s->req = std::move(upgrade_->request);
    streams_.emplace(1, s);
    upgrade_.reset();
    StartRequest(s);
  }
  std::string initial = std::move(initial_);
  if (!initial.empty()) Feed(initial);
  if (closed_) return;
  if (host_.stopping()) {
    GracefulStop();
  } else if (streams_.empty()) {
    ArmIdle();
  }
  DoWrite();
  DoRead();
}

void Http2Conn::GracefulStop() {
  boost::asio::post(strand_, [self = shared_from_this()] {
    if (self->closed_ || self->stopping_) return;
    self->stopping_ = true;
    // The notice tells the client to open no more streams; the final GOAWAY follows after a
    // round trip, so that streams already on their way are still served.
    nghttp2_submit_shutdown_notice(self->session_);
    nghttp2_submit_ping(self->session_, NGHTTP2_FLAG_NONE, kPingData);
    // For a client that does not acknowledge the ping; SendFinalGoaway acts on whichever comes
    // first.
    ArmTimer(self->goaway_timer_, self->goaway_gen_, kGoawayPingTimeout,
             [self] { self->SendFinalGoaway(); });
    self->DoWrite();
  });
}

void Http2Conn::Abort() {
  boost::asio::post(strand_, [self = shared_from_this()] { self->Close(); });
}

Http2Conn::Stream* Http2Conn::FindStream(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

int Http2Conn::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* p) {
  Http2Conn* c = Self(p);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<Stream>(frame->hd.stream_id, c->strand_);
  c->streams_[s->id] = s;
  Disarm(c->idle_timer_, c->idle_gen_);
  s->start = absl::Now();
  c->ArmRead(s);
  return 0;
}

int Http2Conn::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                        size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* p) {
  Http2Conn* c = Self(p);
  Stream* s = c->FindStream(frame->hd.stream_id);
  if (s == nullptr || s->dispatched) return 0;
  size_t max = c->host_.options().max_header_bytes;
  const size_t field = namelen + valuelen + 32;  // its share of the HTTP/2 header list size
  s->header_bytes += field;
  if (s->header_bytes > max) {
    s->reject = 431;
    // Far beyond the limit the client is not asking, it is flooding.
    return s->header_bytes > 4 * max ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
  }
  if (s->reject != 0 || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers: dropped
  // Header compression lets one byte on the wire name a 4 KB field of the dynamic table
  // again, so every stream could hold a whole header list for a few hundred bytes sent:
  // the open streams of a connection together hold no more than one request may.
  if (c->held_header_bytes_ + field > max) {
    s->reject = 431;
    return 0;
  }
  c->held_header_bytes_ += field;
  s->held_header_bytes += field;
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    s->req.method = std::move(v);
  } else if (n == ":path") {
    s->req.target = std::move(v);
  } else if (n == ":authority") {
    s->authority = std::move(v);
  } else if (!n.empty() && n[0] != ':') {
    s->req.headers.emplace(std::move(n), std::move(v));
  }
  return 0;
}

int Http2Conn::OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                           size_t len, void* p) {
  Http2Conn* c = Self(p);
  auto it = c->streams_.find(stream_id);
  if (it == c->streams_.end() || it->second->dispatched || it->second->reject != 0) return 0;
  const std::shared_ptr<Stream>& s = it->second;
  if (s->req.body.size() + len > c->host_.options().max_body_bytes) {
    // Answer at once; whatever else the client sends for this stream is dropped.
    s->req.body.clear();
    s->dispatched = true;
    c->Respond(s, 413, "413 Request Entity Too Large");
    return 0;
  }
  s->req.body.append(reinterpret_cast<const char*>(data), len);
  c->ArmRead(s);  // the rate deadline moves with what arrived
  return 0;
}

int Http2Conn::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* p) {
  Http2Conn* c = Self(p);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        auto it = c->streams_.find(frame->hd.stream_id);
        if (it != c->streams_.end()) {
          it->second->head_done = true;
          if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) c->ScreenHead(it->second);
        }
      }
      [[fallthrough]];
    case NGHTTP2_DATA:
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        auto it = c->streams_.find(frame->hd.stream_id);
        if (it != c->streams_.end()) c->StartRequest(it->second);
      }
      break;
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0 && c->stopping_ &&
          std::memcmp(frame->ping.opaque_data, kPingData, sizeof(kPingData)) == 0) {
        c->SendFinalGoaway();
      }
      break;
    default:
      break;
  }
  return 0;
}

int Http2Conn::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* p) {
  Http2Conn* c = Self(p);
  auto it = c->streams_.find(stream_id);
  if (it == c->streams_.end()) return 0;
  Stream& s = *it->second;
  Disarm(s.timer, s.timer_gen);
  if (s.ex && !s.done) s.ex->Fail();  // reset by the client, or cut
  c->held_header_bytes_ -= s.held_header_bytes;
  c->streams_.erase(it);
  if (c->streams_.empty() && !c->stopping_) c->ArmIdle();
  return 0;
}

void Http2Conn::StartRequest(const std::shared_ptr<Stream>& s) {
  if (s->dispatched) return;
  s->dispatched = true;
  Disarm(s->timer, s->timer_gen);
  if (s->reject != 0) {
    return Respond(s, s->reject,
                   s->reject == 431 ? "431 Request Header Fields Too Large" : "400 Bad Request");
  }
  Request& req = s->req;
  if (req.method.empty() || req.target.empty()) return Respond(s, 400, "400 Bad Request");
  SetTarget(req, std::move(req.target));
  if (!s->authority.empty() && req.headers.count("Host") == 0) {
    req.headers.emplace("Host", s->authority);
  }
  req.remote_addr = remote_addr_;
  req.proto_major = 2;
  s->head_method = req.method == "HEAD";
  const ServerOptions& opts = host_.options();
  // Holds nothing of the I/O context: a detached response may outlive the server.
  auto wake = [weak = weak_from_this(), id = s->id] {
    if (auto self = weak.lock()) {
      boost::asio::post(self->strand_, [self, id] { self->OnStreamReady(id); });
    }
  };
  s->ex = std::make_shared<Exchange>(std::move(req), host_.ctx(), std::move(wake),
                                     opts.write_timeout, opts.auto_flush_bytes);
  if (!host_.Dispatch(s->ex)) {
    s->ex.reset();
    Respond(s, 503, "503 Service Unavailable: too many requests\n");
  }
}

// Unlike in HTTP/1.1, a write in progress is no reason to wait: the output goes to the stream's
// pending buffer, and DoWrite returns until the current batch is out.
void Http2Conn::OnStreamReady(int32_t id) {
  if (closed_) return;
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second->ex || it->second->done) return;
  std::shared_ptr<Stream> s = it->second;
  if (s->ex->failed()) {
    ResetStream(id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  std::optional<Exchange::Output> out = s->ex->Take();
  if (!out) return;
  Submit(s, std::move(*out));
  DoWrite();
}

void Http2Conn::Submit(const std::shared_ptr<Stream>& s, Exchange::Output out) {
  if (out.head) {
    s->body_allowed = !s->head_method && !StatusHasNoBody(out.status);
    NvList nv;
    nv.Add(":status", std::to_string(out.status));
    bool has_type = false;
    bool has_date = false;
    for (const auto& [name, value] : out.headers) {
      if (IsHopByHopHeader(name) || !IsSafeHeader(name, value)) continue;
      std::string lower = absl::AsciiStrToLower(name);
      has_type = has_type || lower == "content-type";
      has_date = has_date || lower == "date";
      nv.Add(std::move(lower), value);
    }
    if (!has_date) nv.Add("date", HttpDate());
    if (!has_type && (out.streaming || !out.data.empty()) && !StatusHasNoBody(out.status)) {
      nv.Add("content-type", "text/plain; charset=utf-8");
    }
    if (!out.streaming && !StatusHasNoBody(out.status)) {
      nv.Add("content-length", std::to_string(out.data.size()));
    }
    std::vector<nghttp2_nv> nva = nv.Build();
    // Without a data provider nghttp2 sets END_STREAM on the HEADERS frame. ReadData does not run
    // for this stream then, so done and Written are taken care of here.
    if (out.fin && (out.data.empty() || !s->body_allowed)) {
      s->done = true;
      nghttp2_submit_response(session_, s->id, nva.data(), nva.size(), nullptr);
      if (s->ex) s->ex->Written();
      return;
    }
    if (s->body_allowed) s->pending = std::move(out.data);
    s->fin = out.fin;
    nghttp2_data_provider provider{};
    provider.read_callback = &Http2Conn::ReadData;
    nghttp2_submit_response(session_, s->id, nva.data(), nva.size(), &provider);
  } else {
    if (s->body_allowed) s->pending += out.data;
    s->fin = out.fin;
    // After NGHTTP2_ERR_DEFERRED nghttp2 does not ask for data again until resumed. A stream that
    // is not deferred picks up the added bytes at its next ReadData.
    if (s->deferred) {
      s->deferred = false;
      nghttp2_session_resume_data(session_, s->id);
    }
  }
  ArmStall(s);
}

void Http2Conn::ScreenHead(const std::shared_ptr<Stream>& s) {
  if (s->dispatched || s->reject != 0) return;
  auto len = s->req.headers.find("content-length");
  if (len == s->req.headers.end()) return;
  uint64_t n = 0;
  if (!absl::SimpleAtoi(len->second, &n)) return;
  if (std::optional<EarlyAnswer> a = Screen(host_.options(), s->req.method, s->req.target, n)) {
    // Whatever the client still sends for this stream is dropped.
    s->dispatched = true;
    Disarm(s->timer, s->timer_gen);
    Respond(s, a->status, a->body, a->content_type);
  }
}

void Http2Conn::Respond(const std::shared_ptr<Stream>& s, int status, std::string_view body,
                        std::string_view content_type) {
  s->body_allowed = !s->head_method;
  Exchange::Output out;
  out.head = true;
  out.status = status;
  out.headers.emplace("Content-Type", std::string(content_type));
  out.data = std::string(body);
  out.fin = true;
  Submit(s, std::move(out));
}

void Http2Conn::ArmRead(const std::shared_ptr<Stream>& s) {
  absl::Time at = BodyDeadline(host_.options(), s->start, s->req.body.size());
  // The callbacks hold the stream: its timer_gen must outlive them.
  ArmTimer(s->timer, s->timer_gen, std::max(at - absl::Now(), absl::ZeroDuration()),
           [self = shared_from_this(), s] { self->OnReadTimeout(s); });
}

void Http2Conn::OnReadTimeout(const std::shared_ptr<Stream>& s) {
  if (closed_ || s->dispatched) return;
  // Within a header block the connection can send nothing else: cut the stream.
  if (!s->head_done || s->reject != 0) return ResetStream(s->id, NGHTTP2_CANCEL);
  s->dispatched = true;
  s->req.body.clear();
  Respond(s, 408, "408 Request Timeout\n");
  DoWrite();
}

// Limits how long one stream may sit without progress, for example when the client does not open
// its flow-control window. The write_timer_ does not see this, as the socket may still be moving
// data for other streams.
void Http2Conn::ArmStall(const std::shared_ptr<Stream>& s) {
  ArmTimer(s->timer, s->timer_gen, host_.options().write_timeout,
           [self = shared_from_this(), s] { self->ResetStream(s->id, NGHTTP2_CANCEL); });
}

// With 40000 bytes pending and a length of 16384, three calls yield 16384, 16384 and 7232. Only
// the last empties the buffer, stops the stall timer and reports Written to the exchange.
ssize_t Http2Conn::ReadData(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                            uint32_t* data_flags, nghttp2_data_source*, void* p) {
  Http2Conn* c = Self(p);
  auto it = c->streams_.find(stream_id);
  if (it == c->streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::shared_ptr<Stream>& s = it->second;
  size_t n = std::min(length, s->pending.size());
  std::memcpy(buf, s->pending.data(), n);
  s->pending.erase(0, n);
  if (!s->pending.empty()) {
    c->ArmStall(s);  // progress
    return static_cast<ssize_t>(n);
  }
  Disarm(s->timer, s->timer_gen);
  if (s->ex) s->ex->Written();
  if (s->fin) {
    s->done = true;
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (n == 0) {
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

void Http2Conn::ResetStream(int32_t id, uint32_t error_code) {
  if (closed_) return;
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  if (it->second->ex) it->second->ex->Fail();
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, error_code);
  DoWrite();
}

void Http2Conn::Feed(std::string_view data) {
  std::string filtered;
  if (stripper_) {
    // The preface may arrive in pieces: a first read of 10 bytes passes whole and leaves 14, and
    // of the next 100 bytes 14 pass unfiltered and 86 go through the stripper.
    size_t preface = std::min(preface_left_, data.size());
    preface_left_ -= preface;
    filtered.assign(data.substr(0, preface));
    stripper_->Filter(data.substr(preface), &filtered);
    if (stripper_->done()) stripper_.reset();
    data = filtered;
  }
  // The callbacks run inside this call and can lead to Close, so callers test closed_ after Feed.
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data.data()),
                                        data.size());
  if (rv < 0) {
    host_.log().Debug("http2 connection error",
                      {{"addr", remote_addr_}, {"error", nghttp2_strerror(static_cast<int>(rv))}});
    // Tell the client why where the session can still speak; DoWrite closes once that is out.
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
  }
}

void Http2Conn::DoRead() {
  if (closed_ || reading_ || !nghttp2_session_want_read(session_)) return;
  // While one batch is being written and more waits behind it, the client is not taking our
  // answers as fast as it asks: its requests wait in the socket. Read on, a client that never
  // reads would have us answer (and refuse streams) into memory without end. Data held back by
  // the client's flow control does not count, so its WINDOW_UPDATE frames are always read.
  if (writing_ && nghttp2_session_want_write(session_)) return;
  reading_ = true;
  socket_.async_read_some(
      boost::asio::buffer(rbuf_), [self = shared_from_this()](const error_code& ec, size_t n) {
        self->reading_ = false;
        if (self->closed_) return;
        if (ec) return self->Close();
        self->Feed(std::string_view(reinterpret_cast<const char*>(self->rbuf_.data()), n));
        if (self->closed_) return;
        self->DoWrite();
        self->DoRead();
      });
}

void Http2Conn::DoWrite() {
  if (closed_ || writing_) return;
  out_.clear();
  while (out_.size() < kMaxWriteBatch) {
    const uint8_t* data = nullptr;
    // Runs ReadData and OnStreamClose as needed. The returned bytes are valid only until the next
    // call, hence the copy into out_, which stays untouched while writing_ is set.
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return Close();
    if (n == 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (out_.empty()) {
    // The regular end of a shutdown: GOAWAY is out, no stream is left and nghttp2 wants neither
    // direction.
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) Close();
    return;
  }
  writing_ = true;
  ArmTimer(write_timer_, write_gen_, host_.options().write_timeout,
           [self = shared_from_this()] { self->Close(); });
  boost::asio::async_write(socket_, boost::asio::buffer(out_),
                           [self = shared_from_this()](const error_code& ec, size_t) {
                             self->writing_ = false;
                             Disarm(self->write_timer_, self->write_gen_);
                             if (self->closed_) return;
                             if (ec) return self->Close();
                             self->DoWrite();
                             self->DoRead();
                           });
}

void Http2Conn::ArmIdle() {
  ArmTimer(idle_timer_, idle_gen_, host_.options().idle_timeout, [self = shared_from_this()] {
    // An idle connection skips the notice and the ping; stopping_ makes a later GracefulStop do
    // nothing.
    if (!self->streams_.empty() || self->closed_) return;
    self->stopping_ = true;
    self->SendFinalGoaway();
  });
}

void Http2Conn::SendFinalGoaway() {
  if (closed_ || final_goaway_) return;
  final_goaway_ = true;
  Disarm(goaway_timer_, goaway_gen_);
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  DoWrite();
}

void Http2Conn::Close() {
  if (closed_) return;
  // Set before anything else, so that cancelled handlers, posted wake-ups and a nested Close
  // return at once.
  closed_ = true;
  Disarm(write_timer_, write_gen_);
  Disarm(idle_timer_, idle_gen_);
  Disarm(goaway_timer_, goaway_gen_);
  error_code ec;
  socket_.close(ec);
  for (auto& [id, s] : streams_) {
    Disarm(s->timer, s->timer_gen);
    if (s->ex) s->ex->Fail();
  }
  streams_.clear();
  host_.Untrack(this);
}

}  // namespace zintra::http::internal
