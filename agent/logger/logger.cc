#include "agent/logger/logger.h"

#include <grpc/support/log.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "fmt/format.h"

namespace zintra::agentlog {
namespace {

std::atomic<const logger::Logger*> g_event{nullptr};
std::atomic<const logger::Logger*> g_access{nullptr};

// Keeps every logger ever published alive: references to them escape to other threads.
absl::Mutex g_keep_mu;
std::vector<std::shared_ptr<logger::Logger>>& Kept() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_keep_mu) {
  static auto* kept = new std::vector<std::shared_ptr<logger::Logger>>();
  return *kept;
}

void Publish(std::atomic<const logger::Logger*>* slot, std::shared_ptr<logger::Logger> log) {
  const logger::Logger* raw = log.get();
  {
    absl::MutexLock lock(&g_keep_mu);
    Kept().push_back(std::move(log));
  }
  slot->store(raw, std::memory_order_release);
}

int ToInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

absl::StatusOr<std::shared_ptr<logger::Logger>> Open(const conf::ConfYaml& c,
                                                     const std::string& path) {
  return logger::GetLogger(conf::GetAbsPath(c.root_dir, path), ToInt(c.log.size),
                           ToInt(c.log.backups), ToInt(c.log.age), c.core.debug, c.log.level);
}

// "dir/file.cc:12" from gRPC's full source path.
std::string ShortSource(const char* file, int line) {
  std::string_view f = file ? file : "";
  size_t slash = f.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    size_t dir = f.rfind('/', slash - 1);
    if (dir != std::string_view::npos) f.remove_prefix(dir + 1);
  }
  return fmt::format("{}:{}", f, line);
}

// Runs on whatever gRPC thread logs; gRPC holds none of our locks.
void GrpcLog(gpr_log_func_args* args) {
  logger::Level level =
      args->severity == GPR_LOG_SEVERITY_ERROR ? logger::Level::kWarn : logger::Level::kDebug;
  Log().Log(level, "grpc log",
            {{"message", args->message ? args->message : ""},
             {"source", ShortSource(args->file, args->line)}});
}

}  // namespace

absl::Status Init(const conf::ConfYaml& conf) {
  absl::StatusOr<std::shared_ptr<logger::Logger>> event = Open(conf, conf.log.path);
  if (!event.ok()) return event.status();
  Publish(&g_event, *std::move(event));
  absl::StatusOr<std::shared_ptr<logger::Logger>> access = Open(conf, conf.log.access_path);
  if (!access.ok()) return access.status();
  Publish(&g_access, *std::move(access));
  return absl::OkStatus();
}

const logger::Logger& Log() {
  const logger::Logger* l = g_event.load(std::memory_order_acquire);
  return l ? *l : logger::StderrLogger();
}

const logger::Logger& AccessLog() {
  const logger::Logger* l = g_access.load(std::memory_order_acquire);
  return l ? *l : logger::StderrLogger();
}

void RouteGrpcLogs() {
  // gRPC writes nothing until its verbosity is read from the environment, which grpc_init
  // does; read it now so that lines logged before the first channel or server are routed too.
  gpr_log_verbosity_init();
  gpr_set_log_function(GrpcLog);
}

}  // namespace zintra::agentlog
