// Cost of classifying configured files against one stat(2) call, in one run.
//
// 10,000 complete files lie in a store in a scratch directory. Measured per file, best of
// several rounds: stat(2) of the file's path (the baseline), Store::Stat of its address (what
// the sync pass asks for every configured file: parse, place, lstat, classify), and, for
// information, the whole sync pass, which also renews each file's times (through descriptors
// that follow no link). Target: Stat <= 3 x stat(2).
//
// Usage: bench_file_stat [files, default 10000]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "agent/manager/file/manager.h"
#include "lib/logger/logger.h"
#include "lib/zintrafile/file.h"

namespace zintra {
namespace {

class Files final : public file::ConfigSource {
 public:
  explicit Files(std::vector<std::string> files) : files_(std::move(files)) {}
  std::vector<std::string> GetFiles() override { return files_; }
  absl::StatusOr<std::optional<std::map<std::string, std::string>>> GetConfigBySystem(
      const std::string&) override {
    return std::optional<std::map<std::string, std::string>>();
  }

 private:
  std::vector<std::string> files_;
};

class NoUpstream final : public upstream::ConnProvider {
 public:
  absl::StatusOr<upstream::ConnUse> GetConn() override {
    return absl::UnavailableError("no avaliable connection");
  }
};

class NullSink final : public logger::Sink {
 public:
  absl::Status Write(std::string_view) override { return absl::OkStatus(); }
};

constexpr char kMd5[] = "0cc175b9c0f1b6a831c399e269772661";  // MD5 of "a"

template <typename F>
double BestNsPerFile(int rounds, size_t n, F&& f) {
  double best = 1e18;
  for (int r = 0; r < rounds; ++r) {
    const absl::Time t0 = absl::Now();
    f();
    best = std::min(best, absl::ToDoubleNanoseconds(absl::Now() - t0) / static_cast<double>(n));
  }
  return best;
}

int Main(int argc, char** argv) {
  const size_t n = argc > 1 ? static_cast<size_t>(std::atoll(argv[1])) : 10000;
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench_stat.XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  const std::string root = dir + "/root";
  std::vector<std::string> addresses, paths;
  for (size_t i = 0; i < n; ++i) {
    const std::string rel =
        "app" + std::to_string(i % 100) + "/conf/file" + std::to_string(i) + ".1." + kMd5;
    addresses.push_back("zintra://sys/" + rel);
    paths.push_back(root + "/.zintra/sys/" + rel);
    std::filesystem::create_directories(std::filesystem::path(paths.back()).parent_path());
    std::ofstream(paths.back()) << "a";
  }
  zintrafile::Store store({root}, 6);
  Files config(addresses);
  NoUpstream up;
  logger::Logger log(std::make_shared<NullSink>(), false);
  file::Settings settings;
  settings.root_dirs = {root};
  file::FileManager mgr(up, config, settings, log);

  size_t ok = 0;
  const double stat_ns = BestNsPerFile(5, n, [&] {
    for (const std::string& p : paths) {
      struct stat st;
      ok += ::stat(p.c_str(), &st) == 0;
    }
  });
  const double store_ns = BestNsPerFile(5, n, [&] {
    for (const std::string& a : addresses) {
      auto info = store.Stat(a);
      ok += info.ok() && info->state == zintrafile::FileState::kFileOK;
    }
  });
  const double pass_ns = BestNsPerFile(5, n, [&] { mgr.SyncConfigFiles(); });
  std::filesystem::remove_all(dir);
  if (ok != 10 * n) {
    std::fprintf(stderr, "unexpected results: %zu of %zu\n", ok, 10 * n);
    return 1;
  }
  const double ratio = store_ns / stat_ns;
  std::printf("files                      %zu\n", n);
  std::printf("stat(2)                    %8.0f ns/file\n", stat_ns);
  std::printf("Store::Stat                %8.0f ns/file\n", store_ns);
  std::printf("sync pass (stat + touch)   %8.0f ns/file (%.2f x stat)\n", pass_ns,
              pass_ns / stat_ns);
  std::printf("ratio Stat/stat(2)         %8.2f (target <= 3.00: %s)\n", ratio,
              ratio <= 3.0 ? "met" : "not met");
  return 0;
}

}  // namespace
}  // namespace zintra

int main(int argc, char** argv) { return zintra::Main(argc, argv); }
