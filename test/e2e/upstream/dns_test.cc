// Name resolution over the wire: c-ares against a DNS server of upstream.local_dns that the
// test runs on a loopback address, and "LOCAL" through the hosts file.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/upstream/address.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/zintrasync/event.h"
#include "test/e2e/upstream/dns_responder.h"
#include "test/util/eventually.h"
#include "test/util/memory_log.h"

namespace zintra::upstream {
namespace {

using testing::DNSResponder;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr char kName[] = "svc.zintra.test";

class DNSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    good_ = DNSResponder::Start();
    bad_ = DNSResponder::Start();
    ASSERT_NE(good_, nullptr) << "binding UDP port 53 on loopback needs root";
    ASSERT_NE(bad_, nullptr);
    bad_->SetFailing(true);
    good_->Set(kName, {"192.0.2.10", "2001:db8::10", "127.0.0.1"});
  }

  AddressConf Conf(std::vector<std::string> dns, std::string remote = "") {
    return AddressConf{std::move(dns), absl::Seconds(2), std::move(remote), nullptr};
  }

  std::unique_ptr<DNSResponder> good_;
  std::unique_ptr<DNSResponder> bad_;
  std::pair<std::shared_ptr<testutil::MemorySink>, std::shared_ptr<logger::Logger>> mem_ =
      testutil::NewMemoryLogger();
  const logger::Logger& log_ = *mem_.second;
};

TEST_F(DNSTest, ResolversTriedInOrderUntilOneAnswers) {
  const std::vector<std::string> ips =
      ResolveDomain(kName, {bad_->ip(), good_->ip()}, absl::Seconds(2), log_);
  EXPECT_THAT(ips, UnorderedElementsAre("192.0.2.10", "2001:db8::10", "127.0.0.1"));
  EXPECT_GT(bad_->questions(), 0);
  EXPECT_TRUE(mem_.first->Contains("dns resolve fail"));
  EXPECT_TRUE(mem_.first->Contains(bad_->ip() + ":53"));

  // An unknown name is no answer from anybody.
  mem_.first->Clear();
  EXPECT_TRUE(ResolveDomain("none.zintra.test", {good_->ip()}, absl::Seconds(2), log_).empty());
  EXPECT_TRUE(mem_.first->Contains("dns server return no RRs"));
}

TEST_F(DNSTest, ResolvedEntryIPv4FirstWithoutOwnProxyAddress) {
  // As a proxy on 127.0.0.1:7 this agent must not dial itself through the name.
  auto [addr, err] = NewServerAddress({std::string(kName) + ":7"}, Conf({good_->ip()}, ":7"), log_);
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_THAT(addr->GetAddrs(), ElementsAre("192.0.2.10:7", "[2001:db8::10]:7"));
  EXPECT_TRUE(mem_.first->Contains("found local addr in server addresses, ignore"));
}

TEST_F(DNSTest, LastGoodResolutionKeptWhenDNSFails) {
  auto [addr, err] = NewServerAddress({std::string(kName) + ":7"}, Conf({good_->ip()}), log_);
  ASSERT_TRUE(err.ok()) << err;
  good_->SetFailing(true);
  EXPECT_EQ(addr->Parse().message(), "parse address fail");
  EXPECT_THAT(addr->GetAddrs(),
              UnorderedElementsAre("192.0.2.10:7", "127.0.0.1:7", "[2001:db8::10]:7"));

  // Back again with a new answer: the new one replaces the old.
  good_->SetFailing(false);
  good_->Set(kName, {"192.0.2.11"});
  ASSERT_TRUE(addr->Parse().ok());
  EXPECT_THAT(addr->GetAddrs(), ElementsAre("192.0.2.11:7"));
}

TEST_F(DNSTest, CancelEndsALookupOnASilentResolver) {
  good_->SetSilent(true);
  zintrasync::Event stop;
  std::vector<std::string> ips = {"unset"};
  std::thread lookup([&] {
    ips = ResolveDomain(kName, {good_->ip(), bad_->ip()}, absl::Seconds(2), log_, &stop.Done());
  });
  ASSERT_TRUE(testutil::Eventually([&] { return good_->questions() > 0; }));
  stop.Fire();
  lookup.join();  // without the cancel: the resolver's own time-outs, ten seconds and more
  EXPECT_TRUE(ips.empty());
  EXPECT_EQ(bad_->questions(), 0) << "no further resolver is asked once cancelled";
  EXPECT_TRUE(mem_.first->Contains("operation was canceled"));
}

TEST_F(DNSTest, LocalUsesHostsFile) {
  EXPECT_THAT(ResolveDomain("localhost", {kLocalDNS}, absl::Seconds(2), log_),
              ::testing::Contains("127.0.0.1"));
}

}  // namespace
}  // namespace zintra::upstream
