// ConfigServer: the proxy's Config service, answered from the config manager's caches (which
// fetch upstream with the call's hop count when they miss). The manager may go upstream, so
// every call runs on the worker pool, never on a gRPC callback thread.
//
// Thread-safe; holds no state of its own. `env` and `config` must outlive it.
#pragma once

#include "agent/rpc/remote/common.h"
#include "agent/rpc/remote/deps.h"
#include "pb/remote/config.grpc.pb.h"

namespace zintra::remoterpc {

class ConfigServer final : public ::remote::Config::CallbackService {
 public:
  ConfigServer(const HandlerEnv& env, ConfigSource& config) : env_(env), config_(config) {}

  grpc::ServerUnaryReactor* GetVersion(grpc::CallbackServerContext* ctx,
                                       const ::remote::AgentID* req,
                                       ::remote::ConfigVersion* rep) override;
  grpc::ServerUnaryReactor* GetIndex(grpc::CallbackServerContext* ctx,
                                     const ::remote::ConfigVersion* req,
                                     ::remote::ConfigIndex* rep) override;
  grpc::ServerUnaryReactor* GetConfig(grpc::CallbackServerContext* ctx,
                                      const ::remote::ConfigRequest* req,
                                      ::remote::ConfigResponse* rep) override;

 private:
  const HandlerEnv& env_;
  ConfigSource& config_;
};

}  // namespace zintra::remoterpc
