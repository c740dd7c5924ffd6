// fleet_upstream: the in-repo fake central server (FakeUpstream) as a process, fitted for the
// fleet measurements through a proxy:
//
//   fleet_upstream --ca F --cert F --key F [--address 127.0.0.1:0] [--id PROXY-ID]
//                  [--push-to N [--id-prefix fleetsim-] [--push-delay SECONDS] [--push-every MS]]
//                  [--file-size BYTES] [--config-file ADDR] [--counts FILE]
//
// --push-to N: once the statuses uploaded to it name all N children fleetsim-0 .. fleetsim-<N-1>
// (so the proxy under it can route to every one of them), and --push-delay seconds after that
// (default 0; it lets a measurement of the idle fleet end before the task arrives), pushes one
// task whose ids are all N children onto the oldest open Task.Pull stream (the proxy's). Then
// it follows that task's results as they arrive with Task.Return and prints, once every child's
// result is in (or at the stop), how long after the push the first and the last one came.
// --push-every MS: after that first task, one more to all N every MS milliseconds (fleet-all-2,
// fleet-all-3, ...) until stopped: tasks keep coming while the proxy restarts.
// --counts FILE: on stop, writes what arrived as JSON (arrivals.h), with the pushed tids.
// --file-size BYTES: serves a file of that many random bytes and prints its address, for
// fleetsim --file.
// --config-file ADDR: the configuration it serves has one item (system "fleetsim", name
// "relay") naming the file ADDR, so that every agent under it downloads that file.
//
// Prints "listening <address>", "file <address>", "pushed <tid> to <n> ids at <unix time>" and
// "results <tid> <got> of <n> first_ms <ms> last_ms <ms>" as they happen; stops on SIGINT or
// SIGTERM.
#include <getopt.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "openssl/evp.h"
#include "test/fakeupstream/fake_upstream.h"
#include "tools/fleetsim/arrivals.h"

namespace {

namespace fu = zintra::fakeupstream;

std::string Md5Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) absl::StrAppendFormat(&out, "%02x", md[i]);
  return out;
}

// Arrivals of one task's results at this server, from the Task.Return calls of the proxy.
class ResultArrivals {
 public:
  ResultArrivals(std::string tid, size_t want) : tid_(std::move(tid)), want_(want) {}

  void Pushed() {
    absl::MutexLock lock(&mu_);
    pushed_ = absl::Now();
  }
  // Call observer: gRPC thread, the fake's lock held.
  void Returned(const remote::TaskResults& results) {
    const absl::Time now = absl::Now();
    absl::MutexLock lock(&mu_);
    for (const remote::TaskResult& r : results.results()) {
      if (r.tid() != tid_ || !ids_.insert(r.id()).second) continue;
      if (ids_.size() == 1) first_ = now;
      last_ = now;
    }
  }
  // Waits until every result is in, at most `timeout`; true then.
  bool WaitAll(absl::Duration timeout) {
    absl::MutexLock lock(&mu_);
    return mu_.AwaitWithTimeout(absl::Condition(this, &ResultArrivals::AllLocked), timeout);
  }
  std::string Line() {
    absl::MutexLock lock(&mu_);
    const bool none = ids_.empty();
    const absl::Time pushed = pushed_;
    const auto ms = [none, pushed](absl::Time t) {
      return none ? -1.0 : absl::ToDoubleMilliseconds(t - pushed);
    };
    return absl::StrFormat("results %s %d of %d first_ms %.0f last_ms %.0f", tid_, ids_.size(),
                           want_, ms(first_), ms(last_));
  }

 private:
  bool AllLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return ids_.size() >= want_; }

  const std::string tid_;
  const size_t want_;
  absl::Mutex mu_;
  absl::Time pushed_ ABSL_GUARDED_BY(mu_);
  absl::Time first_ ABSL_GUARDED_BY(mu_);
  absl::Time last_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_set<std::string> ids_ ABSL_GUARDED_BY(mu_);
};

int Usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s --ca F --cert F --key F [--address A] [--id ID] [--push-to N "
               "[--id-prefix P] [--push-delay S] [--push-every MS]] [--file-size BYTES] "
               "[--config-file ADDR] [--counts FILE]\n",
               argv0);
  return 2;
}

// Stops the server and, with a counts file, writes what arrived.
int Finish(fu::FakeUpstream& fake, const std::string& counts_path,
           const std::vector<std::string>& pushed) {
  fake.SetCallObserver(nullptr);
  fake.Shutdown();
  if (counts_path.empty()) return 0;
  nlohmann::json j = zintra::fleetsim::CountArrivals(fake).ToJson();
  j["pushed"] = pushed;
  std::ofstream out(counts_path);
  out << j.dump() << "\n";
  return out.good() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  fu::Options options;
  std::string id;
  std::string prefix = "fleetsim-";
  int push_to = 0;
  double push_delay_s = 0;
  int push_every_ms = 0;
  std::string counts_path;
  int64_t file_size = -1;
  std::string config_file;
  const option longopts[] = {{"ca", required_argument, nullptr, 'a'},
                             {"cert", required_argument, nullptr, 'c'},
                             {"key", required_argument, nullptr, 'k'},
                             {"address", required_argument, nullptr, 'l'},
                             {"id", required_argument, nullptr, 'i'},
                             {"push-to", required_argument, nullptr, 'p'},
                             {"id-prefix", required_argument, nullptr, 'x'},
                             {"file-size", required_argument, nullptr, 'f'},
                             {"push-delay", required_argument, nullptr, 'd'},
                             {"push-every", required_argument, nullptr, 'e'},
                             {"counts", required_argument, nullptr, 'o'},
                             {"config-file", required_argument, nullptr, 'g'},
                             {nullptr, 0, nullptr, 0}};
  for (int opt; (opt = getopt_long(argc, argv, "", longopts, nullptr)) != -1;) {
    switch (opt) {
      case 'a':
        options.ca_path = optarg;
        break;
      case 'c':
        options.cert_path = optarg;
        break;
      case 'k':
        options.key_path = optarg;
        break;
      case 'l':
        options.address = optarg;
        break;
      case 'i':
        id = optarg;
        break;
      case 'p':
        if (!absl::SimpleAtoi(optarg, &push_to) || push_to < 1) return Usage(argv[0]);
        break;
      case 'x':
        prefix = optarg;
        break;
      case 'd':
        if (!absl::SimpleAtod(optarg, &push_delay_s) || !(push_delay_s >= 0) ||
            push_delay_s > 3600) {
          return Usage(argv[0]);
        }
        break;
      case 'e':
        if (!absl::SimpleAtoi(optarg, &push_every_ms) || push_every_ms < 10) return Usage(argv[0]);
        break;
      case 'o':
        counts_path = optarg;
        break;
      case 'g':
        config_file = optarg;
        break;
      case 'f':
        if (!absl::SimpleAtoi(optarg, &file_size) || file_size < 0 ||
            file_size > (int64_t{1} << 32)) {
          return Usage(argv[0]);
        }
        break;
      default:
        return Usage(argv[0]);
    }
  }
  if (options.ca_path.empty() || options.cert_path.empty() || options.key_path.empty()) {
    return Usage(argv[0]);
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto fake = fu::FakeUpstream::Start(options);
  if (!fake.ok()) {
    std::fprintf(stderr, "%s\n", std::string(fake.status().message()).c_str());
    return 1;
  }
  if (!id.empty()) (*fake)->SetAssignIDs({id});
  std::printf("listening %s\n", (*fake)->address().c_str());
  if (file_size >= 0) {
    std::string content(static_cast<size_t>(file_size), '\0');
    std::mt19937_64 rng(std::random_device{}());
    for (char& ch : content) ch = static_cast<char>(rng());
    const std::string addr =
        absl::StrCat("zintra://fleetsim/blob.bin.", file_size, ".", Md5Hex(content));
    fu::FileSpec spec;
    spec.content = std::move(content);
    (*fake)->AddFile(addr, std::move(spec));
    std::printf("file %s\n", addr.c_str());
  }
  if (!config_file.empty()) {
    remote::ConfigItem item;
    item.set_system("fleetsim");
    item.set_name("relay");
    item.set_config("{}");
    item.set_time("20270101000000");
    item.add_files(config_file);
    item.set_md5(Md5Hex(item.config() + config_file));
    remote::ConfigVersion version;
    version.set_md5(Md5Hex(item.md5()));
    version.set_time(item.time());
    (*fake)->SetConfig(version, {item});
  }
  std::fflush(stdout);

  ResultArrivals arrivals("fleet-all-1", static_cast<size_t>(push_to));
  if (push_to > 0) {
    (*fake)->SetCallObserver([&arrivals](const fu::Call& c) {
      if (c.method == fu::kTaskReturn) arrivals.Returned(c.Request<remote::TaskResults>());
    });
    // Wait for the statuses of all children (or a stop signal), then push the task once.
    std::set<std::string> want;
    for (int i = 0; i < push_to; ++i) want.insert(absl::StrCat(prefix, i));
    size_t seen = 0;
    const timespec poll{0, 200 * 1000 * 1000};
    while (!want.empty()) {
      const std::vector<fu::Call> calls = (*fake)->Calls(fu::kSendStatus);
      for (; seen < calls.size(); ++seen) {
        for (const auto& a : calls[seen].Request<remote::AgentsStatus>().agents()) {
          want.erase(a.id());
        }
      }
      if (want.empty()) break;
      if (sigtimedwait(&stop, nullptr, &poll) > 0) return Finish(**fake, counts_path, {});
    }
    if (push_delay_s > 0) {
      const absl::Duration d = absl::Seconds(push_delay_s);
      const timespec wait{static_cast<time_t>(absl::ToInt64Seconds(d)),
                          static_cast<long>(absl::ToInt64Nanoseconds(d % absl::Seconds(1)))};
      if (sigtimedwait(&stop, nullptr, &wait) > 0) return Finish(**fake, counts_path, {});
    }
    std::vector<std::string> pushed;
    const auto push = [&] {
      remote::TaskRequest task;
      task.set_tid(absl::StrCat("fleet-all-", pushed.size() + 1));
      task.set_module("ping");
      for (int i = 0; i < push_to; ++i) task.add_ids(absl::StrCat(prefix, i));
      pushed.push_back(task.tid());
      (*fake)->PushTask(std::move(task));
      std::printf("pushed %s to %d ids at %.3f\n", pushed.back().c_str(), push_to,
                  absl::ToDoubleSeconds(absl::Now() - absl::UnixEpoch()));
      std::fflush(stdout);
    };
    arrivals.Pushed();
    push();
    if (push_every_ms > 0) {
      const timespec every{push_every_ms / 1000, (push_every_ms % 1000) * 1000 * 1000};
      while (sigtimedwait(&stop, nullptr, &every) <= 0) push();
      std::printf("%s\n", arrivals.Line().c_str());
      return Finish(**fake, counts_path, pushed);
    }
    // Until every result is in, or a stop signal (what arrived is reported either way).
    const timespec every{0, 100 * 1000 * 1000};
    while (!arrivals.WaitAll(absl::ZeroDuration())) {
      if (sigtimedwait(&stop, nullptr, &every) > 0) {
        std::printf("%s\n", arrivals.Line().c_str());
        return Finish(**fake, counts_path, pushed);
      }
    }
    std::printf("%s\n", arrivals.Line().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    return Finish(**fake, counts_path, pushed);
  }
  int sig = 0;
  sigwait(&stop, &sig);
  return Finish(**fake, counts_path, {});
}
