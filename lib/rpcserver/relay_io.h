// Socket and frame helpers of the ConnGuard relay (guard.h). Internal.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/time/time.h"

namespace zintra::rpcserver::internal {

inline constexpr size_t kFrameHeader = 9;

// Follows the frames of one direction, fed in pieces of any size.
class FrameReader {
 public:
  explicit FrameReader(size_t skip) : skip_(skip) {}
  // Calls on_frame(type, flags, stream) for every frame header completed in `data`.
  template <typename F>
  void Feed(std::string_view data, F&& on_frame) {
    Feed(
        data,
        [&](uint8_t type, uint8_t flags, uint32_t stream, size_t) {
          on_frame(type, flags, stream);
          return false;
        },
        [](std::string_view, bool) {});
  }
  // Likewise with on_frame(type, flags, stream, payload length), which returns whether the
  // payload is wanted: on_payload(piece, last) then sees it in the pieces `data` holds, `last`
  // for the one that ends the frame (an empty payload has none).
  template <typename F, typename P>
  void Feed(std::string_view data, F&& on_frame, P&& on_payload) {
    while (!data.empty()) {
      if (skip_ > 0) {
        size_t n = std::min(skip_, data.size());
        skip_ -= n;
        if (want_) on_payload(data.substr(0, n), skip_ == 0);
        data.remove_prefix(n);
        continue;
      }
      size_t n = std::min(kFrameHeader - head_len_, data.size());
      std::memcpy(head_ + head_len_, data.data(), n);
      head_len_ += n;
      data.remove_prefix(n);
      if (head_len_ < kFrameHeader) return;
      head_len_ = 0;
      const auto* h = reinterpret_cast<const uint8_t*>(head_);
      skip_ = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
      const uint32_t stream =
          ((uint32_t{h[5]} << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8]) &
          0x7fffffffu;
      want_ = on_frame(h[3], h[4], stream, skip_) && skip_ > 0;
    }
  }
  // Like Feed, but stops before a frame for which on_frame returns false (its header is seen
  // again by the next call); returns the bytes of `data` taken.
  template <typename F>
  size_t FeedUntil(std::string_view data, F&& on_frame) {
    size_t taken = 0;
    while (taken < data.size()) {
      const std::string_view rest = data.substr(taken);
      if (skip_ > 0) {
        const size_t n = std::min(skip_, rest.size());
        skip_ -= n;
        taken += n;
        continue;
      }
      const size_t had = head_len_;
      const size_t n = std::min(kFrameHeader - head_len_, rest.size());
      std::memcpy(head_ + head_len_, rest.data(), n);
      head_len_ += n;
      if (head_len_ < kFrameHeader) return taken + n;
      const auto* h = reinterpret_cast<const uint8_t*>(head_);
      const uint32_t stream =
          ((uint32_t{h[5]} << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8]) &
          0x7fffffffu;
      if (!on_frame(h[3], h[4], stream)) {
        head_len_ = had;
        return taken;
      }
      head_len_ = 0;
      skip_ = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
      taken += n;
    }
    return taken;
  }
  // True between frames.
  bool AtBoundary() const { return skip_ == 0 && head_len_ == 0; }

 private:
  size_t skip_;
  char head_[kFrameHeader];
  size_t head_len_ = 0;
  bool want_ = false;  // the current frame's payload goes to on_payload
};

// Follows the gRPC messages in the DATA frames of a client (each message a 5-byte prefix, a
// compression flag and the length big-endian, then that many bytes) and finds a message longer
// than `max` bytes from its prefix, long before the runtime, which takes a message whole before
// it weighs it. Fed the client's frames through FrameReader: Begin() for each frame header,
// Payload() for the payload of the frames it asked for.
//
// Cost: a stream is kept here only while a message of it runs past the end of a frame (or
// after a refusal, until the client ends the stream), so a call whose messages fit in their
// frames, every small call, costs a few comparisons per DATA frame and no lookup while no
// stream is kept. A refused stream is no longer followed: what the client still sends on it
// is not read.
class MessageScreen {
 public:
  explicit MessageScreen(uint64_t max) : max_(max) {}

  // A frame of the client's begins; true when Payload() is to see its payload.
  bool Begin(uint8_t type, uint8_t flags, uint32_t stream, size_t length) {
    if (max_ == 0 || stream == 0) return false;
    if (type != kData) {
      if (type == kRstStream || (type == kHeaders && (flags & kEndStream) != 0)) Forget(stream);
      return false;
    }
    kept_ = false;
    cur_ = Stream{};
    if (!streams_.empty()) {
      if (auto it = streams_.find(stream); it != streams_.end()) {
        if (it->second.refused) {
          if ((flags & kEndStream) != 0) Forget(stream);
          return false;
        }
        cur_ = it->second;
        kept_ = true;
      }
    }
    stream_ = stream;
    flags_ = flags;
    frame_length_ = length;
    pad_pending_ = (flags & kPadded) != 0;
    data_left_ = pad_pending_ ? 0 : length;
    refused_now_ = false;
    if (length == 0) Finish();
    return length > 0;
  }

  // The next piece of the current frame's payload (`last`: the piece that ends it). True when
  // the frame, now ended, began a message over the bound on its stream (refused_stream(),
  // refused_length()); the stream is not followed any further then.
  bool Payload(std::string_view piece, bool last) {
    size_t i = 0;
    if (pad_pending_ && !piece.empty()) {  // the pad length, the data, then that much padding
      const size_t pad = static_cast<uint8_t>(piece[0]);
      data_left_ = frame_length_ > pad + 1 ? frame_length_ - pad - 1 : 0;
      pad_pending_ = false;
      i = 1;
    }
    while (i < piece.size() && data_left_ > 0 && !cur_.refused) {
      if (cur_.left > 0) {
        const size_t n = static_cast<size_t>(
            std::min<uint64_t>(cur_.left, std::min(piece.size() - i, data_left_)));
        cur_.left -= n;
        data_left_ -= n;
        i += n;
        continue;
      }
      cur_.prefix = (cur_.prefix << 8) | static_cast<uint8_t>(piece[i++]);
      --data_left_;
      if (++cur_.have < 5) continue;
      const uint64_t length = cur_.prefix & 0xffffffffu;
      cur_.have = 0;
      cur_.prefix = 0;
      if (length > max_) {
        cur_.refused = true;
        refused_now_ = true;
        refused_length_ = length;
      } else {
        cur_.left = length;
      }
    }
    if (!last) return false;
    Finish();
    return refused_now_;
  }

  uint32_t refused_stream() const { return stream_; }
  uint64_t refused_length() const { return refused_length_; }
  // Streams kept, and refused streams the client has not ended.
  size_t streams() const { return streams_.size(); }
  size_t refused() const { return refused_count_; }

 private:
  static constexpr uint8_t kData = 0x0;
  static constexpr uint8_t kHeaders = 0x1;
  static constexpr uint8_t kRstStream = 0x3;
  static constexpr uint8_t kEndStream = 0x1;
  static constexpr uint8_t kPadded = 0x8;
  struct Stream {
    uint64_t left = 0;    // bytes of the current message still to come
    uint64_t prefix = 0;  // the prefix bytes seen of the next message
    uint8_t have = 0;     // how many
    bool refused = false;
  };

  void Finish() {
    if ((flags_ & kEndStream) != 0) {
      if (kept_) Forget(stream_);
      return;
    }
    if (refused_now_) ++refused_count_;
    if (cur_.left > 0 || cur_.have > 0 || cur_.refused) {
      streams_[stream_] = cur_;
    } else if (kept_) {
      streams_.erase(stream_);
    }
  }
  void Forget(uint32_t stream) {
    if (streams_.empty()) return;
    auto it = streams_.find(stream);
    if (it == streams_.end()) return;
    if (it->second.refused) --refused_count_;
    streams_.erase(it);
  }

  const uint64_t max_;
  absl::flat_hash_map<uint32_t, Stream> streams_;
  size_t refused_count_ = 0;
  // The current DATA frame.
  uint32_t stream_ = 0;
  uint8_t flags_ = 0;
  size_t frame_length_ = 0;  // its payload
  size_t data_left_ = 0;     // its data still to come (padding aside)
  bool pad_pending_ = false;
  bool kept_ = false;  // its stream was kept before it
  bool refused_now_ = false;
  uint64_t refused_length_ = 0;
  Stream cur_;
};

class TokenBucket {
 public:
  TokenBucket(int burst, double rate) : burst_(burst), rate_(rate), tokens_(burst) {}
  // Takes a token; false when none is left.
  bool Take(absl::Time now) {
    tokens_ = Available(now);
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }
  // The tokens there are at `now` (not before the last Take).
  double Available(absl::Time now) const {
    if (last_ == absl::InfinitePast() || now <= last_) return tokens_;
    return std::min<double>(burst_, tokens_ + absl::ToDoubleSeconds(now - last_) * rate_);
  }
  int burst() const { return burst_; }

 private:
  const int burst_;
  const double rate_;
  double tokens_;
  absl::Time last_ = absl::InfinitePast();
};

void CloseFd(int& fd);

// Writes what it can of `buf` (without blocking), showing the bytes written to `frames` if
// given; false on a broken connection.
bool WriteSome(int fd, std::string& buf, size_t* written, FrameReader* frames);

// A connected loopback TCP pair, made through a listener of its own that is closed at once (so
// the process keeps listening only where it was asked to); `theirs` is non-blocking. False on
// failure.
bool LoopbackPair(int* ours, int* theirs);

// The local port of an IPv4 socket; 0 for any other.
uint16_t LocalPort(int fd);

}  // namespace zintra::rpcserver::internal
