// AgentServer: the proxy's Agent service.
//   Ping        answered here; refuses a child whose id is this agent's own ("connect LOOP");
//   GetServer   forwarded upstream with the hop count;
//   GetID       forwarded upstream with the hop count, `remote` filled with the caller's IP;
//   SendStatus  handed to the agent manager with the caller's address and the hop count.
// Forwarded calls use the callback client API: no thread waits for the upstream's answer.
// Their upstream call has no deadline of its own, and is cancelled when the child's call is
// (the child gave up, or the server is stopping), so nothing outlives the call it serves.
//
// Thread-safe; holds no state of its own. `env`, `up` and `agents` must outlive it.
#pragma once

#include "agent/rpc/remote/common.h"
#include "agent/rpc/remote/deps.h"
#include "agent/upstream/conn/conn.h"
#include "pb/remote/agent.grpc.pb.h"

namespace zintra::remoterpc {

class AgentServer final : public ::remote::Agent::CallbackService {
 public:
  AgentServer(const HandlerEnv& env, upstream::ConnProvider& up, StatusSink& agents)
      : env_(env), up_(up), agents_(agents) {}

  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* ctx, const ::remote::AgentID* req,
                                 ::remote::PingRep* rep) override;
  grpc::ServerUnaryReactor* GetID(grpc::CallbackServerContext* ctx, const ::remote::AgentIP* req,
                                  ::remote::AgentID* rep) override;
  grpc::ServerUnaryReactor* GetServer(grpc::CallbackServerContext* ctx,
                                      const ::remote::AgentID* req,
                                      ::remote::ServerAddr* rep) override;
  grpc::ServerUnaryReactor* SendStatus(grpc::CallbackServerContext* ctx,
                                       const ::remote::AgentsStatus* req,
                                       ::remote::SendStatusRep* rep) override;

 private:
  const HandlerEnv& env_;
  upstream::ConnProvider& up_;
  StatusSink& agents_;
};

}  // namespace zintra::remoterpc
