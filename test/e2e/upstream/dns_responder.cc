/*
 * Binds a UDP socket on a random loopback address and serves it from one background thread until
 * destruction. Each datagram goes from Serve to Answer, which parses the question, looks the name
 * up and builds the reply bytes; an empty result means that nothing is sent back. The mode flags
 * and the question counter are atomics, so a test can change or read them while the thread runs;
 * the record table is the part that needs the mutex.
 */
#include "test/e2e/upstream/dns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <random>

namespace zintra::upstream::testing {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint8_t kNXDomain = 3;
constexpr uint8_t kServFail = 2;

// Big-endian, as DNS sends it. The casts stop a byte such as 0xff from being sign-extended over
// the high half. Callers check the length first.
uint16_t Get16(const std::string& b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) |
                               static_cast<uint8_t>(b[at + 1]));
}

void Put16(std::string* b, uint16_t v) {
  b->push_back(static_cast<char>(v >> 8));
  b->push_back(static_cast<char>(v & 0xff));
}

}  // namespace

std::unique_ptr<DNSResponder> DNSResponder::Start() {
  std::mt19937 rng(std::random_device{}());
  // A failed bind just draws another address, with both random octets in 1 to 250. Without the
  // right to bind port 53 every draw fails, and the caller gets null.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::string ip =
        "127.53." + std::to_string(rng() % 250 + 1) + "." + std::to_string(rng() % 250 + 1);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
      return std::unique_ptr<DNSResponder>(new DNSResponder(fd, ip));
    }
    ::close(fd);
  }
  return nullptr;
}

DNSResponder::DNSResponder(int fd, std::string ip)
    : fd_(fd), ip_(std::move(ip)), thread_([this] { Serve(); }) {}

DNSResponder::~DNSResponder() {
  // Serve sees the flag after at most one 20 ms poll. The socket is closed only after the join, so
  // the thread never polls a closed descriptor.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void DNSResponder::Set(const std::string& name, std::vector<std::string> ips) {
  absl::MutexLock l(&mu_);
  records_[name] = std::move(ips);
}

void DNSResponder::Serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[1500];
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    // Silent mode counts the datagram without parsing it, so a test can wait on questions() to
    // know that a lookup is under way.
    if (silent_) {
      ++questions_;
      continue;
    }
    std::string reply = Answer(std::string(buf, static_cast<size_t>(n)));
    if (reply.empty()) continue;
    sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

std::string DNSResponder::Answer(const std::string& q) {
  if (q.size() < 12 || Get16(q, 4) != 1) return "";
  // The question: labels up to the root, then type and class.
  size_t at = 12;
  std::string name;
  while (at < q.size() && q[at] != 0) {
    const size_t len = static_cast<uint8_t>(q[at]);
    if (len > 63 || at + 1 + len > q.size()) return "";
    if (!name.empty()) name.push_back('.');
    for (size_t i = 0; i < len; ++i) {
      // Names are folded to lower case here but not in Set, so table keys must be lower case to
      // match.
      name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(q[at + 1 + i]))));
    }
    at += 1 + len;
  }
  // The root byte, type and class need five bytes. For "a.bc" the labels fill offsets 12 to 16,
  // the root is at 17 and the question ends at 22.
  if (at + 5 > q.size()) return "";
  const size_t question_end = at + 5;
  const uint16_t qtype = Get16(q, at + 1);
  questions_.fetch_add(1);

  std::vector<std::string> rdata;
  uint8_t rcode = 0;
  if (failing_) {
    rcode = kServFail;
  } else {
    absl::MutexLock l(&mu_);
    auto it = records_.find(name);
    // A known name without an address of the asked family keeps rcode 0 with no answers, which
    // differs from NXDOMAIN.
    if (it == records_.end()) {
      rcode = kNXDomain;
    } else {
      for (const std::string& ip : it->second) {
        in_addr a4{};
        in6_addr a6{};
        if (qtype == kTypeA && inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
          rdata.emplace_back(reinterpret_cast<const char*>(&a4), 4);
        } else if (qtype == kTypeAAAA && inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
          rdata.emplace_back(reinterpret_cast<const char*>(&a6), 16);
        }
      }
    }
  }

  std::string r;
  r.append(q, 0, 2);                                     // id
  r.push_back(static_cast<char>(0x84 | (q[2] & 0x01)));  // QR, AA, RD copied
  r.push_back(static_cast<char>(0x80 | rcode));          // RA, rcode
  Put16(&r, 1);                                          // one question
  Put16(&r, static_cast<uint16_t>(rdata.size()));
  Put16(&r, 0);
  Put16(&r, 0);
  r.append(q, 12, question_end - 12);
  for (const std::string& d : rdata) {
    // The two top bits mark a compression pointer; the rest is offset 12, where the copied
    // question starts.
    Put16(&r, 0xc00c);  // the name of the question
    Put16(&r, qtype);
    Put16(&r, 1);  // IN
    Put16(&r, 0);
    Put16(&r, 0);  // TTL 0: nothing cached between parses
    Put16(&r, static_cast<uint16_t>(d.size()));
    r.append(d);
  }
  return r;
}

}  // namespace zintra::upstream::testing
