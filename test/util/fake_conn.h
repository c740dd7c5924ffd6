// FakeConnProvider: the connection contract over one real channel, for tests of components
// that call upstream. Every GetConn hands out a use of the same ServerConn until the test
// makes the provider unavailable or disables the connection (a disabled connection is
// replaced by a fresh one to the same address at the next GetConn, as AgentUpstream would).
//
//   testutil::UpstreamEnv env = testutil::StartUpstream();   // fake central server, mTLS
//   Manager m(*env.conn, ...);
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "agent/upstream/conn/conn.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/support/channel_arguments.h"

namespace zintra::testutil {

class FakeConnProvider final : public upstream::ConnProvider {
 public:
  // Plain text to `address`.
  explicit FakeConnProvider(std::string address);
  // `creds` with `args` (for TLS: the expected server name) to `address`.
  FakeConnProvider(std::string address, std::shared_ptr<grpc::ChannelCredentials> creds,
                   grpc::ChannelArguments args, int64_t max_fail = 3);

  absl::StatusOr<upstream::ConnUse> GetConn() override ABSL_LOCKS_EXCLUDED(mu_);

  // While unavailable, GetConn fails UNAVAILABLE with "no avaliable connection".
  void SetAvailable(bool available) ABSL_LOCKS_EXCLUDED(mu_);
  // Fires the current connection's disabled signal, as max_fail failures would.
  void Disable() ABSL_LOCKS_EXCLUDED(mu_);
  // The connection handed out now (a new one after Disable and the next GetConn).
  std::shared_ptr<upstream::ServerConn> Current() const ABSL_LOCKS_EXCLUDED(mu_);

  // GetConn calls that handed out a use, and uses not released yet (on every connection).
  int64_t Uses() const ABSL_LOCKS_EXCLUDED(mu_);
  int64_t InUse() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  std::shared_ptr<upstream::ServerConn> NewConnLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::string address_;
  const std::shared_ptr<grpc::ChannelCredentials> creds_;
  const grpc::ChannelArguments args_;
  const int64_t max_fail_;

  mutable absl::Mutex mu_;
  bool available_ ABSL_GUARDED_BY(mu_) = true;
  std::shared_ptr<upstream::ServerConn> conn_ ABSL_GUARDED_BY(mu_);
  // Every connection handed out, so that InUse() sees uses of replaced ones too.
  std::vector<std::shared_ptr<upstream::ServerConn>> all_ ABSL_GUARDED_BY(mu_);
  int64_t uses_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace zintra::testutil
