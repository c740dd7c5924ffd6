/*
 * Serves one HTTP/1 connection as a chain of asynchronous steps: the head is read and screened,
 * then the body, then the request goes to the host as an Exchange whose output is written piece by
 * piece, or the socket moves to an Http2Conn. A raw read beside the handler notices the client
 * leaving and, on a kept connection, becomes the wait for the next request. reading_, writing_ and
 * lingering_ carry the state between steps, so that at most one raw read and one write are
 * pending. Completion callbacks test closed_ before they go on.
 */
#include "lib/http/http1_conn.h"

#include <fmt/format.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cstring>

#include "absl/strings/escaping.h"
#include "lib/http/http2_conn.h"

namespace zintra::http::internal {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr size_t kReadChunk = 16 * 1024;
// Sixteen full reads of kReadChunk reach this value exactly and draining goes on; the next byte
// closes the connection.
constexpr size_t kMaxLingerBytes = 256 * 1024;
constexpr absl::Duration kLingerTimeout = absl::Seconds(1);

std::string StatusLineOf(int status) {
  auto text = bhttp::obsolete_reason(bhttp::int_to_status(status));
  std::string_view reason(text.data(), text.size());
  // Beast's text for a number it does not know starts with an angle bracket. The number itself is
  // kept, so 299 goes out as "HTTP/1.1 299 Unknown".
  if (reason.empty() || reason[0] == '<') reason = "Unknown";
  return fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
}

std::string StatusLine(int status) {
  static const std::string* const k200 = new std::string(StatusLineOf(200));
  return status == 200 ? *k200 : StatusLineOf(status);
}

// A read that ended because the client went away mid-request or we stopped reading: nothing
// to answer, the connection just closes.
bool PeerGoneOrStopped(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == boost::asio::error::operation_aborted || ec == boost::asio::error::eof ||
         ec == boost::asio::error::connection_reset;
}

}  // namespace

Http1Conn::Http1Conn(ConnHost& host, Socket socket, std::string remote_addr, std::string initial)
    : host_(host),
      socket_(std::move(socket)),
      strand_(socket_.get_executor()),
      remote_addr_(std::move(remote_addr)),
      read_timer_(strand_),
      write_timer_(strand_),
      last_done_(absl::Now()) {
  auto mb = buf_.prepare(initial.size());
  std::memcpy(mb.data(), initial.data(), initial.size());
  buf_.commit(initial.size());
}

Http1Conn::~Http1Conn() {
  if (slow_slot_) host_.slow_slots().Give();
}

void Http1Conn::Start() {
  if (host_.stopping()) stopping_ = true;
  if (buf_.size() > 0) {
    ReadHead();
  } else {
    ReadMore(true);
  }
}

void Http1Conn::GracefulStop() {
  boost::asio::post(strand_, [self = shared_from_this()] {
    self->stopping_ = true;
    // A request in flight is answered with "Connection: close".
    self->CloseIfIdle();
  });
}

void Http1Conn::Abort() {
  boost::asio::post(strand_, [self = shared_from_this()] { self->Close(); });
}

// `idle` tells a wait for the next request, bounded by the idle time-out, from a read beside a
// handler or while lingering. The latter must leave the timer alone: LingerClose has armed it once
// for the whole drain.
void Http1Conn::ReadMore(bool idle) {
  reading_ = true;
  idle_read_ = idle;
  if (idle) {
    read_timer_.Arm(this, host_.options().idle_timeout, &Http1Conn::Close);
  }
  socket_.async_read_some(
      buf_.prepare(kReadChunk),
      [self = shared_from_this()](const error_code& ec, size_t n) { self->OnBytes(ec, n); });
}

void Http1Conn::OnBytes(const error_code& ec, size_t n) {
  reading_ = false;
  if (closed_) return;
  if (lingering_) {
    drained_ += n;
    if (ec || drained_ > kMaxLingerBytes) {
      Close();
    } else {
      buf_.consume(buf_.size());
      ReadMore(false);
    }
    return;
  }
  // RequestDone may have turned this read into an idle one after it began, so the flag is tested
  // only now.
  if (idle_read_) read_timer_.Disarm();
  if (ec) {
    // While a handler runs this read only watches for the client going away.
    Close();
    return;
  }
  buf_.commit(n);
  if (ex_) return;  // a pipelined request: read once the answer is out
  ReadHead();
}

void Http1Conn::ReadHead() {
  in_request_ = true;
  request_start_ = absl::Now();
  body_phase_ = false;
  timed_out_ = false;
  const ServerOptions& opts = host_.options();
  parser_.emplace();
  // The clamp keeps a limit beyond 32 bits from wrapping: 4294967296 is passed as 4294967295,
  // where a bare cast would give 0.
  parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(opts.max_header_bytes, UINT32_MAX)));
  parser_->body_limit(static_cast<uint64_t>(opts.max_body_bytes));
  ArmRequestTimer();
  bhttp::async_read_header(
      socket_, buf_, *parser_,
      [self = shared_from_this()](const error_code& ec, size_t) { self->OnHead(ec); });
}

void Http1Conn::OnHead(const error_code& ec) {
  read_timer_.Disarm();
  if (closed_) return;
  // Tested before ec: a read that ended as aborted would otherwise match PeerGoneOrStopped, and
  // the connection would close without the 408.
  if (timed_out_) return Reply(408, "408 Request Timeout\n");
  if (ec == bhttp::error::header_limit) return Reply(431, "431 Request Header Fields Too Large");
  if (ec == bhttp::error::body_limit) return Reply(413, "413 Request Entity Too Large");
  if (PeerGoneOrStopped(ec)) return Close();
  if (ec) return Reply(400, "400 Bad Request");
  const auto& req = parser_->get();
  // A declared length is judged before the body is read and before a 100 Continue could invite it.
  // A chunked body declares none, so Screen is skipped and the parser's body_limit stops it while
  // it arrives.
  if (auto len = parser_->content_length(); len) {
    if (*len > host_.options().max_body_bytes) return Reply(413, "413 Request Entity Too Large");
    const auto method = req.method_string();
    const auto target = req.target();
    if (std::optional<EarlyAnswer> a =
            Screen(host_.options(), std::string_view(method.data(), method.size()),
                   std::string_view(target.data(), target.size()), *len)) {
      return Reply(a->status, a->body, a->content_type);
    }
  }
  auto expect = req.find(bhttp::field::expect);
  if (expect != req.end() && req.version() >= 11 && !parser_->is_done() &&
      IEquals(expect->value(), "100-continue")) {
    out_ = "HTTP/1.1 100 Continue\r\n\r\n";
    writing_ = true;
    write_timer_.Arm(this, host_.options().write_timeout, &Http1Conn::Close);
    boost::asio::async_write(socket_, boost::asio::buffer(out_),
                             [self = shared_from_this()](const error_code& wec, size_t) {
                               self->writing_ = false;
                               self->write_timer_.Disarm();
                               if (self->closed_) return;
                               if (wec) return self->Close();
                               self->ReadBody();
                             });
    return;
  }
  ReadBody();
}

void Http1Conn::ReadBody() {
  if (parser_->is_done()) return OnBody({});
  body_phase_ = true;
  body_start_ = absl::Now();
  body_received_ = 0;
  ArmRequestTimer();
  ReadBodySome();
}

void Http1Conn::ReadBodySome() {
  bhttp::async_read_some(
      socket_, buf_, *parser_,
      [self = shared_from_this()](const error_code& ec, size_t n) { self->OnBodySome(ec, n); });
}

void Http1Conn::OnBodySome(const error_code& ec, size_t n) {
  if (closed_) return;
  if (ec || timed_out_ || parser_->is_done()) return OnBody(ec);
  body_received_ += n;
  ArmRequestTimer();  // the rate deadline moves with what arrived
  ReadBodySome();
}

void Http1Conn::OnBody(const error_code& ec) {
  read_timer_.Disarm();
  if (closed_) return;
  if (timed_out_) return Reply(408, "408 Request Timeout\n");
  if (ec == bhttp::error::body_limit) return Reply(413, "413 Request Entity Too Large");
  if (PeerGoneOrStopped(ec)) return Close();
  if (ec) return Reply(400, "400 Bad Request");
  std::string settings;
  // The whole body has been read by now, so what is left in buf_ after an upgrade belongs to
  // HTTP/2 and is passed on to Http2Conn.
  if (WantsH2cUpgrade(&settings)) return Upgrade(std::move(settings));
  Dispatch();
}

// False lets the request go on as ordinary HTTP/1: a missing or repeated HTTP2-Settings header, or
// one that does not decode, is not answered with an error. A stopping server declines the upgrade
// too.
bool Http1Conn::WantsH2cUpgrade(std::string* settings) const {
  const auto& req = parser_->get();
  if (req.version() < 11 || stopping_ || host_.stopping()) return false;
  auto upgrade = req.find(bhttp::field::upgrade);
  if (upgrade == req.end() || !HasToken(upgrade->value(), "h2c")) {
    return false;
  }
  if (req.count("HTTP2-Settings") != 1) return false;
  auto value = req.find("HTTP2-Settings")->value();
  return absl::WebSafeBase64Unescape(absl::string_view(value.data(), value.size()), settings);
}

// Moves the body out of the parser, so it works once per request, and copies the rest, so the
// result outlives parser_.reset(). ctx stays unset here; Dispatch passes the host's context to the
// Exchange.
Request Http1Conn::MakeRequest() {
  auto& req = parser_->get();
  Request r;
  r.method = std::string(req.method_string());
  SetTarget(r, std::string(req.target()));
  for (const auto& field : req) {
    r.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = std::move(req.body());
  r.remote_addr = remote_addr_;
  r.proto_major = 1;
  return r;
}

void Http1Conn::Upgrade(std::string settings) {
  EndRequest();
  head_method_ = parser_->get().method() == bhttp::verb::head;
  auto upgrade = std::make_shared<H2cUpgrade>(H2cUpgrade{std::move(settings), MakeRequest()});
  upgrade->head_request = head_method_;
  parser_.reset();
  out_ = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
  writing_ = true;
  write_timer_.Arm(this, host_.options().write_timeout, &Http1Conn::Close);
  boost::asio::async_write(socket_, boost::asio::buffer(out_),
                           [self = shared_from_this(), upgrade](const error_code& ec, size_t) {
                             self->writing_ = false;
                             self->write_timer_.Disarm();
                             if (self->closed_) return;
                             if (ec) return self->Close();
                             auto h2 = std::make_shared<Http2Conn>(
                                 self->host_, std::move(self->socket_), self->remote_addr_,
                                 beast::buffers_to_string(self->buf_.data()), std::move(*upgrade));
                             // The new connection is tracked before this one leaves, so that
                             // Shutdown never sees an empty server in between.
                             self->host_.Track(h2);
                             // Close() would not fit here, as the socket already belongs to h2.
                             // With closed_ set, callbacks of this object that are still to come
                             // return early.
                             self->closed_ = true;
                             self->read_timer_.Cancel();
                             self->write_timer_.Cancel();
                             self->host_.Untrack(self.get());
                             h2->Start();
                           });
}

void Http1Conn::Dispatch() {
  EndRequest();
  const auto& req = parser_->get();
  version_ = req.version();
  keep_alive_ = req.keep_alive() && !stopping_;
  head_method_ = req.method() == bhttp::verb::head;
  Request r = MakeRequest();
  parser_.reset();
  const ServerOptions& opts = host_.options();
  // Holds nothing of the I/O context: a detached response may outlive the server. A handler
  // run on the I/O thread (run_inline) has its answer written at once, before it returns,
  // rather than after one more turn of the event loop, which may hand it to the other thread.
  auto wake = [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      boost::asio::dispatch(self->strand_, [self] { self->OnExchangeReady(); });
    }
  };
  ex_ = std::make_shared<Exchange>(std::move(r), host_.ctx(), std::move(wake), opts.write_timeout,
                                   opts.auto_flush_bytes);
  // ex_ is set before this call because a handler run inline can bring control to OnExchangeReady
  // from inside it.
  if (!host_.Dispatch(ex_)) {
    ex_.reset();
    return Reply(503, "503 Service Unavailable: too many requests\n");
  }
  // Bytes already in buf_ belong to the next request. No read is started then, so a client that
  // leaves shows only in a write that fails or stalls.
  if (buf_.size() == 0) ReadMore(false);
}

void Http1Conn::OnExchangeReady() {
  // A wake during a write can be ignored: OnWritten calls this again and takes what has gathered
  // since. Writing one piece at a time also keeps out_ unchanged while the socket reads from it.
  if (closed_ || lingering_ || !ex_ || writing_) return;
  if (ex_->failed()) return Close();
  std::optional<Exchange::Output> out = ex_->Take();
  if (!out) return;
  std::string data;
  if (out->head) {
    // Worked out with the head and kept for the later pieces. A whole answer to HEAD with 19 bytes
    // of data says Content-Length: 19 and sends none of them.
    body_allowed_ = !head_method_ && !StatusHasNoBody(out->status);
    if (stopping_ || host_.stopping()) keep_alive_ = false;
    chunked_ = false;
    if (out->streaming && body_allowed_) {
      if (version_ >= 11) {
        chunked_ = true;
      } else {
        keep_alive_ = false;  // an HTTP/1.0 stream ends with the connection
      }
    }
    data = StatusLine(out->status);
    bool has_type = false;
    bool has_date = false;
    for (const auto& [name, value] : out->headers) {
      // Connection and framing headers are written below from this connection's own state. A
      // skipped header does not count for has_type or has_date, so a dropped Content-Type is
      // replaced by the default.
      if (IsHopByHopHeader(name) || !IsSafeHeader(name, value)) continue;
      has_type = has_type || IEquals(name, "Content-Type");
      has_date = has_date || IEquals(name, "Date");
      fmt::format_to(std::back_inserter(data), "{}: {}\r\n", name, value);
    }
    if (!has_date) fmt::format_to(std::back_inserter(data), "Date: {}\r\n", HttpDate());
    if (!has_type && (out->streaming || !out->data.empty()) && !StatusHasNoBody(out->status)) {
      data += "Content-Type: text/plain; charset=utf-8\r\n";
    }
    if (chunked_) {
      data += "Transfer-Encoding: chunked\r\n";
    } else if (!out->streaming && !StatusHasNoBody(out->status)) {
      fmt::format_to(std::back_inserter(data), "Content-Length: {}\r\n", out->data.size());
    }
    if (!keep_alive_) {
      data += "Connection: close\r\n";
    } else if (version_ < 11) {
      data += "Connection: keep-alive\r\n";
    }
    data += "\r\n";
  }
  if (body_allowed_) {
    if (chunked_) {
      // A chunk of size zero would end the body, so an empty piece is left out. Sizes are
      // hexadecimal: 26 bytes are announced as 1a.
      if (!out->data.empty()) {
        fmt::format_to(std::back_inserter(data), "{:x}\r\n", out->data.size());
        data += out->data;
        data += "\r\n";
      }
      if (out->fin) data += "0\r\n\r\n";
    } else {
      data += out->data;
    }
  }
  // `data` may be empty, as for a later piece of a HEAD answer. The write still completes, so
  // OnWritten reports it to the exchange and acts on `fin` as usual.
  Write(std::move(data), out->fin);
}

void Http1Conn::Write(std::string data, bool fin) {
  out_ = std::move(data);
  writing_ = true;
  write_timer_.Arm(this, host_.options().write_timeout, &Http1Conn::Close);
  boost::asio::async_write(
      socket_, boost::asio::buffer(out_),
      [self = shared_from_this(), fin](const error_code& ec, size_t) { self->OnWritten(ec, fin); });
}

void Http1Conn::OnWritten(const error_code& ec, bool fin) {
  writing_ = false;
  write_timer_.Disarm();
  if (closed_) return;
  if (ec) return Close();
  if (ex_) ex_->Written();
  if (fin) return RequestDone();
  OnExchangeReady();
}

void Http1Conn::RequestDone() {
  ex_.reset();
  last_done_ = absl::Now();
  // An answer sent without "Connection: close" promised the client this connection, even if
  // a stop began meanwhile: its next request may be on the way and is answered (with close).
  if (!keep_alive_) return LingerClose();
  // Bytes in buf_ mean that no raw read is pending: Dispatch starts one only with an empty buffer,
  // and a read that filled it has ended. ReadHead therefore has the socket's input to itself.
  if (buf_.size() > 0) return ReadHead();
  if (reading_) {
    // The read that watched for a disconnect now waits for the next request.
    idle_read_ = true;
    read_timer_.Arm(this, host_.options().idle_timeout, &Http1Conn::Close);
  } else {
    ReadMore(true);
  }
  if (stopping_) CloseIfIdle();
}

// Answers without an Exchange, often before the request was read to its end. Unread body bytes
// could be taken for a new request, so the connection is not reused: the false keep_alive_ leads
// from OnWritten through RequestDone to LingerClose.
void Http1Conn::Reply(int status, std::string_view body, std::string_view content_type) {
  EndRequest();
  keep_alive_ = false;
  parser_.reset();
  std::string data = StatusLine(status);
  fmt::format_to(std::back_inserter(data),
                 "Content-Type: {}\r\nContent-Length: {}\r\n"
                 "Date: {}\r\nConnection: close\r\n\r\n{}",
                 content_type, body.size(), HttpDate(), body);
  Write(std::move(data), true);
}

void Http1Conn::LingerClose() {
  if (closed_ || lingering_) return;
  lingering_ = true;
  error_code ec;
  socket_.shutdown(boost::asio::socket_base::shutdown_send, ec);
  if (ec) return Close();
  // Reading what the client still sends lets it see the answer instead of a reset.
  read_timer_.Arm(this, kLingerTimeout, &Http1Conn::Close);
  buf_.consume(buf_.size());
  // A read that is still pending serves the drain as it is: OnBytes sees lingering_ and drops what
  // it brings.
  if (!reading_) ReadMore(false);
}

// Reached from time-outs, failed steps and Abort, so a repeated call must do nothing. Closing the
// socket ends pending operations with an error, and their callbacks then stop at closed_.
void Http1Conn::Close() {
  if (closed_) return;
  closed_ = true;
  EndRequest();
  read_timer_.Cancel();
  write_timer_.Cancel();
  error_code ec;
  socket_.close(ec);
  if (ex_) {
    // The host was handed this exchange too, so it is marked failed before the reference here is
    // dropped.
    ex_->Fail();
    ex_.reset();
  }
  host_.Untrack(this);
}

}  // namespace zintra::http::internal
