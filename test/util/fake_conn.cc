#include "test/util/fake_conn.h"

#include <utility>

#include "grpcpp/create_channel.h"

namespace zintra::testutil {

FakeConnProvider::FakeConnProvider(std::string address)
    : FakeConnProvider(std::move(address), grpc::InsecureChannelCredentials(), {}) {}

FakeConnProvider::FakeConnProvider(std::string address,
                                   std::shared_ptr<grpc::ChannelCredentials> creds,
                                   grpc::ChannelArguments args, int64_t max_fail)
    : address_(std::move(address)),
      creds_(std::move(creds)),
      args_(std::move(args)),
      max_fail_(max_fail) {}

std::shared_ptr<upstream::ServerConn> FakeConnProvider::NewConnLocked() {
  grpc::ChannelArguments args = args_;
  // Each connection its own TCP link, as the agent's connections are.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto conn = std::make_shared<upstream::ServerConn>(
      address_, grpc::CreateCustomChannel(address_, creds_, args), max_fail_);
  all_.push_back(conn);
  return conn;
}

absl::StatusOr<upstream::ConnUse> FakeConnProvider::GetConn() {
  absl::MutexLock lock(&mu_);
  if (!available_) return absl::UnavailableError("no avaliable connection");
  if (conn_ == nullptr || conn_->Disabled()) conn_ = NewConnLocked();
  conn_->AddUser();
  ++uses_;
  return upstream::ConnUse{conn_, conn_->conn()};
}

void FakeConnProvider::SetAvailable(bool available) {
  absl::MutexLock lock(&mu_);
  available_ = available;
}

void FakeConnProvider::Disable() {
  absl::MutexLock lock(&mu_);
  if (conn_ != nullptr) conn_->Disable();
}

std::shared_ptr<upstream::ServerConn> FakeConnProvider::Current() const {
  absl::MutexLock lock(&mu_);
  return conn_;
}

int64_t FakeConnProvider::Uses() const {
  absl::MutexLock lock(&mu_);
  return uses_;
}

int64_t FakeConnProvider::InUse() const {
  absl::MutexLock lock(&mu_);
  int64_t n = 0;
  for (const auto& c : all_) n += c->user_count();
  return n;
}

}  // namespace zintra::testutil
