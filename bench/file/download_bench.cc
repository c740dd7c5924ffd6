// Download throughput of the file manager against md5sum of the same file, in one run.
//
// A 1 GiB file of pseudo-random bytes is written to a scratch directory, md5sum reads it (the
// baseline, which also gives the file's address), then the file manager downloads it from the
// fake central server over mutual TLS (64 KiB chunks on the sender, read from the file) into a
// store in the same directory, checking size and MD5 as it streams. Everything is removed at
// the end. Target: download throughput >= 0.5 x md5sum throughput. For reference the run also
// measures the same File.Get stream read and discarded (the transport's own ceiling).
//
// Usage: bench_file_download [size in MiB, default 1024]
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "agent/manager/file/manager.h"
#include "agent/upstream/conn/conn.h"
#include "grpcpp/create_channel.h"
#include "lib/grpcutils/creds.h"
#include "lib/logger/logger.h"
#include "lib/zintrasync/context.h"
#include "pb/remote/file.grpc.pb.h"
#include "test/certs/client_conf.h"
#include "test/certs/testcerts.h"
#include "test/fakeupstream/fake_upstream.h"

namespace zintra {
namespace {

class NoConfig final : public file::ConfigSource {
 public:
  std::vector<std::string> GetFiles() override { return {}; }
  absl::StatusOr<std::optional<std::map<std::string, std::string>>> GetConfigBySystem(
      const std::string&) override {
    return std::optional<std::map<std::string, std::string>>();
  }
};

// One mutual-TLS channel to the fake server, handed out as the connection contract says.
class BenchConn final : public upstream::ConnProvider {
 public:
  BenchConn(const std::string& address, std::shared_ptr<grpc::Channel> channel)
      : conn_(std::make_shared<upstream::ServerConn>(address, std::move(channel), 3)) {}
  absl::StatusOr<upstream::ConnUse> GetConn() override {
    conn_->AddUser();
    return upstream::ConnUse{conn_, conn_->conn()};
  }

 private:
  std::shared_ptr<upstream::ServerConn> conn_;
};

class NullSink final : public logger::Sink {
 public:
  absl::Status Write(std::string_view) override { return absl::OkStatus(); }
};

std::string RunMd5sum(const std::string& path) {
  const std::string cmd = "md5sum '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[256] = {0};
  const size_t n = ::fread(buf, 1, sizeof(buf) - 1, p);
  ::pclose(p);
  return std::string(buf, n).substr(0, 32);
}

int Main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int64_t size = mib * 1024 * 1024;
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench_file.XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  const std::string src = dir + "/content";
  {
    std::ofstream out(src, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    for (int64_t i = 0; i < mib; ++i) {
      for (uint64_t& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
  }
  RunMd5sum(src);  // warm the page cache for both readers alike
  absl::Time t0 = absl::Now();
  const std::string md5 = RunMd5sum(src);
  const absl::Duration md5_time = absl::Now() - t0;

  const testcerts::Certs& certs = testcerts::Get();
  fakeupstream::Options o;
  o.ca_path = certs.ca_crt;
  o.cert_path = certs.server_crt;
  o.key_path = certs.server_key;
  auto server = fakeupstream::FakeUpstream::Start(o);
  if (!server.ok()) {
    std::cerr << "fake upstream: " << server.status() << "\n";
    return 1;
  }
  const std::string address = "zintra://bench/big." + std::to_string(size) + "." + md5;
  fakeupstream::FileSpec spec;
  spec.content_path = src;
  spec.chunk_size = 64 * 1024;
  (*server)->AddFile(address, spec);

  const grpcutils::CredsConf cc = testcerts::AgentClientConf();
  auto creds = grpcutils::GetGrpcCreds(cc);
  if (!creds.ok()) {
    std::cerr << "client credentials: " << creds.status() << "\n";
    return 1;
  }
  grpc::ChannelArguments args = grpcutils::ClientChannelArgs(cc);
  BenchConn conn((*server)->address(),
                 grpc::CreateCustomChannel((*server)->address(), creds->channel, args));
  {
    // Connect (TLS handshake) outside the measured time.
    auto use = conn.GetConn();
    if (use.ok()) {
      use->conn->WaitForConnected(absl::ToChronoTime(absl::Now() + absl::Seconds(5)));
      use->server_conn->UserDone();
    }
  }

  // The transport alone: the same stream, read and dropped.
  absl::Duration raw_time;
  {
    auto use = conn.GetConn();
    if (!use.ok()) return 1;
    auto stub = remote::File::NewStub(use->conn);
    grpc::ClientContext rc;
    remote::FilePath req;
    req.set_path(address);
    t0 = absl::Now();
    auto rd = stub->Get(&rc, req);
    remote::FileContent m;
    int64_t got = 0;
    while (rd->Read(&m)) got += static_cast<int64_t>(m.chunk().size());
    const grpc::Status st = rd->Finish();
    raw_time = absl::Now() - t0;
    use->server_conn->UserDone();
    if (!st.ok() || got != size) {
      std::cerr << "raw stream: " << st.error_message() << " " << got << "\n";
      return 1;
    }
  }

  NoConfig config;
  logger::Logger log(std::make_shared<NullSink>(), false);
  file::Settings settings;
  settings.root_dirs = {dir + "/store"};
  std::filesystem::create_directories(settings.root_dirs[0]);
  settings.fetch_worker = 1;
  file::FileManager mgr(conn, config, settings, log);
  auto ctx = zintrasync::Context::WithCancel(zintrasync::Context::Background());
  std::thread runner([&] { (void)mgr.Run(ctx); });

  t0 = absl::Now();
  mgr.PushNewFiles({address});
  bool ok = false;
  while (absl::Now() - t0 < absl::Minutes(5)) {
    auto info = mgr.store().Stat(address);
    if (info.ok() && info->state == zintrafile::FileState::kFileOK && mgr.QueryFetching().empty()) {
      ok = true;
      break;
    }
    absl::SleepFor(absl::Microseconds(200));
  }
  const absl::Duration dl_time = absl::Now() - t0;
  ctx->Cancel();
  runner.join();
  mgr.Stop();  // downloads still under way end here, before their server goes
  (*server)->Shutdown();
  std::filesystem::remove_all(dir);
  if (!ok) {
    std::cerr << "download did not complete\n";
    return 1;
  }

  const double mb = static_cast<double>(size) / (1024 * 1024);
  const double md5_rate = mb / absl::ToDoubleSeconds(md5_time);
  const double dl_rate = mb / absl::ToDoubleSeconds(dl_time);
  const double ratio = dl_rate / md5_rate;
  const double raw_rate = mb / absl::ToDoubleSeconds(raw_time);
  std::printf("file size              %lld MiB\n", static_cast<long long>(mib));
  std::printf("md5sum                 %8.1f MiB/s (%.3f s)\n", md5_rate,
              absl::ToDoubleSeconds(md5_time));
  std::printf("download into store    %8.1f MiB/s (%.3f s)\n", dl_rate,
              absl::ToDoubleSeconds(dl_time));
  std::printf("File.Get stream alone   %8.1f MiB/s (%.3f s, read and dropped)\n", raw_rate,
              absl::ToDoubleSeconds(raw_time));
  std::printf("ratio download/md5sum  %8.2f (target >= 0.50: %s)\n", ratio,
              ratio >= 0.5 ? "met" : "not met");
  return 0;
}

}  // namespace
}  // namespace zintra

int main(int argc, char** argv) { return zintra::Main(argc, argv); }
