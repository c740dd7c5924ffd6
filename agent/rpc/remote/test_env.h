// A proxy server on 127.0.0.1:0 with the test certificates (proxy certificate as server, the
// fleet CA for clients), fake managers behind it and the fake central server as its upstream,
// running until Stop() or destruction; children connect with NewChannel() (agent certificate,
// mutual TLS, a connection of their own).
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "agent/conf/conf.h"
#include "agent/rpc/remote/server.h"
#include "agent/rpc/remote/test_fakes.h"
#include "grpcpp/channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/support/channel_arguments.h"
#include "test/util/memory_log.h"
#include "test/util/upstream_env.h"

namespace zintra::remoterpc::testing {

struct ProxyOptions {
  int64_t qps = 0;  // unlimited
  int64_t max_ttl = 5;
  int64_t chunk_size = 4;
  int64_t read_wait_ms = 5;
  std::string agent_id = "proxy-1";
  int64_t shutdown_timeout = 2;
  int64_t max_data_size = 1 << 20;  // event.max_data_size
  ChildTasks* tasks = nullptr;      // not owned; null: the env's FakeChildTasks
};

class ProxyEnv {
 public:
  explicit ProxyEnv(ProxyOptions options = {});
  ~ProxyEnv();

  // A new client connection to the proxy with the agent certificate.
  std::shared_ptr<grpc::Channel> NewChannel() const { return NewChannelTo(address_); }
  // The same to another server.
  std::shared_ptr<grpc::Channel> NewChannelTo(const std::string& address) const;
  // Cancels the run context and waits for Run(); its result.
  absl::Status Stop();
  bool ok() const { return server_ != nullptr && up.server != nullptr; }

  RemoteRPCServer& server() { return *server_; }
  const std::string& address() const { return address_; }

  testutil::UpstreamEnv up;
  FakeManagers managers;
  FakeChildTasks tasks;
  FakeFiles files;
  std::shared_ptr<testutil::MemorySink> sink;
  std::shared_ptr<logger::Logger> log;

 private:
  conf::ConfYaml conf_;
  std::shared_ptr<grpc::ChannelCredentials> client_creds_;
  grpc::ChannelArguments client_args_;
  std::unique_ptr<RemoteRPCServer> server_;
  std::string address_;
  zintrasync::ContextPtr ctx_;
  std::thread run_;
  absl::Status run_status_;
  bool stopped_ = false;
};

}  // namespace zintra::remoterpc::testing
