#include "lib/metric/metric.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "lib/logger/logger.h"
#include "prometheus/text_serializer.h"

namespace zintra::metric {
namespace {

// Goes before names given to NewGauge, so "jobs" becomes "zintra_jobs". The process figures keep
// their conventional names without it.
constexpr std::string_view kPrefix = "zintra_";

struct GaugeNames {
  absl::Mutex mu;
  std::set<std::string> names ABSL_GUARDED_BY(mu);
};

GaugeNames& Names() {
  static GaugeNames* n = new GaugeNames;
  return *n;
}

// Builds a family with a single unlabelled sample. Any type other than Counter is stored as a
// gauge.
prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return prometheus::MetricFamily{std::move(name), std::move(help), type, {m}};
}

// Reads to the end of the stream, since files in /proc report a size of zero. A file that cannot
// be opened gives an empty string.
std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The metrics of this process as /proc shows them now; what cannot be read is left out.
std::vector<prometheus::MetricFamily> ProcessMetrics() {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));

  // /proc/self/stat: the command name (in parentheses, may hold spaces) is field 2; the
  // fields after it are numbered from 3.
  std::string stat = ReadFile("/proc/self/stat");
  size_t close = stat.rfind(')');
  if (close != std::string::npos && ticks > 0) {
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> f;
    for (std::string tok; fields >> tok;) f.push_back(tok);
    auto field = [&](size_t n) { return std::stod(f.at(n - 3)); };
    try {
      out.push_back(Family("process_cpu_seconds_total",
                           "Total user and system CPU time spent in seconds.", MetricType::Counter,
                           (field(14) + field(15)) / ticks));
      out.push_back(Family("process_threads", "Number of OS threads in the process.",
                           MetricType::Gauge, field(20)));
      out.push_back(Family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                           MetricType::Gauge, field(23)));
      out.push_back(Family("process_resident_memory_bytes", "Resident memory size in bytes.",
                           MetricType::Gauge, field(24) * page));
      std::istringstream proc_stat(ReadFile("/proc/stat"));
      for (std::string line; std::getline(proc_stat, line);) {
        if (line.rfind("btime ", 0) == 0) {
          out.push_back(Family("process_start_time_seconds",
                               "Start time of the process since unix epoch in seconds.",
                               MetricType::Gauge, std::stod(line.substr(6)) + field(22) / ticks));
          break;
        }
      }
    } catch (const std::exception&) {
      // A /proc layout this code does not know: serve what was read.
    }
  }

  std::error_code ec;
  size_t fds = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }
  if (!ec) {
    out.push_back(Family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                         static_cast<double>(fds)));
  }
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    out.push_back(Family("process_max_fds", "Maximum number of open file descriptors.",
                         MetricType::Gauge, static_cast<double>(lim.rlim_cur)));
  }
  return out;
}

}  // namespace

prometheus::Registry& DefaultRegistry() {
  static prometheus::Registry* r = new prometheus::Registry;  // gauges live until exit
  return *r;
}

prometheus::Gauge& NewGauge(std::string_view name, std::string_view help) {
  return NewGauge(name, help, {});
}

prometheus::Gauge& NewGauge(std::string_view name, std::string_view help,
                            const std::map<std::string, std::string>& labels) {
  std::string full = std::string(kPrefix) + std::string(name);
  {
    GaugeNames& n = Names();
    absl::MutexLock lock(&n.mu);
    if (n.names.insert(full).second) {
      try {
        return prometheus::BuildGauge()
            .Name(full)
            .Help(std::string(help))
            .Register(DefaultRegistry())
            .Add(labels);
      } catch (const std::exception& e) {
        n.names.erase(full);
        logger::StderrLogger().Fatal("create gauge fail", {{"name", full}, {"error", e.what()}});
      }
    }
  }
  logger::StderrLogger().Fatal("gauge already exists", {{"name", full}});
}

http::Handler MetricsHandler() {
  return [](const http::Request&, http::ResponseWriter& w) {
    // Registered gauges come first in the output, then the process figures.
    std::vector<prometheus::MetricFamily> families = DefaultRegistry().Collect();
    std::vector<prometheus::MetricFamily> process = ProcessMetrics();
    families.insert(families.end(), std::make_move_iterator(process.begin()),
                    std::make_move_iterator(process.end()));
    w.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.Write(prometheus::TextSerializer().Serialize(families));
  };
}

}  // namespace zintra::metric
