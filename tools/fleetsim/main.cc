// fleetsim: plays N child agents against a proxy on this host and prints what it measured as
// one JSON object.
//
//   fleetsim --target 127.0.0.1:6027 --agents 500 --duration 60 --upload-interval 10
//            --ca conf/ca.crt --cert conf/agent.crt --key conf/agent.key
//            --server-name zintra-center
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "absl/strings/numbers.h"
#include "lib/grpcutils/creds.h"
#include "lib/zintrasync/context.h"
#include "tools/fleetsim/sim.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: fleetsim --target HOST:PORT --ca FILE --cert FILE --key FILE\n"
               "                [--server-name NAME] [--agents N] [--duration SECONDS]\n"
               "                [--upload-interval SECONDS] [--crypto-key-env VAR]\n"
               "The target must be a loopback address; at most %d agents for at most one "
               "hour.\n",
               zintra::fleetsim::kMaxAgents);
}

bool ParseInt(const char* text, int* out) { return absl::SimpleAtoi(text, out); }

}  // namespace

int main(int argc, char** argv) {
  zintra::fleetsim::SimOptions o;
  zintra::grpcutils::CredsConf cc;
  int duration = 10, interval = 5;
  static const option kOptions[] = {
      {"target", required_argument, nullptr, 't'},
      {"agents", required_argument, nullptr, 'n'},
      {"duration", required_argument, nullptr, 'd'},
      {"upload-interval", required_argument, nullptr, 'i'},
      {"ca", required_argument, nullptr, 'a'},
      {"cert", required_argument, nullptr, 'c'},
      {"key", required_argument, nullptr, 'k'},
      {"server-name", required_argument, nullptr, 's'},
      {"crypto-key-env", required_argument, nullptr, 'e'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  for (int ch; (ch = getopt_long(argc, argv, "t:n:d:i:a:c:k:s:e:h", kOptions, nullptr)) != -1;) {
    switch (ch) {
      case 't': o.target = optarg; break;
      case 'n':
        if (!ParseInt(optarg, &o.agents)) return Usage(), 2;
        break;
      case 'd':
        if (!ParseInt(optarg, &duration)) return Usage(), 2;
        break;
      case 'i':
        if (!ParseInt(optarg, &interval)) return Usage(), 2;
        break;
      case 'a': cc.ca_path = optarg; break;
      case 'c': cc.cert_path = optarg; break;
      case 'k': cc.key_path = optarg; break;
      case 's': cc.name = optarg; break;
      case 'e': {
        // The passphrase of encrypted key files comes from the environment, never argv.
        const char* v = std::getenv(optarg);
        cc.key = v ? v : "";
        break;
      }
      default: return Usage(), ch == 'h' ? 0 : 2;
    }
  }
  o.duration = absl::Seconds(duration);
  o.upload_interval = absl::Seconds(interval);
  absl::StatusOr<zintra::grpcutils::GrpcCreds> creds = zintra::grpcutils::GetGrpcCreds(cc);
  if (!creds.ok()) {
    std::cerr << "init tls config fail: " << creds.status().message() << "\n";
    return 1;
  }
  o.creds = creds->channel;
  o.args = zintra::grpcutils::ClientChannelArgs(cc);
  absl::StatusOr<zintra::fleetsim::SimReport> r =
      zintra::fleetsim::RunFleet(o, zintra::zintrasync::Context::Background());
  if (!r.ok()) {
    std::cerr << r.status().message() << "\n";
    return 1;
  }
  std::cout << r->ToJson().dump() << "\n";
  return 0;
}
