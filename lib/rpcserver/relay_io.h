// Socket and frame helpers of the ConnGuard relay (guard.h). Internal.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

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
