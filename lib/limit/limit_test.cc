/*
 * Checks the token bucket, the request and bandwidth limiters built on it, and the listing of the
 * host's interfaces. Tests that depend on refill pass a hand-moved clock into the limiter, so the
 * token counts are exact and nothing sleeps. Bandwidth tests write speed files into a temporary
 * directory and supply an invented interface list; the loopback test at the end asks the real
 * host.
 */
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lib/limit/bandwidth.h"
#include "lib/limit/qps.h"
#include "lib/limit/token_bucket.h"

namespace zintra::limit {
namespace {

// A monotonic clock the test moves by hand.
struct FakeClock {
  // The starting value is arbitrary, since the bucket uses differences between readings.
  absl::Duration now = absl::Seconds(1000);
  // The returned function points at this object, so the FakeClock must outlive the limiters that
  // use it; a later change to now is seen at their next reading.
  MonoClock fn() {
    return [this] { return now; };
  }
};

TEST(TokenBucketTest, TakeRefillAndChange) {
  FakeClock clock;
  TokenBucket bucket(10, 10, clock.fn());
  EXPECT_TRUE(bucket.TakeN(10)) << "starts full";
  EXPECT_FALSE(bucket.TakeN(1));
  // At 10 tokens per second, 300 ms earns 3: asking for 4 fails, and the 3 are still there for the
  // next call.
  clock.now += absl::Milliseconds(300);
  EXPECT_FALSE(bucket.TakeN(4)) << "a refused request takes nothing";
  EXPECT_TRUE(bucket.TakeN(3));
  EXPECT_FALSE(bucket.TakeN(11)) << "more than the capacity";
  // An hour at this rate would earn 36000 tokens, but 10 is the most the bucket holds.
  clock.now += absl::Hours(1);
  EXPECT_TRUE(bucket.TakeN(10)) << "refill stops at the capacity";
  EXPECT_FALSE(bucket.TakeN(1));

  // Earned tokens survive a change, capped by the new capacity.
  clock.now += absl::Milliseconds(500);
  // The 500 ms earned 5 tokens at the old rate of 10 per second, which the new capacity cuts to 3.
  bucket.Set(100, 3);
  EXPECT_TRUE(bucket.TakeN(3));
  EXPECT_FALSE(bucket.TakeN(1));
  // 10 ms at 100 per second is one whole token; the old rate would have given 0.1.
  clock.now += absl::Milliseconds(10);
  EXPECT_TRUE(bucket.TakeN(1)) << "new rate applies from the change";

  // With an infinite rate the capacity of 0 is not consulted, so requests far above it pass.
  bucket.Set(kInfRate, 0);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(bucket.TakeN(1 << 20));
  bucket.Set(5, 5);
  EXPECT_TRUE(bucket.TakeN(5)) << "leaving unlimited starts full";
  EXPECT_FALSE(bucket.TakeN(1));
  EXPECT_EQ(bucket.burst(), 5);
}

TEST(QPSLimiterTest, CreateAndSet) {
  EXPECT_EQ(NewQPSLimiter(-1).status().message(), "qps must greater than 0, current is: -1");

  FakeClock clock;
  auto unlimited = NewQPSLimiter(0, clock.fn());
  ASSERT_TRUE(unlimited.ok());
  EXPECT_EQ((*unlimited)->GetQPS(), 0);
  for (int i = 0; i < 100; ++i) ASSERT_FALSE((*unlimited)->Limit());

  auto limiter = NewQPSLimiter(3, clock.fn());
  ASSERT_TRUE(limiter.ok());
  QPSLimiter& l = **limiter;
  EXPECT_EQ(l.GetQPS(), 3);
  EXPECT_EQ(l.QPS(), 3);
  // Allow and Limit draw on the same bucket: the first three calls use up its three tokens and the
  // fourth finds none, as the clock stands still.
  EXPECT_TRUE(l.Allow());
  EXPECT_TRUE(l.Allow());
  EXPECT_FALSE(l.Limit());
  EXPECT_TRUE(l.Limit());

  EXPECT_EQ(l.SetQPS(-1).message(), "qps must greater then 0");
  EXPECT_EQ(l.GetQPS(), 3);
  EXPECT_TRUE(l.Limit()) << "a refused change leaves the bucket as it was";

  // The bucket is empty at this point; the infinite rate lets the next request pass all the same.
  ASSERT_TRUE(l.SetQPS(0).ok());
  EXPECT_EQ(l.GetQPS(), 0);
  EXPECT_FALSE(l.Limit());
  ASSERT_TRUE(l.SetQPS(20000).ok());
  EXPECT_EQ(l.GetQPS(), 20000);
  EXPECT_EQ(l.QPS(), 3) << "the creation value is kept";
}

// Gives each test its own directory in place of the sysfs one, holding a name/speed file for the
// interfaces that need one.
class BandwidthTest : public testing::Test {
 protected:
  void SetUp() override {
    // The object's address in the name keeps fixtures that exist at the same time apart.
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("limit_net_" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    // An address can recur between runs, so a directory left by an earlier one is cleared first.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void WriteSpeed(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(dir_ / name);
    // The temporary stream closes at the end of this statement, so the content has reached the
    // file before a limiter reads it.
    std::ofstream(dir_ / name / "speed") << content;
  }

  SpeedSource Source(std::vector<NetInterface> ifaces) {
    SpeedSource s;
    // The list is captured by value, so the source stays usable after this call returns.
    s.interfaces = [ifaces] { return ifaces; };
    s.sysfs_net_dir = dir_.string();
    return s;
  }

  std::filesystem::path dir_;
};

// Passes the three flag checks, so only the name or the speed file can rule the interface out.
NetInterface Up(std::string name) { return {std::move(name), true, false, true}; }

TEST_F(BandwidthTest, DeriveFromFirstQualifyingInterface) {
  // These five have a readable speed of 10, so their name or flags alone must rule them out. Were
  // one accepted, the first case would yield 5000000 instead of 5000000000.
  WriteSpeed("lo", "10\n");
  WriteSpeed("down0", "10\n");
  WriteSpeed("eth0:1", "10\n");
  WriteSpeed("eth0.5", "10\n");
  WriteSpeed("noaddr", "10\n");
  // Has a speed file without a number in it, whereas "nofile" in the list below has no file at
  // all.
  WriteSpeed("bad0", "fast\n");
  // The leading space and the trailing newline must not keep the number from being read.
  WriteSpeed("eth0", " 10000\n");
  WriteSpeed("eth1", "100\n");
  WriteSpeed("veth", "-1\n");
  // Multiplied by 1000000 this is about 1e23, far beyond int64_t, which the saturation case relies
  // on.
  WriteSpeed("huge", "99999999999999999\n");
  // Values follow the field order name, up, loopback, addrs_ok. Each of these three fails exactly
  // one flag check.
  NetInterface lo{"lo", true, true, true};
  NetInterface down{"down0", false, false, true};
  NetInterface noaddr{"noaddr", true, false, false};
  const std::vector<NetInterface> passed_over = {lo,     down,       Up("eth0:1"), Up("eth0.5"),
                                                 noaddr, Up("bad0"), Up("nofile")};

  // Puts the tail behind the passed-over interfaces, so the search has to get past them to reach
  // it.
  auto with = [&](std::vector<NetInterface> tail) {
    std::vector<NetInterface> all = passed_over;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // At 50 percent, eth0 gives 10000 * 1000000 * 50 / 100 = 5000000000, equal to the cap, and eth1
  // gives 50000000. The -1 of veth still qualifies: its share is replaced by 1000000000, and the
  // search does not move on to eth0.
  const struct {
    const char* name;
    std::vector<NetInterface> ifaces;
    int64_t max_speed;
    int64_t percent;
    int64_t want;
  } cases[] = {
      {"defaults on 10G", with({Up("eth0"), Up("eth1")}), 5000000000, 50, 5000000000},
      {"first qualifying wins", with({Up("eth1"), Up("eth0")}), 5000000000, 50, 50000000},
      {"cap below share", with({Up("eth0")}), 300000000, 100, 300000000},
      {"no cap at 0", with({Up("eth0")}), 0, 30, 3000000000},
      {"negative cap is no cap", with({Up("eth0")}), -5, 100, 10000000000},
      {"speed -1 gives 1G", with({Up("veth"), Up("eth0")}), 5000000000, 50, 1000000000},
      {"nothing qualifies", passed_over, 5000000000, 50, 1000000000},
      {"nothing qualifies, small cap", passed_over, 1000, 50, 1000},
      {"share saturates", with({Up("huge")}), 0, 99, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limiter = NewBandwidthLimiter(c.max_speed, c.percent, Source(c.ifaces));
    ASSERT_TRUE(limiter.ok()) << limiter.status();
    EXPECT_EQ((*limiter)->Speed(), c.want);
    EXPECT_EQ((*limiter)->GetBandwidth(), c.want);
  }
}

TEST_F(BandwidthTest, CreateErrors) {
  // Listing fails here, so the error returned shows whether the interfaces were consulted at all.
  SpeedSource failing;
  failing.interfaces = []() -> absl::StatusOr<std::vector<NetInterface>> {
    return absl::InternalError("list network interfaces fail: boom");
  };
  // The percentage is checked before the listing; otherwise the "boom" error would appear here.
  EXPECT_EQ(NewBandwidthLimiter(0, 0, failing).status().message(),
            "ifacePercent must in range (0,100], current is 0");
  EXPECT_EQ(NewBandwidthLimiter(0, 101, failing).status().message(),
            "ifacePercent must in range (0,100], current is 101");
  EXPECT_EQ(NewBandwidthLimiter(5000000000, 50, failing).status().message(),
            "list network interfaces fail: boom");

  // Unlimited by configuration never looks at the interfaces.
  auto unlimited = NewBandwidthLimiter(0, 100, failing);
  ASSERT_TRUE(unlimited.ok());
  EXPECT_EQ((*unlimited)->Speed(), 0);
  EXPECT_EQ((*unlimited)->GetBandwidth(), 0);
  EXPECT_TRUE((*unlimited)->Allow(int64_t{1} << 40));
}

TEST_F(BandwidthTest, AllowAndSet) {
  FakeClock clock;
  // With no interface the share is 1000000000, so the cap of 8000 bits decides: 1000 bytes per
  // second.
  auto limiter = NewBandwidthLimiter(8000, 50, Source({}), clock.fn());
  ASSERT_TRUE(limiter.ok());
  BandwidthLimiter& l = **limiter;
  EXPECT_FALSE(l.Allow(1001)) << "a chunk larger than the capacity is always refused";
  EXPECT_TRUE(l.Allow(1000));
  EXPECT_FALSE(l.Allow(1));
  // Half a second earns 4000 bits, just enough for the next 500 bytes.
  clock.now += absl::Milliseconds(500);
  EXPECT_TRUE(l.Allow(500));
  // Eight times this count does not fit in int64_t; the request must be refused, not wrap to a
  // small number.
  EXPECT_FALSE(l.Allow(std::numeric_limits<int64_t>::max()));

  EXPECT_EQ(l.SetBandwidth(-1).message(), "bandwidth must greater then 0");
  EXPECT_EQ(l.GetBandwidth(), 8000);
  ASSERT_TRUE(l.SetBandwidth(0).ok());
  EXPECT_EQ(l.GetBandwidth(), 0);
  EXPECT_TRUE(l.Allow(int64_t{1} << 40));
  // Leaving the unlimited state fills the bucket with 16 bits, which is two bytes.
  ASSERT_TRUE(l.SetBandwidth(16).ok());
  EXPECT_EQ(l.GetBandwidth(), 16);
  EXPECT_TRUE(l.Allow(2));
  EXPECT_FALSE(l.Allow(1));
  EXPECT_EQ(l.Speed(), 8000) << "the creation value is kept";
}

TEST(SystemInterfacesTest, ListsLoopback) {
  auto ifaces = SystemInterfaces();
  ASSERT_TRUE(ifaces.ok()) << ifaces.status();
  bool found = false;
  // Needs a host whose "lo" interface is up.
  for (const NetInterface& i : *ifaces) found |= (i.name == "lo" && i.loopback && i.up);
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace zintra::limit
