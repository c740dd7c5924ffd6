// Http1Conn: serves HTTP/1.1 (and 1.0) on one connection with Beast: one request at a time,
// keep-alive, responses with a length or chunked when the handler streams, and the switch to
// HTTP/2 on `Upgrade: h2c`. A request that does not arrive within its time-outs, a body below
// the minimum rate and a slow request finding no slow slot are answered 408 and the connection
// closed. Internal to lib/http.
//
// All members are used on the socket's strand only; GracefulStop/Abort post onto it.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "lib/http/conn.h"

namespace zintra::http::internal {

class Http1Conn final : public Conn, public std::enable_shared_from_this<Http1Conn> {
  friend class LazyTimer<Http1Conn>;  // runs the private actions below

 public:
  // `initial` holds the bytes the classifier read. The caller tracks the connection.
  Http1Conn(ConnHost& host, Socket socket, std::string remote_addr, std::string initial);

  ~Http1Conn() override;

  void Start();
  void GracefulStop() override;
  void Abort() override;

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  // Waits for bytes; `idle` arms the keep-alive time-out (not while a handler runs).
  void ReadMore(bool idle);
  void OnBytes(const boost::system::error_code& ec, size_t n);
  void ReadHead();
  void OnHead(const boost::system::error_code& ec);
  void ReadBody();
  void ReadBodySome();
  void OnBodySome(const boost::system::error_code& ec, size_t n);
  void OnBody(const boost::system::error_code& ec);
  // The time limits of the request being read: its read time-out, the body's minimum rate
  // and, for a slow request, a slow slot. Expire() cancels the read, which answers 408.
  void ArmRequestTimer();
  void OnRequestTimer();
  void Expire();
  // The request has arrived (or is given up): its slow slot goes back.
  void EndRequest();
  // Stopping: closes once idle for stop_idle_grace with nothing pending.
  void CloseIfIdle();
  Request MakeRequest();
  bool WantsH2cUpgrade(std::string* settings) const;
  void Upgrade(std::string settings);
  void Dispatch();
  void OnExchangeReady();
  void OnWritten(const boost::system::error_code& ec, bool fin);
  void RequestDone();
  // Answers without a handler and closes the connection afterwards.
  void Reply(int status, std::string_view body,
             std::string_view content_type = "text/plain; charset=utf-8");
  // Ends the connection after a last answer: stop sending, drain briefly, close.
  void LingerClose();
  void Close();
  void Write(std::string data, bool fin);

  ConnHost& host_;
  Socket socket_;
  const Strand strand_;  // socket_'s, kept apart: handler threads post onto it
  const std::string remote_addr_;
  LazyTimer<Http1Conn> read_timer_;
  LazyTimer<Http1Conn> write_timer_;
  boost::beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  std::shared_ptr<Exchange> ex_;  // the request being answered
  std::string out_;               // bytes being written
  bool reading_ = false;          // a ReadMore is pending
  bool idle_read_ = false;        // that read waits for the next request
  bool writing_ = false;
  bool in_request_ = false;     // a request head has started arriving
  absl::Time request_start_;    // of the request being read
  absl::Time body_start_;       // its head ended
  uint64_t body_received_ = 0;  // its body bytes so far
  bool body_phase_ = false;     // the head is in, the body is being read
  bool timed_out_ = false;      // the read was cancelled by the request timer
  bool slow_slot_ = false;      // holds one of the host's slow slots
  absl::Time last_done_;        // the last request was answered (or the connection began)
  bool stopping_ = false;       // GracefulStop: close after the request in flight
  unsigned version_ = 11;       // of the request being answered
  bool head_method_ = false;
  size_t drained_ = 0;  // bytes discarded while lingering
  bool keep_alive_ = true;
  bool chunked_ = false;
  bool body_allowed_ = true;  // false for HEAD and bodiless statuses
  bool lingering_ = false;
  bool closed_ = false;
};

}  // namespace zintra::http::internal
