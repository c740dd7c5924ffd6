#include "test/abuse/h2flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "absl/time/clock.h"

namespace zintra::abuse {
namespace {

constexpr std::string_view kPreface{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24};
enum : uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPing = 0x6,
  kGoaway = 0x7,
};
constexpr uint8_t kAck = 0x1;
constexpr uint8_t kEndStream = 0x1;
constexpr uint8_t kEndHeaders = 0x4;
constexpr uint32_t kCancel = 0x8;

void PutBe(std::string* out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void Frame(std::string* out, uint8_t type, uint8_t flags, uint32_t stream,
           std::string_view payload) {
  PutBe(out, static_cast<uint32_t>(payload.size()), 3);
  out->push_back(static_cast<char>(type));
  out->push_back(static_cast<char>(flags));
  PutBe(out, stream & 0x7fffffffu, 4);
  out->append(payload);
}

// An HPACK string literal without Huffman coding (7-bit length prefix).
void HpackString(std::string* out, std::string_view s) {
  size_t n = s.size();
  if (n < 127) {
    out->push_back(static_cast<char>(n));
  } else {
    out->push_back(static_cast<char>(127));
    n -= 127;
    while (n >= 128) {
      out->push_back(static_cast<char>((n & 0x7f) | 0x80));
      n >>= 7;
    }
    out->push_back(static_cast<char>(n));
  }
  out->append(s);
}

// The header block of a gRPC request to `path`: literals without indexing, so the same block
// serves every stream.
std::string RequestBlock(const std::string& path) {
  std::string b;
  const std::pair<std::string_view, std::string_view> headers[] = {
      {":method", "POST"},
      {":scheme", "http"},
      {":path", path},
      {":authority", "127.0.0.1"},
      {"content-type", "application/grpc"},
      {"te", "trailers"},
  };
  for (const auto& [name, value] : headers) {
    b.push_back(0x00);
    HpackString(&b, name);
    HpackString(&b, value);
  }
  return b;
}

uint32_t Be(const char* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

}  // namespace

bool H2Flood::Connect(int port, bool read, std::string_view settings) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (!read) {
    // Set before connecting, so that the window the server sees is small too: a peer that never
    // reads fills up after a few answers.
    int size = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return false;
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // A write that cannot progress for this long returns, so the flood can look at the clock.
  timeval tv{0, 200000};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  std::string hello(kPreface);
  Frame(&hello, kSettings, 0, 0, settings);
  if (!SendAll(hello)) return false;
  // The server's SETTINGS (the classifier's) come first; acknowledge them before the flood.
  reader_ = std::thread([this] { ReadLoop(); });
  const absl::Time until = absl::Now() + absl::Seconds(5);
  while (!settings_seen_.load() && !closed_.load() && absl::Now() < until) {
    absl::SleepFor(absl::Milliseconds(1));
  }
  // From here on nobody reads unless `read`: the peer that leaves the server's answers in its
  // socket.
  if (!read) stop_reading_.store(true);
  return settings_seen_.load();
}

H2Flood::~H2Flood() {
  stop_reading_.store(true);
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
}

bool H2Flood::SendAll(const std::string& bytes, absl::Time deadline) {
  std::lock_guard<std::mutex> lock(send_mu_);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR)) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (closed_.load() || absl::Now() > deadline) return false;
      continue;
    }
    closed_.store(true);
    return false;
  }
  return true;
}

void H2Flood::ReadLoop() {
  std::string buf;
  char chunk[16384];
  for (;;) {
    if (stop_reading_.load()) return;
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 50) == 0) continue;
    ssize_t n = recv(fd_, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t pos = 0;
    while (buf.size() - pos >= 9) {
      const uint32_t len = Be(buf.data() + pos, 3);
      if (buf.size() - pos - 9 < len) break;
      const auto type = static_cast<uint8_t>(buf[pos + 3]);
      const auto flags = static_cast<uint8_t>(buf[pos + 4]);
      if (type == kSettings && (flags & kAck) == 0) {
        std::string ack;
        Frame(&ack, kSettings, kAck, 0, "");
        SendAll(ack);
        settings_seen_.store(true);
      } else if (type == kGoaway && len >= 8) {
        goaway_code_.store(Be(buf.data() + pos + 9 + 4, 4));
        goaway_.store(true);
      }
      pos += 9 + len;
    }
    buf.erase(0, pos);
  }
  closed_.store(true);
}

bool H2Flood::WaitClosed(absl::Duration timeout) const {
  const absl::Time until = absl::Now() + timeout;
  while (!closed_.load() && absl::Now() < until) absl::SleepFor(absl::Milliseconds(5));
  return closed_.load();
}

FloodResult H2Flood::Run(FloodKind kind, int64_t max_units, absl::Duration max_time,
                         const std::string& path) {
  FloodResult r;
  const absl::Time start = absl::Now();
  const std::string block = RequestBlock(path);
  constexpr int kBatch = 128;
  uint32_t stream = 1;
  std::string batch;
  if (kind != FloodKind::kRapidReset) {
    // One real call first, so the classifier hands the connection to gRPC: HEADERS, then an
    // empty message that ends the stream.
    Frame(&batch, kHeaders, kEndHeaders, stream, block);
    Frame(&batch, kData, kEndStream, stream, std::string_view("\0\0\0\0\0", 5));
    stream += 2;
    if (!SendAll(batch)) return r;
  }
  while (r.frames < max_units && absl::Now() - start < max_time && !closed_.load()) {
    batch.clear();
    int units = 0;
    for (; units < kBatch && r.frames + units < max_units; ++units) {
      switch (kind) {
        case FloodKind::kRapidReset: {
          std::string rst;
          PutBe(&rst, kCancel, 4);
          Frame(&batch, kHeaders, kEndHeaders, stream, block);
          Frame(&batch, kRstStream, 0, stream, rst);
          stream += 2;
          break;
        }
        case FloodKind::kSettings: {
          std::string s;
          PutBe(&s, 0x4, 2);  // SETTINGS_INITIAL_WINDOW_SIZE
          PutBe(&s, 65535, 4);
          Frame(&batch, kSettings, 0, 0, s);
          break;
        }
        case FloodKind::kPing: {
          std::string opaque(8, '\0');
          opaque[7] = static_cast<char>(units);
          Frame(&batch, kPing, 0, 0, opaque);
          break;
        }
      }
    }
    if (!SendAll(batch)) break;
    r.frames += units;
  }
  r.elapsed = absl::Now() - start;
  r.goaway = goaway_.load();
  r.goaway_code = goaway_code_.load();
  r.closed = closed_.load();
  return r;
}

}  // namespace zintra::abuse
