// fake_upstream: runs FakeUpstream as a process of its own, for trying an agent by hand.
//
//   fake_upstream --ca ca.crt --cert server.crt --key server.key [--address 127.0.0.1:0]
//                 [--id agent-id]
//
// Prints "listening <address>" once serving; stops on SIGINT or SIGTERM.
#include <getopt.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "test/fakeupstream/fake_upstream.h"

int main(int argc, char** argv) {
  zintra::fakeupstream::Options options;
  std::string id;
  const option longopts[] = {
      {"ca", required_argument, nullptr, 'a'},  {"cert", required_argument, nullptr, 'c'},
      {"key", required_argument, nullptr, 'k'}, {"address", required_argument, nullptr, 'l'},
      {"id", required_argument, nullptr, 'i'},  {nullptr, 0, nullptr, 0}};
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
      default:
        std::fprintf(stderr, "usage: %s --ca F --cert F --key F [--address A] [--id ID]\n",
                     argv[0]);
        return 2;
    }
  }
  // Block the stop signals before gRPC starts its threads, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto fake = zintra::fakeupstream::FakeUpstream::Start(options);
  if (!fake.ok()) {
    std::fprintf(stderr, "%s\n", std::string(fake.status().message()).c_str());
    return 1;
  }
  if (!id.empty()) (*fake)->SetAssignIDs({id});
  std::printf("listening %s\n", (*fake)->address().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*fake)->Shutdown();
  return 0;
}
