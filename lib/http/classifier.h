// ConnClassifier: decides from the first bytes of a connection which protocol it speaks.
//
//   - anything that is not the 24-byte HTTP/2 client preface is HTTP/1.1 (decided at the first
//     byte that differs);
//   - the preface followed by a first request whose content type contains "application/grpc"
//     is gRPC; any other HTTP/2 request (or an HTTP/2 stream this class cannot make sense of,
//     left for the HTTP/2 server to reject) is plain HTTP/2.
//
// The first request is the first HEADERS frame (with its CONTINUATION frames, PADDED and
// PRIORITY flags honoured); SETTINGS, WINDOW_UPDATE, PING and PRIORITY frames may precede it.
// Its header block is decoded with a fresh HPACK inflater.
//
// gRPC clients send no request before they have the server's SETTINGS. So once the preface is
// in and the kind is still open, WantServerSettings() asks the caller to send kServerSettings
// (an empty SETTINGS frame) and to report it with ServerSettingsSent(). The client's
// acknowledgement of that frame is then awaited as well and cut out of TakeBytes(), so the
// server that takes the connection over (which sends SETTINGS of its own) sees a clean stream.
//
// Pure computation on bytes; not thread-safe (one per connection).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zintra::http {

enum class ConnKind { kUnknown, kHttp1, kHttp2, kGrpc };

class ConnClassifier {
 public:
  // An empty SETTINGS frame: all settings at their defaults until the real server sends its own.
  static constexpr std::string_view kServerSettings{"\0\0\0\x04\0\0\0\0\0", 9};

  // Beyond `max_bytes` buffered bytes an HTTP/2 connection is handed on undecided as kHttp2.
  explicit ConnClassifier(size_t max_bytes) : max_bytes_(max_bytes) {}

  // Appends bytes read from the connection; returns the kind once known (then final).
  ConnKind Feed(std::string_view data);
  ConnKind kind() const { return kind_; }

  bool WantServerSettings() const;
  void ServerSettingsSent() { settings_sent_ = true; }

  // True for a client that sent its preface and SETTINGS (and acknowledged kServerSettings,
  // if sent) but no request yet: at the classification time-out this is a gRPC channel that
  // connected ahead of its first call.
  bool IdleHttp2() const;

  // Every byte fed so far, less the acknowledgement of kServerSettings.
  std::string TakeBytes();
  // True when kServerSettings went out but its acknowledgement is not among those bytes (the
  // byte cap cut the wait short): the next owner must remove it with a SettingsAckStripper.
  bool AckPending() const { return settings_sent_ && ack_at_ == std::string::npos; }

 private:
  // Parses the complete frames after pos_; sets kind_ when the verdict is in.
  void ParseFrames();
  // Handles one complete frame; false when the stream is not one this class follows.
  bool OnFrame(uint8_t type, uint8_t flags, uint32_t stream_id, std::string_view payload);
  ConnKind DecodeHeaderBlock() const;

  const size_t max_bytes_;
  std::string buf_;
  size_t pos_ = 0;  // start of the first frame not parsed yet (after the preface)
  bool preface_done_ = false;
  bool settings_sent_ = false;
  bool client_settings_ = false;       // the client's SETTINGS (the end of its preface) arrived
  size_t ack_at_ = std::string::npos;  // offset of the SETTINGS ack answering ours
  uint32_t block_stream_ = 0;          // stream of the header block being collected
  bool in_block_ = false;
  std::string block_;                           // header block fragments of the first request
  ConnKind request_kind_ = ConnKind::kUnknown;  // from the first request, before the ack
  ConnKind kind_ = ConnKind::kUnknown;
};

// Removes the first empty SETTINGS acknowledgement from the frames of an HTTP/2 client stream
// (the bytes after the preface), fed in pieces of any size; transparent afterwards.
// Not thread-safe.
class SettingsAckStripper {
 public:
  void Filter(std::string_view in, std::string* out);
  bool done() const { return done_; }

 private:
  std::string head_;  // the frame header being collected
  size_t payload_left_ = 0;
  bool done_ = false;
};

}  // namespace zintra::http
