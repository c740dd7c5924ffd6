// Socket and frame helpers of the ConnGuard relay (guard.h). Internal.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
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
    while (!data.empty()) {
      if (skip_ > 0) {
        size_t n = std::min(skip_, data.size());
        skip_ -= n;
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
      on_frame(h[3], h[4], stream);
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
};

// Follows the gRPC messages (a 5-byte prefix: flags, then the length big-endian) in the DATA
// frames of the client's direction, and finds each message longer than `max` bytes as soon as
// its prefix is complete, long before the runtime, which takes a message whole before it
// weighs it. Pass() copies the bytes on; on_large(stream, length) is called for such a message
// and returns whole frames, which go on right after the frame that completed the prefix. A
// stream found is not followed any further; the rest of its frames pass unread.
class MessageScreen {
 public:
  MessageScreen(size_t skip, uint64_t max) : skip_(skip), max_(max) {}

  template <typename F>
  void Pass(std::string_view data, std::string* out, F&& on_large) {
    while (!data.empty()) {
      if (skip_ > 0) {
        const size_t n = std::min(skip_, data.size());
        out->append(data.data(), n);
        skip_ -= n;
        data.remove_prefix(n);
        continue;
      }
      if (left_ == 0 && head_len_ < kFrameHeader) {
        const size_t n = std::min(kFrameHeader - head_len_, data.size());
        std::memcpy(head_ + head_len_, data.data(), n);
        out->append(data.data(), n);
        head_len_ += n;
        data.remove_prefix(n);
        if (head_len_ < kFrameHeader) return;
        BeginFrame();
        if (left_ == 0) EndFrame(out);
        continue;
      }
      const size_t n = std::min<size_t>(left_, data.size());
      if (in_data_) Screen(data.substr(0, n), on_large);
      out->append(data.data(), n);
      left_ -= n;
      data.remove_prefix(n);
      if (left_ == 0) EndFrame(out);
    }
  }
  // Streams being followed, and streams found and not yet ended by the client.
  size_t streams() const { return messages_.size(); }
  size_t refused() const { return refused_.size(); }

 private:
  static constexpr uint8_t kData = 0x0;
  static constexpr uint8_t kHeaders = 0x1;
  static constexpr uint8_t kRstStream = 0x3;
  static constexpr uint8_t kEndStream = 0x1;
  static constexpr uint8_t kPadded = 0x8;
  struct Message {
    uint64_t left = 0;  // bytes of the current message still to come
    uint8_t prefix[5] = {};
    uint8_t have = 0;  // prefix bytes seen of the next message
  };

  void BeginFrame() {
    const auto* h = reinterpret_cast<const uint8_t*>(head_);
    left_ = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
    type_ = h[3];
    flags_ = h[4];
    stream_ = ((uint32_t{h[5]} << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8]) &
              0x7fffffffu;
    in_data_ = type_ == kData && stream_ != 0 && max_ > 0 && !refused_.contains(stream_);
    pad_pending_ = in_data_ && (flags_ & kPadded) != 0;
    pad_ = 0;
  }
  void EndFrame(std::string* out) {
    head_len_ = 0;
    in_data_ = false;
    const bool ends = type_ == kRstStream ||
                      ((type_ == kData || type_ == kHeaders) && (flags_ & kEndStream) != 0);
    if (ends && stream_ != 0) {
      messages_.erase(stream_);
      refused_.erase(stream_);
    }
    out->append(inject_);
    inject_.clear();
  }
  template <typename F>
  void Screen(std::string_view payload, F&& on_large) {
    for (size_t i = 0; i < payload.size() && in_data_;) {
      if (pad_pending_) {  // the pad length, then the data, then that much padding
        pad_ = static_cast<uint8_t>(payload[i++]);
        pad_pending_ = false;
        continue;
      }
      // The data ends `pad_` bytes before the frame does.
      const size_t data_left = left_ - i > pad_ ? left_ - i - pad_ : 0;
      if (data_left == 0) return;
      const size_t avail = std::min(payload.size() - i, data_left);
      Message& m = messages_[stream_];
      if (m.left > 0) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(m.left, avail));
        m.left -= n;
        i += n;
        continue;
      }
      m.prefix[m.have++] = static_cast<uint8_t>(payload[i++]);
      if (m.have < 5) continue;
      m.have = 0;
      m.left = (uint64_t{m.prefix[1]} << 24) | (uint64_t{m.prefix[2]} << 16) |
               (uint64_t{m.prefix[3]} << 8) | m.prefix[4];
      if (m.left > max_) {
        inject_ += on_large(stream_, m.left);
        messages_.erase(stream_);
        refused_.insert(stream_);
        in_data_ = false;
      }
    }
  }

  size_t skip_;
  const uint64_t max_;
  char head_[kFrameHeader];
  size_t head_len_ = 0;
  size_t left_ = 0;  // payload bytes of the current frame still to come
  uint8_t type_ = 0;
  uint8_t flags_ = 0;
  uint32_t stream_ = 0;
  bool in_data_ = false;  // the current frame's data is screened
  bool pad_pending_ = false;
  uint8_t pad_ = 0;
  absl::flat_hash_map<uint32_t, Message> messages_;
  absl::flat_hash_set<uint32_t> refused_;
  std::string inject_;  // frames for the end of the current frame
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
