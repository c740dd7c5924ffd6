/*
 * Table tests for the address helpers, run on plain peer texts, with a null context standing in
 * for a call that has none.
 */
#include "lib/grpcutils/addr.h"

#include "gtest/gtest.h"

namespace zintra::grpcutils {
namespace {

// The escaped rows show that decoding runs once: "%25eth0" becomes "%eth0", the zone of a
// link-local address. An empty peer and a scheme without an address give different errors.
TEST(AddrTest, PeerToAddr) {
  const struct {
    const char* peer;
    const char* want;  // nullptr: error
    const char* error;
  } cases[] = {
      {"ipv4:1.2.3.4:5", "1.2.3.4:5", ""},
      {"ipv6:[::1]:5", "[::1]:5", ""},
      {"ipv6:%5B::1%5D:5", "[::1]:5", ""},
      {"ipv6:%5Bfe80::1%25eth0%5D:443", "[fe80::1%eth0]:443", ""},
      {"unix:", "unix:", ""},
      {"unix:/run/zintra.sock", "unix:/run/zintra.sock", ""},
      {"1.2.3.4:5", "1.2.3.4:5", ""},
      {"", nullptr, "get client ip from ctx fail"},
      {"ipv4:", nullptr, "client peer address is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    absl::StatusOr<std::string> got = PeerToAddr(c.peer);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.error);
    } else {
      // Stops here on failure, because reading the value of a failed StatusOr would abort the
      // whole test program.
      ASSERT_TRUE(got.ok()) << got.status();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(AddrTest, SplitIPPort) {
  const struct {
    const char* addr;
    const char* ip;  // nullptr: error
    // In rows with a null ip this column holds the expected error message instead.
    const char* port;
  } cases[] = {
      {"1.2.3.4:5", "1.2.3.4", "5"},
      {"[::1]:5", "::1", "5"},
      {"[2001:db8::7]:6026", "2001:db8::7", "6026"},
      {"::1:5", "::1", "5"},  // no brackets: the last part is still the port
      {"host:", "host", ""},
      {"1.2.3.4", nullptr, "invalid net address: 1.2.3.4"},
      {"", nullptr, "invalid net address: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto got = SplitIPPort(c.addr);
    if (c.ip == nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.port);
    } else {
      ASSERT_TRUE(got.ok()) << got.status();
      EXPECT_EQ(got->first, c.ip);
      EXPECT_EQ(got->second, c.port);
    }
  }
}

// Both functions must check for null before asking the context for its peer, and the second passes
// the first one's error on unchanged.
TEST(AddrTest, NoContext) {
  EXPECT_EQ(GetClientAddr(nullptr).status().message(), "get client ip from ctx fail");
  EXPECT_EQ(GetClientIPPort(nullptr).status().message(), "get client ip from ctx fail");
}

}  // namespace
}  // namespace zintra::grpcutils
