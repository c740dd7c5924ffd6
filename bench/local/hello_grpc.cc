// Baseline for the local server's gRPC benchmark: a plain gRPC server of local.Status with
// only GetVersion, default settings, its own listening port.
//
// Usage: bench_local_hello_grpc. Listens on 127.0.0.1:0 and prints the port.
#include <cstdio>
#include <memory>

#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server.h"
#include "grpcpp/server_builder.h"
#include "pb/local/status.grpc.pb.h"

class Status final : public local::Status::Service {
  grpc::Status GetVersion(grpc::ServerContext*, const local::VerReq*,
                          local::Version* rep) override {
    rep->set_version("1.0.3");
    return grpc::Status::OK;
  }
};

int main() {
  Status service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  server->Wait();
}
