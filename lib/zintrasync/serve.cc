#include "lib/zintrasync/serve.h"

#include <thread>
#include <utility>

#include "absl/synchronization/mutex.h"
#include "lib/zintrasync/thread_name.h"

namespace zintra::zintrasync {

ServeResult ServeUntilDone(const ContextPtr& ctx, const std::function<absl::Status()>& serve,
                           std::function<absl::Status()> stop) {
  absl::Mutex mu;
  bool served = false;  // guarded by mu: once set, no stop starts
  std::thread stopper;  // started under mu
  absl::Status stop_status;
  ServeResult result;
  {
    const Context::CallbackRegistration start_stop = ctx->OnCancel([&] {
      absl::MutexLock lock(&mu);
      if (served) return;
      stopper = std::thread([&] {
        NameThisThread("stopper");
        stop_status = stop();
      });
    });
    result.served = serve();
    absl::MutexLock lock(&mu);
    served = true;
  }  // the registration is gone: a callback that was running has returned
  if (stopper.joinable()) {
    stopper.join();
    result.stopped = std::move(stop_status);
  }
  return result;
}

}  // namespace zintra::zintrasync
