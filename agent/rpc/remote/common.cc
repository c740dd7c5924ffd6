#include "agent/rpc/remote/common.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "agent/rpc/remote/deps.h"
#include "agent/rpc/remote/executor.h"
#include "lib/grpcutils/error.h"
#include "lib/rpcserver/interceptors.h"

namespace zintra::remoterpc {

absl::Status EndOfFile() { return absl::OutOfRangeError("EOF"); }

bool IsEndOfFile(const absl::Status& s) {
  return s.code() == absl::StatusCode::kOutOfRange && s.message() == "EOF";
}

grpc::Status NormalError(const absl::Status& s) {
  return grpcutils::GrpcNormalError(std::string(s.message()));
}

grpc::Status PlainError(const absl::Status& s) { return grpcutils::ToGrpcStatus(s); }

grpc::Status HandlerFault() {
  return grpc::Status(grpc::StatusCode::UNKNOWN, std::string(rpcserver::kRuntimeExceptionMessage));
}

grpc::Status BusyError() {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "proxy is busy, please retry later");
}

grpc::ServerUnaryReactor* FinishUnary(grpc::CallbackServerContext* ctx,
                                      const grpc::Status& status) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  reactor->Finish(status);
  return reactor;
}

grpc::ServerUnaryReactor* RateCheck(const HandlerEnv& env, grpc::CallbackServerContext* ctx,
                                    std::string_view method) {
  if (env.qps == nullptr || !env.qps->Limit()) return nullptr;
  return FinishUnary(ctx,
                     grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                  absl::StrCat(std::string(method),
                                               " is rejected by the request rate limit, please "
                                               "retry later")));
}

grpc::ServerUnaryReactor* OffloadUnary(const HandlerEnv& env, grpc::CallbackServerContext* ctx,
                                       std::function<grpc::Status()> body) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  const bool posted = env.executor->TryPost([reactor, body = std::move(body)] {
    grpc::Status status;
    // Exceptions never cross into the worker pool; a throwing body fails the call the way a
    // throwing synchronous handler does, which the recovery stage turns into INTERNAL.
    try {
      status = body();
    } catch (...) {
      status = HandlerFault();
    }
    reactor->Finish(status);
  });
  if (!posted) reactor->Finish(BusyError());
  return reactor;
}

}  // namespace zintra::remoterpc
