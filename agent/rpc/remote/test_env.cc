#include "agent/rpc/remote/test_env.h"

#include <utility>

#include "grpc/grpc.h"
#include "grpcpp/create_channel.h"
#include "gtest/gtest.h"
#include "lib/grpcutils/creds.h"
#include "test/certs/client_conf.h"
#include "test/certs/testcerts.h"

namespace zintra::remoterpc::testing {

ProxyEnv::ProxyEnv(ProxyOptions o) : up(testutil::StartUpstream()) {
  std::tie(sink, log) = testutil::NewMemoryLogger();
  const testcerts::Certs& certs = testcerts::Get();
  conf::SectionRemote& rc = conf_.rpc.remote;
  rc.address = "127.0.0.1:0";
  rc.ca_path = certs.ca_crt;
  rc.cert_path = certs.proxy_crt;
  rc.key_path = certs.proxy_key;
  rc.qps = o.qps;
  rc.max_ttl = o.max_ttl;
  rc.max_speed = 0;
  rc.iface_percent = 100;  // unlimited, without reading the host's interfaces
  conf_.file.chunk_size = o.chunk_size;
  conf_.file.read_wait_ms = o.read_wait_ms;
  conf_.core.shutdown_timeout = o.shutdown_timeout;
  conf_.event.max_data_size = o.max_data_size;
  conf_.core.crypto_key.clear();

  const grpcutils::CredsConf cc = testcerts::AgentClientConf();
  absl::StatusOr<grpcutils::GrpcCreds> creds = grpcutils::GetGrpcCreds(cc);
  if (!creds.ok()) {
    ADD_FAILURE() << "client creds: " << creds.status();
    return;
  }
  client_creds_ = creds->channel;
  client_args_ = grpcutils::ClientChannelArgs(cc);

  if (!up.server) return;
  RemoteDeps deps{.conf = conf_,
                  .up = *up.conn,
                  .agents = managers,
                  .events = managers,
                  .config = managers,
                  .tasks = o.tasks ? *o.tasks : static_cast<ChildTasks&>(tasks),
                  .files = files,
                  .log = *log,
                  .access_log = *log,
                  .agent_id = [id = o.agent_id] { return id; }};
  auto server = std::make_unique<RemoteRPCServer>(std::move(deps));
  absl::Status s = server->Init(nullptr);
  if (!s.ok()) {
    ADD_FAILURE() << "proxy init: " << s;
    return;
  }
  address_ = server->listener()->address();
  server_ = std::move(server);
  ctx_ = zintrasync::Context::WithCancel(zintrasync::Context::Background());
  run_ = std::thread([this] { run_status_ = server_->Run(ctx_); });
}

ProxyEnv::~ProxyEnv() { Stop().IgnoreError(); }

absl::Status ProxyEnv::Stop() {
  if (!stopped_ && run_.joinable()) {
    ctx_->Cancel();
    run_.join();
  }
  stopped_ = true;
  return run_status_;
}

std::shared_ptr<grpc::Channel> ProxyEnv::NewChannelTo(const std::string& address) const {
  if (!client_creds_) return nullptr;
  grpc::ChannelArguments args = client_args_;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(address, client_creds_, args);
}

}  // namespace zintra::remoterpc::testing
