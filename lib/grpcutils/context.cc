#include "lib/grpcutils/context.h"

#include <memory>

#include "absl/status/status.h"
#include "absl/time/time.h"

namespace zintra::grpcutils {

zintrasync::Context::CallbackRegistration BindContext(const zintrasync::ContextPtr& ctx,
                                                      grpc::ClientContext* cc) {
  if (const auto deadline = ctx->Deadline(); deadline.has_value()) {
    cc->set_deadline(absl::ToChronoTime(*deadline));
  }
  for (const auto& [key, value] : ctx->OutgoingMetadata()) cc->AddMetadata(key, value);
  // When the deadline ends the context, gRPC's own deadline (the same instant) ends the call,
  // which then reports DEADLINE_EXCEEDED rather than CANCELLED.
  const bool has_deadline = ctx->Deadline().has_value();
  std::weak_ptr<zintrasync::Context> weak = ctx;
  return ctx->OnCancel([cc, has_deadline, weak] {
    const zintrasync::ContextPtr c = weak.lock();
    if (has_deadline && c != nullptr && absl::IsDeadlineExceeded(c->Err())) return;
    cc->TryCancel();
  });
}

}  // namespace zintra::grpcutils
