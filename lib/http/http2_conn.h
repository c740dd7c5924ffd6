// Http2Conn: serves HTTP/2 in clear text on one connection with nghttp2, every stream a
// request of its own on the handler pool. Internal to lib/http.
//
// Per stream: a request's header list may reach max_header_bytes, and so may the header lists
// of every open stream together (a request that would pass that is answered 431); a request
// must arrive within read_timeout; response data that the client's
// flow control holds back for write_timeout resets the stream. GracefulStop sends GOAWAY (a
// shutdown notice, then after a PING round trip the final one) and closes once the open
// streams are done.
//
// All members are used on the socket's strand only; GracefulStop/Abort post onto it.
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lib/http/classifier.h"
#include "lib/http/conn.h"

namespace zintra::http::internal {

// An HTTP/1.1 request that asked to go on as HTTP/2 ("Upgrade: h2c"); stream 1 answers it.
struct H2cUpgrade {
  std::string settings;  // the decoded HTTP2-Settings header
  Request request;
  bool head_request = false;
};

class Http2Conn final : public Conn, public std::enable_shared_from_this<Http2Conn> {
 public:
  // `initial` holds the bytes read so far. `strip_ack`: the classifier spoke SETTINGS first
  // and the client's acknowledgement is still to come; it is dropped, since nghttp2 did not
  // send that frame. The caller tracks the connection.
  Http2Conn(ConnHost& host, Socket socket, std::string remote_addr, std::string initial,
            std::optional<H2cUpgrade> upgrade, bool strip_ack = false);
  ~Http2Conn() override;

  void Start();
  void GracefulStop() override;
  void Abort() override;

 private:
  struct Stream {
    Stream(int32_t stream_id, const Strand& strand) : id(stream_id), timer(strand) {}
    const int32_t id;
    Request req;
    std::string authority;
    size_t header_bytes = 0;       // of its header list
    size_t held_header_bytes = 0;  // of those, kept in `req`
    int reject = 0;                // status to answer without the handler
    bool dispatched = false;
    bool head_done = false;  // the request's header block is in
    absl::Time start;        // its HEADERS began
    bool head_method = false;
    bool body_allowed = true;
    std::shared_ptr<Exchange> ex;
    std::string pending;  // response data nghttp2 has not taken yet
    bool fin = false;     // `pending` ends the response
    bool deferred = false;
    bool done = false;  // the whole response is in nghttp2's hands
    Timer timer;        // request read time-out, then response write stall
    uint64_t timer_gen = 0;
  };

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* self);
  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* self);
  static int OnDataChunk(nghttp2_session* session, uint8_t flags, int32_t stream_id,
                         const uint8_t* data, size_t len, void* self);
  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* self);
  static int OnStreamClose(nghttp2_session* session, int32_t stream_id, uint32_t error_code,
                           void* self);
  static ssize_t ReadData(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                          uint32_t* data_flags, nghttp2_data_source* source, void* self);

  Stream* FindStream(int32_t id);
  void StartRequest(const std::shared_ptr<Stream>& s);
  void OnStreamReady(int32_t id);
  void Submit(const std::shared_ptr<Stream>& s, Exchange::Output out);
  void Respond(const std::shared_ptr<Stream>& s, int status, std::string_view body,
               std::string_view content_type = "text/plain; charset=utf-8");
  // A request head with a body to come: ServerOptions::screen may answer it at once.
  void ScreenHead(const std::shared_ptr<Stream>& s);
  void ArmStall(const std::shared_ptr<Stream>& s);
  // The request's read time-out and body rate (BodyDeadline); 408 when it passes.
  void ArmRead(const std::shared_ptr<Stream>& s);
  void OnReadTimeout(const std::shared_ptr<Stream>& s);
  void ResetStream(int32_t id, uint32_t error_code);
  void Feed(std::string_view data);
  void DoRead();
  void DoWrite();
  void ArmIdle();
  void SendFinalGoaway();
  void Close();

  ConnHost& host_;
  Socket socket_;
  const Strand strand_;
  const std::string remote_addr_;
  std::string initial_;
  std::optional<H2cUpgrade> upgrade_;
  std::optional<SettingsAckStripper> stripper_;
  size_t preface_left_ = 0;  // preface bytes still to pass before the stripper starts
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  size_t held_header_bytes_ = 0;  // kept by the open streams together, at most max_header_bytes
  std::array<uint8_t, 16384> rbuf_;
  std::string out_;  // bytes being written
  Timer write_timer_;
  Timer idle_timer_;
  Timer goaway_timer_;
  uint64_t write_gen_ = 0;
  uint64_t idle_gen_ = 0;
  uint64_t goaway_gen_ = 0;
  bool reading_ = false;
  bool writing_ = false;
  bool stopping_ = false;
  bool final_goaway_ = false;
  bool closed_ = false;
};

}  // namespace zintra::http::internal
