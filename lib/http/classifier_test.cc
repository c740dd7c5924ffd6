/*
 * Checks ConnClassifier on hand-built byte strings: HTTP/1 and TLS openings, and HTTP/2 prefaces
 * followed by request heads that are whole, padded, split or malformed. The frame and HPACK
 * constants are the pieces that the inputs are joined from. The table test feeds every input
 * twice, at once and byte by byte, and compares verdict and returned bytes. The later tests play
 * the server's side as well, where ServerSettingsSent() has to come before the client's ack is
 * fed, and then look at the idle state and the byte cap.
 */
#include "lib/http/classifier.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "test/util/h2_frames.h"

namespace zintra::http {
namespace {

const std::string kPreface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  return testutil::H2Frame(type, flags, stream, payload);
}
std::string Hpack(const std::vector<std::pair<std::string, std::string>>& headers) {
  return testutil::HpackBlock(headers);
}

// The explicit length is needed: the payload starts with a NUL, and a string built from the bare
// literal would be empty. The six bytes are one setting, a two-byte id and a four-byte value.
const std::string kSettings = Frame(0x4, 0, 0, std::string("\0\x03\0\0\0\x64", 6));
const std::string kSettingsAck = Frame(0x4, 0x1, 0, "");
const std::string kWindowUpdate = Frame(0x8, 0, 0, std::string("\0\x0f\0\x01", 4));
const std::string kGrpcBlock = Hpack({{":method", "POST"},
                                      {":scheme", "http"},
                                      {":path", "/pkg.Svc/Call"},
                                      {"content-type", "application/grpc+proto"}});
const std::string kJsonBlock = Hpack({{":method", "GET"},
                                      {":scheme", "http"},
                                      {":path", "/query/api"},
                                      {"content-type", "application/json"}});

TEST(ConnClassifierTest, Kinds) {
  // Padded layout: the pad length (3), the header block, then three bytes of padding. It goes with
  // flag 0x8.
  const std::string padded = std::string(1, '\x03') + kGrpcBlock + std::string(3, '\0');
  // Priority layout: four bytes of stream dependency, whose top bit is the exclusive flag, and one
  // byte of weight before the block. It goes with flag 0x20.
  const std::string priority = std::string("\x80\0\0\0\x10", 5) + kGrpcBlock;
  const size_t half = kGrpcBlock.size() / 2;
  // Frame flags used below: 0x1 ends the stream, 0x4 ends the headers, so 0x5 is a complete
  // request without a body. In the last case the pad length is 9 but only two bytes follow; its
  // literal is in two parts because "\x09ab" would read as one hex escape.
  const struct {
    const char* name;
    std::string bytes;
    ConnKind want;
  } cases[] = {
      {"http1 get", "GET / HTTP/1.1\r\n", ConnKind::kHttp1},
      {"one byte of http1", "G", ConnKind::kHttp1},
      {"tls hello", std::string("\x16\x03\x01\x02\x00", 5), ConnKind::kHttp1},
      {"prefix of the preface", kPreface.substr(0, 10), ConnKind::kUnknown},
      {"preface alone", kPreface, ConnKind::kUnknown},
      {"preface and settings", kPreface + kSettings + kWindowUpdate, ConnKind::kUnknown},
      {"grpc request", kPreface + kSettings + kWindowUpdate + Frame(0x1, 0x4, 1, kGrpcBlock),
       ConnKind::kGrpc},
      {"json request", kPreface + kSettings + Frame(0x1, 0x5, 1, kJsonBlock), ConnKind::kHttp2},
      {"padded", kPreface + kSettings + Frame(0x1, 0x4 | 0x8, 1, padded), ConnKind::kGrpc},
      {"priority", kPreface + kSettings + Frame(0x1, 0x4 | 0x20, 1, priority), ConnKind::kGrpc},
      {"continuation",
       kPreface + kSettings + Frame(0x1, 0, 1, kGrpcBlock.substr(0, half)) +
           Frame(0x9, 0x4, 1, kGrpcBlock.substr(half)),
       ConnKind::kGrpc},
      {"continuation not yet in",
       kPreface + kSettings + Frame(0x1, 0, 1, kGrpcBlock.substr(0, half)), ConnKind::kUnknown},
      {"continuation on another stream",
       kPreface + Frame(0x1, 0, 1, kGrpcBlock.substr(0, half)) +
           Frame(0x9, 0x4, 3, kGrpcBlock.substr(half)),
       ConnKind::kHttp2},
      {"headers on stream 0", kPreface + Frame(0x1, 0x4, 0, kGrpcBlock), ConnKind::kHttp2},
      {"bad hpack", kPreface + Frame(0x1, 0x4, 1, "\xff\xff\xff\xff"), ConnKind::kHttp2},
      {"oversized frame", kPreface + std::string("\x01\0\0\x04\0\0\0\0\0", 9), ConnKind::kHttp2},
      {"padding longer than frame",
       kPreface + Frame(0x1, 0x4 | 0x8, 1,
                        "\x09"
                        "ab"),
       ConnKind::kHttp2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cap is far above the longest input, so the bytes themselves decide and not the cap.
    ConnClassifier whole(64 * 1024);
    EXPECT_EQ(whole.Feed(c.bytes), c.want);
    // Byte by byte gives the same verdict, and the bytes come back unchanged.
    ConnClassifier split(64 * 1024);
    ConnKind kind = ConnKind::kUnknown;
    size_t fed = 0;
    while (kind == ConnKind::kUnknown && fed < c.bytes.size()) {
      kind = split.Feed(std::string_view(&c.bytes[fed++], 1));
    }
    EXPECT_EQ(kind, c.want);
    // The loop stops at the verdict, so only the fed part can come back. For "http1 get" the
    // verdict falls on "G": fed is 1 and TakeBytes() must be "G", not the whole line.
    EXPECT_EQ(split.TakeBytes(), c.bytes.substr(0, fed));
  }
}

TEST(ConnClassifierTest, WaitsForTheAckOfItsSettingsAndCutsIt) {
  ConnClassifier c(64 * 1024);
  EXPECT_EQ(c.Feed(kPreface + kSettings + kWindowUpdate), ConnKind::kUnknown);
  ASSERT_TRUE(c.WantServerSettings());
  // The classifier does not send anything itself: the caller sends the frame and reports it here.
  // From then on an ack is expected, and WantServerSettings() turns false so that the frame goes
  // out once.
  c.ServerSettingsSent();
  EXPECT_FALSE(c.WantServerSettings());
  const std::string headers = Frame(0x1, 0x4, 1, kGrpcBlock);
  // The request alone is not enough: the ack is still to come and must not reach the server
  // that takes over.
  EXPECT_EQ(c.Feed(headers), ConnKind::kUnknown);
  EXPECT_EQ(c.Feed(kSettingsAck + kWindowUpdate), ConnKind::kGrpc);
  // All that was fed except the nine-byte ack, in the old order. The WINDOW_UPDATE that came
  // behind the ack in the same Feed() must survive the cut.
  EXPECT_EQ(c.TakeBytes(), kPreface + kSettings + kWindowUpdate + headers + kWindowUpdate);
}

TEST(ConnClassifierTest, AckBeforeRequestIsCutToo) {
  ConnClassifier c(64 * 1024);
  c.Feed(kPreface + kSettings);
  c.ServerSettingsSent();
  const std::string headers = Frame(0x1, 0x5, 1, kJsonBlock);
  // Here the ack stands in front of the request in one piece, so the classifier must cut it and
  // still parse the frame right behind it.
  EXPECT_EQ(c.Feed(kSettingsAck + headers), ConnKind::kHttp2);
  EXPECT_EQ(c.TakeBytes(), kPreface + kSettings + headers);
}

TEST(ConnClassifierTest, IdleHttp2NeedsTheWholePrefaceAndTheAck) {
  ConnClassifier c(64 * 1024);
  c.Feed(kPreface);
  EXPECT_FALSE(c.IdleHttp2());  // no SETTINGS yet: not a client preface
  c.Feed(kSettings);
  EXPECT_TRUE(c.IdleHttp2());
  c.ServerSettingsSent();
  EXPECT_FALSE(c.IdleHttp2());  // our SETTINGS is not acknowledged
  c.Feed(kSettingsAck);
  EXPECT_TRUE(c.IdleHttp2());
  // Four bytes of the block without the end-of-headers flag: too little for a verdict, yet enough
  // to end the idle state.
  c.Feed(Frame(0x1, 0, 1, kGrpcBlock.substr(0, 4)));
  EXPECT_FALSE(c.IdleHttp2());  // a request is on its way
}

TEST(ConnClassifierTest, ByteCapHandsOverUndecided) {
  ConnClassifier c(100);
  std::string bytes = kPreface;
  ConnKind kind = c.Feed(bytes);
  // The bound of 1000 ends the loop if the cap does not work; the checks below then fail instead
  // of the test hanging.
  while (kind == ConnKind::kUnknown && bytes.size() < 1000) {
    bytes += kWindowUpdate;
    kind = c.Feed(kWindowUpdate);
  }
  EXPECT_EQ(kind, ConnKind::kHttp2);
  // The cap may be passed by less than one frame. The preface is 24 bytes and each WINDOW_UPDATE
  // 13, so five of them make 89 and the sixth 102, the first total above 100. A seventh would give
  // 115, over the bound of 113.
  EXPECT_LE(bytes.size(), 100 + kWindowUpdate.size());
}

}  // namespace
}  // namespace zintra::http
