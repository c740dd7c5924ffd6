// Test support for the config manager's tests: a fake central server over mutual TLS, a fake
// clock, a memory log and recorded gauge values.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "agent/manager/config/manager.h"
#include "gtest/gtest.h"
#include "lib/utils/timer.h"
#include "lib/zintrasync/signal.h"
#include "test/util/eventually.h"
#include "test/util/fake_clock.h"
#include "test/util/memory_log.h"
#include "test/util/upstream_env.h"

namespace zintra::configmgr {

inline remote::ConfigVersion V(const std::string& md5, const std::string& time) {
  remote::ConfigVersion v;
  v.set_md5(md5);
  v.set_time(time);
  return v;
}

inline remote::ConfigItem I(const std::string& system, const std::string& name,
                            const std::string& md5, const std::string& config,
                            const std::vector<std::string>& files = {}) {
  remote::ConfigItem it;
  it.set_system(system);
  it.set_name(name);
  it.set_md5(md5);
  it.set_time("20200101000000");
  it.set_config(config);
  for (const std::string& f : files) it.add_files(f);
  return it;
}

inline remote::ConfigIndex Index(const std::vector<std::string>& md5s) {
  remote::ConfigIndex ind;
  for (const std::string& m : md5s) ind.add_md5s(m);
  return ind;
}

struct GaugeValues {
  std::atomic<double> version{-1};
  std::atomic<double> index{-1};
  std::atomic<double> config{-1};

  Gauges Setters() {
    Gauges g;
    g.version = [this](double v) { version = v; };
    g.index = [this](double v) { index = v; };
    g.config = [this](double v) { config = v; };
    return g;
  }
};

class ConfigManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(env_.server, nullptr); }

  // Intervals long enough that only the test's clock moves start a pass; the upstream
  // deadline (sync_interval, real time) generous enough for a loaded machine.
  static Settings Fast() {
    Settings s;
    s.sync_interval = absl::Seconds(10);
    s.clean_interval = absl::Hours(1);
    s.max_age = absl::Seconds(600);
    return s;
  }

  std::unique_ptr<ConfigManager> NewManager(Settings s = Fast(), GaugeValues* g = nullptr,
                                            std::string id = "agent-1") {
    return std::make_unique<ConfigManager>(*env_.conn, s, clock_, *log_,
                                           (g != nullptr ? g : &gauges_)->Setters(),
                                           [id] { return id; });
  }

  // Log lines whose message is `msg`.
  int Lines(const std::string& msg) const {
    int n = 0;
    for (const nlohmann::json& e : sink_->Entries()) n += e.value("msg", "") == msg;
    return n;
  }
  std::vector<nlohmann::json> Entries(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& e : sink_->Entries()) {
      if (e.value("msg", "") == msg) out.push_back(e);
    }
    return out;
  }

  int Calls(const char* method) const { return env_.server->CallCount(method); }

  // True once the clock's timer has taken in every entry scheduled so far and waits for the
  // next one due (or has none left): a clock move after it reaches whatever falls due.
  bool TimerSettled() {
    zintrasync::Signal ran;
    utils::Timer::Handle probe = clock_.timer().After(absl::ZeroDuration(), [&] { ran.Set(); });
    // The wait that the probe ended is over: a waiter seen from now on waits for the next entry.
    return ran.WaitFor(absl::Seconds(10)) && testutil::Eventually([&] {
             return clock_.timer().Scheduled() == 0 || clock_.Waiters() >= 1;
           });
  }

  testutil::UpstreamEnv env_ = testutil::StartUpstream();
  testutil::FakeClock clock_;
  std::shared_ptr<testutil::MemorySink> sink_ = std::make_shared<testutil::MemorySink>();
  std::shared_ptr<logger::Logger> log_ = std::make_shared<logger::Logger>(sink_, false);
  GaugeValues gauges_;
};

}  // namespace zintra::configmgr
