#include "lib/http/classifier.h"

#include <nghttp2/nghttp2.h>

#include <memory>

namespace zintra::http {
namespace {

constexpr std::string_view kPreface{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24};
constexpr size_t kFrameHeader = 9;
constexpr uint32_t kMaxFrame = 16384;  // SETTINGS_MAX_FRAME_SIZE we (by default) allow

enum FrameType : uint8_t {
  kHeaders = 0x1,
  kSettings = 0x4,
  kContinuation = 0x9,
};
constexpr uint8_t kFlagAck = 0x1;
constexpr uint8_t kFlagEndHeaders = 0x4;
constexpr uint8_t kFlagPadded = 0x8;
constexpr uint8_t kFlagPriority = 0x20;

// Reads `n` big-endian bytes; `s` must hold that many, and `n` may be at most 4. Bytes 00 40 00
// give 16384. The cast to uint8_t stops bytes from 0x80 up being sign-extended.
uint32_t Be(std::string_view s, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(s[i]);
  return v;
}

struct InflaterDeleter {
  void operator()(nghttp2_hd_inflater* p) const { nghttp2_hd_inflate_del(p); }
};

}  // namespace

ConnKind ConnClassifier::Feed(std::string_view data) {
  if (kind_ != ConnKind::kUnknown) return kind_;
  buf_.append(data);
  if (!preface_done_) {
    // Compares only what has arrived: "PR" matches so far and stays open, while "PU" differs at
    // its second byte and is HTTP/1.
    size_t n = std::min(buf_.size(), kPreface.size());
    if (buf_.compare(0, n, kPreface, 0, n) != 0) return kind_ = ConnKind::kHttp1;
    if (buf_.size() < kPreface.size()) return kind_;
    preface_done_ = true;
    pos_ = kPreface.size();
  }
  ParseFrames();
  // Checked after parsing, so a verdict in the same bytes wins over the cap. A request already
  // decoded keeps its kind even though its acknowledgement is still missing.
  if (kind_ == ConnKind::kUnknown && buf_.size() > max_bytes_) {
    kind_ = request_kind_ == ConnKind::kUnknown ? ConnKind::kHttp2 : request_kind_;
  }
  return kind_;
}

bool ConnClassifier::WantServerSettings() const {
  return preface_done_ && !settings_sent_ && kind_ == ConnKind::kUnknown;
}

bool ConnClassifier::IdleHttp2() const {
  return client_settings_ && kind_ == ConnKind::kUnknown && request_kind_ == ConnKind::kUnknown &&
         !in_block_ && (!settings_sent_ || ack_at_ != std::string::npos);
}

// Call once, after the last Feed: the buffer is emptied, but pos_ and ack_at_ keep their old
// offsets.
std::string ConnClassifier::TakeBytes() {
  std::string out = std::move(buf_);
  if (ack_at_ != std::string::npos) out.erase(ack_at_, kFrameHeader);
  buf_.clear();
  return out;
}

void ConnClassifier::ParseFrames() {
  while (kind_ == ConnKind::kUnknown && buf_.size() - pos_ >= kFrameHeader) {
    std::string_view head(buf_.data() + pos_, kFrameHeader);
    uint32_t length = Be(head, 3);
    if (length > kMaxFrame) {
      kind_ = ConnKind::kHttp2;  // a protocol error the HTTP/2 server answers
      return;
    }
    if (buf_.size() - pos_ - kFrameHeader < length) return;
    auto type = static_cast<uint8_t>(head[3]);
    auto flags = static_cast<uint8_t>(head[4]);
    uint32_t stream_id = Be(head.substr(5), 4) & 0x7fffffffu;
    std::string_view payload(buf_.data() + pos_ + kFrameHeader, length);
    size_t frame_at = pos_;
    pos_ += kFrameHeader + length;
    if (type == kSettings && (flags & kFlagAck) == 0) client_settings_ = true;
    if (type == kSettings && (flags & kFlagAck) != 0 && length == 0 && settings_sent_ &&
        ack_at_ == std::string::npos) {
      ack_at_ = frame_at;
    } else if (request_kind_ == ConnKind::kUnknown && !OnFrame(type, flags, stream_id, payload)) {
      kind_ = ConnKind::kHttp2;
      return;
    }
    if (request_kind_ != ConnKind::kUnknown && (!settings_sent_ || ack_at_ != std::string::npos)) {
      kind_ = request_kind_;
    }
  }
}

bool ConnClassifier::OnFrame(uint8_t type, uint8_t flags, uint32_t stream_id,
                             std::string_view payload) {
  if (in_block_) {
    // A header block continues in CONTINUATION frames of its stream and nothing else.
    if (type != kContinuation || stream_id != block_stream_) return false;
    block_.append(payload);
  } else if (type == kHeaders) {
    if (stream_id == 0) return false;
    size_t pad = 0;
    if ((flags & kFlagPadded) != 0) {
      if (payload.empty()) return false;
      // The pad length comes first, then the priority fields, with the padding at the end. A
      // 10-byte payload with both flags and a pad of 2 leaves 10 - 1 - 5 - 2 = 2 bytes of header
      // block.
      pad = static_cast<uint8_t>(payload[0]);
      payload.remove_prefix(1);
    }
    if ((flags & kFlagPriority) != 0) {
      if (payload.size() < 5) return false;
      payload.remove_prefix(5);
    }
    // Compared after the prefixes are gone, so the padding cannot reach into them or make
    // remove_suffix run past the start.
    if (pad > payload.size()) return false;
    payload.remove_suffix(pad);
    block_.assign(payload);
    block_stream_ = stream_id;
    in_block_ = true;
  } else if (type == kContinuation) {
    return false;
  } else {
    return true;  // SETTINGS, WINDOW_UPDATE, PING, PRIORITY, ... before the first request
  }
  // Reached from HEADERS and CONTINUATION alike; the block is decoded only when whole.
  if ((flags & kFlagEndHeaders) != 0) {
    in_block_ = false;
    request_kind_ = DecodeHeaderBlock();
  }
  return true;
}

ConnKind ConnClassifier::DecodeHeaderBlock() const {
  nghttp2_hd_inflater* raw = nullptr;
  if (nghttp2_hd_inflate_new(&raw) != 0) return ConnKind::kHttp2;
  std::unique_ptr<nghttp2_hd_inflater, InflaterDeleter> inflater(raw);
  const auto* in = reinterpret_cast<const uint8_t*>(block_.data());
  size_t left = block_.size();
  for (;;) {
    nghttp2_nv nv;
    int inflate_flags = 0;
    // One call yields at most one header field, hence the loop. The last argument says that the
    // input is the complete block.
    ssize_t n = nghttp2_hd_inflate_hd2(inflater.get(), &nv, &inflate_flags, in, left, 1);
    if (n < 0) return ConnKind::kHttp2;
    in += n;
    left -= static_cast<size_t>(n);
    if ((inflate_flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
      std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
      std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      if (name == "content-type" && value.find("application/grpc") != std::string_view::npos) {
        return ConnKind::kGrpc;
      }
    }
    if ((inflate_flags & NGHTTP2_HD_INFLATE_FINAL) != 0) break;
    // No input used and nothing emitted means no progress, so going on would loop forever.
    if (n == 0 && (inflate_flags & NGHTTP2_HD_INFLATE_EMIT) == 0) break;
  }
  return ConnKind::kHttp2;
}

void SettingsAckStripper::Filter(std::string_view in, std::string* out) {
  while (!in.empty() && !done_) {
    // Payload is copied unexamined, so bytes inside it that look like an acknowledgement stay.
    if (payload_left_ > 0) {
      size_t n = std::min(payload_left_, in.size());
      out->append(in.substr(0, n));
      payload_left_ -= n;
      in.remove_prefix(n);
      continue;
    }
    // A header may arrive split, say 4 bytes and then 5. It is held in head_ and not written out
    // until complete, since only then is it known whether to drop it.
    size_t n = std::min(kFrameHeader - head_.size(), in.size());
    head_.append(in.substr(0, n));
    in.remove_prefix(n);
    if (head_.size() < kFrameHeader) break;
    uint32_t length = Be(head_, 3);
    if (length == 0 && static_cast<uint8_t>(head_[3]) == kSettings &&
        (static_cast<uint8_t>(head_[4]) & kFlagAck) != 0) {
      done_ = true;
    } else {
      out->append(head_);
      payload_left_ = length;
    }
    head_.clear();
  }
  out->append(in);
}

}  // namespace zintra::http
