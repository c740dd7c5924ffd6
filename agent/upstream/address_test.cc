/*
 * Checks address splitting, ServerAddress and the choice of the local IP. The ServerAddress tests
 * send lookups through the conf's resolve hook to a FakeDNS whose answers can change between
 * parses, so no DNS server is asked. LocalAddrsTest and the proxy exclusion test read the
 * machine's real interfaces, while LocalIPTest passes in made-up ones.
 */
#include "agent/upstream/address.h"

#include <net/if.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test/util/memory_log.h"

namespace zintra::upstream {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// The failing rows reach different checks: "host:+-1" the minus after the plus, the twenty-digit
// port int64 overflow, "::1:6027" the missing bracket. "[::1:6027" and "[]:1:2" join to "[::1" and
// "[]:1", which do not end in a bracket.
TEST(SplitPortTest, Entries) {
  const struct {
    const char* entry;
    const char* host;  // null: an error is expected
    int64_t port;
    const char* error;
  } cases[] = {
      {"center.example:6027", "center.example", 6027, ""},
      {"10.0.0.1:80", "10.0.0.1", 80, ""},
      {"[::1]:6027", "::1", 6027, ""},
      {"[fd00::2]:-1", "fd00::2", -1, ""},  // the range is not checked
      {"host:+7", "host", 7, ""},
      {"center.example", nullptr, 0, "invalid server address"},
      {"host:http", nullptr, 0, "invalid server port"},
      {"host:", nullptr, 0, "invalid server port"},
      {"host:+-1", nullptr, 0, "invalid server port"},
      {"host:99999999999999999999", nullptr, 0, "invalid server port"},
      {"::1:6027", nullptr, 0, "invalid ipv6 address"},
      {"[::1:6027", nullptr, 0, "invalid ipv6 address"},
      {"[]:1:2", nullptr, 0, "invalid ipv6 address"},
      {"[::1]:x", nullptr, 0, "invalid server port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto hp = SplitPort(c.entry);
    if (c.host == nullptr) {
      ASSERT_FALSE(hp.ok());
      EXPECT_EQ(hp.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(hp.ok()) << hp.status();
    EXPECT_EQ(hp->first, c.host);
    EXPECT_EQ(hp->second, c.port);
  }
}

// A scripted resolver: host -> answer, changeable between parses.
class FakeDNS {
 public:
  void Set(const std::string& host, std::vector<std::string> ips) {
    absl::MutexLock l(&mu_);
    answers_[host] = std::move(ips);
  }
  std::vector<std::string> Resolve(const std::string& host) {
    absl::MutexLock l(&mu_);
    auto it = answers_.find(host);
    // An unknown host and a host set to {} both give an empty answer, which Parse treats as a
    // failed lookup.
    return it == answers_.end() ? std::vector<std::string>{} : it->second;
  }

 private:
  absl::Mutex mu_;
  std::map<std::string, std::vector<std::string>> answers_ ABSL_GUARDED_BY(mu_);
};

class ServerAddressTest : public ::testing::Test {
 protected:
  // The hook captures this, so an address built from this conf must not parse after the fixture is
  // gone. With the hook set, local_dns and dns_timeout go unused; an empty remote_address turns
  // off the exclusion of own addresses.
  AddressConf Conf(std::string remote_address = "") {
    AddressConf c;
    c.local_dns = {kLocalDNS};
    c.dns_timeout = absl::Seconds(1);
    c.remote_address = std::move(remote_address);
    c.resolve = [this](const std::string& host) { return dns_.Resolve(host); };
    return c;
  }

  FakeDNS dns_;
  std::pair<std::shared_ptr<testutil::MemorySink>, std::shared_ptr<logger::Logger>> mem_ =
      testutil::NewMemoryLogger();
  const logger::Logger& log_ = *mem_.second;
};

TEST_F(ServerAddressTest, EmptyListParsesToNothing) {
  auto [addr, err] = NewServerAddress({}, Conf(), log_);
  EXPECT_TRUE(err.ok()) << err;
  EXPECT_TRUE(addr->GetAddrs().empty());
}

// "nope" has no port and "a:b" a non-numeric one; both are logged and skipped without failing the
// parse. With one address per family the shuffle has nothing to reorder, so the exact match proves
// that IPv4 comes first although it is listed second.
TEST_F(ServerAddressTest, LiteralsKeptAsWrittenAndBadEntriesSkipped) {
  auto [addr, err] =
      NewServerAddress({"[fd00::7]:6027", "192.0.2.9:6027", "nope", "a:b"}, Conf(), log_);
  ASSERT_TRUE(err.ok()) << err;
  std::vector<std::string> got = addr->GetAddrs();
  EXPECT_THAT(got, ElementsAre("192.0.2.9:6027", "[fd00::7]:6027"));
  EXPECT_TRUE(mem_.first->Contains("split addr to ip port fail"));
}

// "garbage" is no IP and is dropped, which leaves 2 + 3 IPv4 and 1 + 1 IPv6 addresses, each with
// its own entry's port.
TEST_F(ServerAddressTest, NamesResolvedIPv4FirstAndShuffled) {
  dns_.Set("a.test", {"192.0.2.1", "2001:db8::1", "192.0.2.2", "garbage"});
  dns_.Set("b.test", {"192.0.2.3", "2001:db8::2", "192.0.2.4", "192.0.2.5"});
  auto [addr, err] = NewServerAddress({"a.test:7", "b.test:8"}, Conf(), log_);
  ASSERT_TRUE(err.ok()) << err;
  const std::vector<std::string> v4 = {"192.0.2.1:7", "192.0.2.2:7", "192.0.2.3:8", "192.0.2.4:8",
                                       "192.0.2.5:8"};
  const std::vector<std::string> v6 = {"[2001:db8::1]:7", "[2001:db8::2]:8"};
  // Five IPv4 and two IPv6 addresses allow 5! x 2! = 240 orders, so 50 uniform draws that all
  // agree are practically impossible.
  std::set<std::vector<std::string>> orders;
  for (int i = 0; i < 50; ++i) {
    std::vector<std::string> got = addr->GetAddrs();
    ASSERT_EQ(got.size(), 7u);
    EXPECT_THAT(std::vector<std::string>(got.begin(), got.begin() + 5),
                UnorderedElementsAreArray(v4));
    EXPECT_THAT(std::vector<std::string>(got.begin() + 5, got.end()),
                UnorderedElementsAreArray(v6));
    orders.insert(got);
  }
  EXPECT_GT(orders.size(), 1u) << "GetAddrs never changed its order";
}

TEST_F(ServerAddressTest, FailedDNSKeepsLastGoodResolution) {
  dns_.Set("a.test", {"192.0.2.1"});
  dns_.Set("b.test", {"192.0.2.2"});
  auto [addr, err] = NewServerAddress({"a.test:7", "b.test:7"}, Conf(), log_);
  ASSERT_TRUE(err.ok()) << err;

  // One name fails, the other moves: the failed one keeps its old address.
  dns_.Set("a.test", {});
  dns_.Set("b.test", {"192.0.2.3"});
  ASSERT_TRUE(addr->Parse().ok());
  EXPECT_THAT(addr->GetAddrs(), UnorderedElementsAre("192.0.2.1:7", "192.0.2.3:7"));

  // Everything fails: the parse fails and all previous addresses stay.
  dns_.Set("b.test", {});
  absl::Status s = addr->Parse();
  EXPECT_EQ(s.message(), "parse address fail");
  EXPECT_THAT(addr->GetAddrs(), UnorderedElementsAre("192.0.2.1:7", "192.0.2.3:7"));
}

// With no earlier resolution to fall back on, the first parse fails, yet the same record recovers
// on a later Parse once the name resolves.
TEST_F(ServerAddressTest, FirstParseFailureStillGivesUsableRecord) {
  auto [addr, err] = NewServerAddress({"a.test:7"}, Conf(), log_);
  EXPECT_EQ(err.message(), "parse address fail");
  ASSERT_NE(addr, nullptr);
  dns_.Set("a.test", {"192.0.2.1"});
  EXPECT_TRUE(addr->Parse().ok());
  EXPECT_THAT(addr->GetAddrs(), ElementsAre("192.0.2.1:7"));
}

TEST_F(ServerAddressTest, OwnProxyAddressExcluded) {
  // Loopback is an address of every host; as a proxy on port 6100 this agent is
  // 127.0.0.1:6100, whether written literally or reached through a name.
  dns_.Set("self.test", {"127.0.0.1", "192.0.2.1"});
  auto [addr, err] = NewServerAddress({"127.0.0.1:6100", "self.test:6100", "127.0.0.1:6101"},
                                      Conf("127.0.0.1:6100"), log_);
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_THAT(addr->GetAddrs(), UnorderedElementsAre("192.0.2.1:6100", "127.0.0.1:6101"));
  EXPECT_TRUE(mem_.first->Contains("found local addr in server addresses, ignore"));
}

// An empty remote address yields an empty map and a bare number is refused, while the three
// wildcard forms all list loopback with port 6027. The host needs an IPv4 loopback address.
TEST(LocalAddrsTest, ProxyPortOnEveryInterface) {
  auto none = GetAllLocalAddrs("");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(GetAllLocalAddrs("6027").status().message(), "invalid remote rpc format, need port");
  for (const char* remote : {":6027", "0.0.0.0:6027", "[::]:6027"}) {
    SCOPED_TRACE(remote);
    auto set = GetAllLocalAddrs(remote);
    ASSERT_TRUE(set.ok()) << set.status();
    EXPECT_TRUE(set->contains("127.0.0.1:6027"));
  }
}

TEST(LocalIPTest, Choice) {
  const unsigned up = IFF_UP | IFF_BROADCAST;
  const struct {
    const char* name;
    std::vector<NetInterface> ifaces;
    const char* want;  // null: "parse local ip address fail"
  } cases[] = {
      {"ten beats private", {{"eth0", up, {"192.168.1.10", "10.1.2.3"}}}, "10.1.2.3"},
      {"public beats ten",
       {{"eth0", up, {"10.1.2.3"}}, {"eth1", up, {"198.51.100.7"}}},
       "198.51.100.7"},
      {"last ten wins", {{"eth0", up, {"10.1.1.1", "10.2.2.2"}}}, "10.2.2.2"},
      {"first public wins, stops after its interface",
       {{"eth0", up, {"198.51.100.7", "198.51.100.8"}}, {"eth1", up, {"203.0.113.1"}}},
       "198.51.100.7"},
      {"ipv6 when only private ipv4",
       {{"eth0", up, {"172.16.0.4", "192.168.0.2", "fe80::1", "fec0::1", "2001:db8::5"}}},
       "2001:db8::5"},
      {"public ipv4 replaces ipv6",
       {{"eth0", up, {"2001:db8::5"}}, {"eth1", up, {"198.51.100.7"}}},
       "198.51.100.7"},
      {"172.32 is public", {{"eth0", up, {"172.32.0.1"}}}, "172.32.0.1"},
      {"skipped interfaces",
       {{"lo", up | IFF_LOOPBACK, {"198.51.100.1"}},
        {"eth0", IFF_BROADCAST, {"198.51.100.2"}},
        {"tun0", up | IFF_POINTOPOINT, {"198.51.100.3"}},
        {"eth0:1", up, {"198.51.100.4"}},
        {"eth0.100", up, {"198.51.100.5"}},
        {"docker0", up, {"198.51.100.6"}},
        {"eth1", up, {"127.0.0.2", "169.254.1.1", "224.0.0.1", "0.0.0.0", "::1"}}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ip = ChooseLocalIP(c.ifaces);
    if (c.want == nullptr) {
      EXPECT_EQ(ip.status().message(), "parse local ip address fail");
    } else {
      ASSERT_TRUE(ip.ok()) << ip.status();
      EXPECT_EQ(*ip, c.want);
    }
  }
}

}  // namespace
}  // namespace zintra::upstream
