// fleetsim: a load generator that plays simulated child agents against a proxy agent (or any
// server of the upstream protocol) on this machine and reports what it measured. See Usage()
// in options.cc for the command line and tools/fleetsim/README.md for the measurements it serves.
//
// Exit status: 0 after a run (failures of the target are in the report, not in the status);
// 1 when the run could not be set up; 2 for a bad command line; 3 when --expect-tasks was given
// and that many results were not returned in time.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "lib/utils/allocator.h"
#include "test/certs/testcerts.h"
#include "tools/fleetsim/fleet.h"
#include "tools/fleetsim/options.h"
#include "tools/fleetsim/system.h"

namespace {

using zintra::fleetsim::CertSet;

void PrintCerts(const CertSet& c) {
  std::fprintf(stderr,
               "fleetsim certificates: ca %s, child cert %s, child key %s\n"
               "  configure the proxy with rpc.remote.ca_path: %s, rpc.remote.cert_path: %s, "
               "rpc.remote.key_path: %s\n",
               c.ca.c_str(), c.cert.c_str(), c.key.c_str(), c.ca.c_str(), c.proxy_cert.c_str(),
               c.proxy_key.c_str());
}

int Main(int argc, char** argv) {
  // The packaged Abseil checks every lock order at run time; with tens of thousands of
  // channels that bookkeeping, not the target, would be what fleetsim measures.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  zintra::fleetsim::Options defaults;
  defaults.server_name = zintra::testcerts::kServerName;
  defaults.certs_script = ZINTRA_MAKE_CERTS_SCRIPT;
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto options = zintra::fleetsim::ParseOptions(args, defaults);
  if (!options.ok()) {
    if (absl::IsCancelled(options.status())) {
      std::cout << zintra::fleetsim::Usage(argv[0]);
      return 0;
    }
    std::cerr << "fleetsim: " << options.status().message() << " (see --help)\n";
    return 2;
  }

  if (!options->make_certs_dir.empty()) {
    auto certs = zintra::fleetsim::MakeCerts(options->certs_script, options->make_certs_dir);
    if (!certs.ok()) {
      std::cerr << "fleetsim: " << certs.status().message() << "\n";
      return 1;
    }
    PrintCerts(*certs);
    return 0;
  }

  absl::StatusOr<CertSet> certs;
  if (!options->certs_dir.empty()) {
    certs = zintra::fleetsim::LoadCertDir(options->certs_dir);
  } else {
    auto dir = zintra::fleetsim::MakeTempDir();
    certs = dir.ok() ? zintra::fleetsim::MakeCerts(options->certs_script, *dir)
                     : absl::StatusOr<CertSet>(dir.status());
    if (certs.ok()) PrintCerts(*certs);
  }
  if (!certs.ok()) {
    std::cerr << "fleetsim: " << certs.status().message() << "\n";
    return 1;
  }

  // SIGINT and SIGTERM end the run early (it still reports). Blocked before gRPC starts its
  // threads, so that only the waiter below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto fleet = zintra::fleetsim::Fleet::Create(*options, *certs);
  if (!fleet.ok()) {
    std::cerr << "fleetsim: " << fleet.status().message() << "\n";
    return 1;
  }
  // The waiter ends on a signal, or on the SIGTERM this thread sends itself after the run.
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    (*fleet)->Stop();
  });
  const zintra::fleetsim::Report report = (*fleet)->Run();
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();

  nlohmann::json ratios;
  if (!options->baseline.empty()) {
    std::ifstream in(options->baseline);
    const nlohmann::json base = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    auto r = zintra::fleetsim::CompareToBaseline(report, base);
    if (!r.ok()) {
      std::cerr << "fleetsim: " << options->baseline << ": " << r.status().message() << "\n";
    } else {
      ratios = std::move(*r);
    }
  }
  if (options->json) {
    nlohmann::json j = report.ToJson();
    if (!ratios.is_null()) j["vs_baseline"] = ratios;
    std::cout << j.dump() << "\n";
  } else {
    std::cout << report.ToText();
    if (!ratios.is_null()) {
      for (const auto& [name, r] : ratios.items()) {
        std::cout << "vs baseline " << name;
        for (const auto& [k, v] : r.items()) {
          std::cout << absl::StrFormat(" %s x%.2f", k, v.get<double>());
        }
        std::cout << "\n";
      }
    }
  }
  return options->expect_tasks > 0 && !report.expect_reached ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The children receive files as an agent does, with an agent's malloc settings.
  zintra::utils::KeepMessageBuffers();
  return Main(argc, argv);
}
