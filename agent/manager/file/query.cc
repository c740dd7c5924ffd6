#include "agent/manager/file/query.h"

#include <algorithm>
#include <optional>

#include "absl/strings/str_cat.h"
#include "lib/metric/metric.h"
#include "lib/query/query.h"

namespace zintra::file {

Settings SettingsFromConf(const conf::ConfYaml& c) {
  const conf::SectionFile& f = c.file;
  const auto secs = [](int64_t v) { return absl::Seconds(std::max<int64_t>(v, 0)); };
  Settings s;
  for (const std::string& d : f.root_dirs) {
    if (!d.empty() && d[0] == '~') {
      s.root_dirs.push_back(d);
    } else {
      s.root_dirs.push_back(conf::GetAbsPath(c.root_dir, d));
    }
  }
  s.root_dirs.push_back(c.root_dir + "/var");
  s.chunk_size = std::max<int64_t>(f.chunk_size, 1);
  s.read_wait = absl::Milliseconds(std::max<int64_t>(f.read_wait_ms, 0));
  s.fetch_queue_size = static_cast<size_t>(std::max<int64_t>(f.fetch_queue_size, 0));
  s.fetch_worker = static_cast<int>(std::clamp<int64_t>(f.fetch_worker, 1, 10000));
  s.fetch_queue_timeout = secs(f.fetch_queue_timeout);
  s.max_age = secs(f.max_age);
  s.clean_interval = secs(f.clean_interval);
  s.sync_interval = secs(f.sync_interval);
  s.write_timeout = f.write_timeout;
  s.fetch_timeout = secs(f.fetch_timeout);
  return s;
}

std::string FetchQueueHelp(size_t fetch_queue_size) {
  return absl::StrCat("Length of fetch queue, max=", fetch_queue_size);
}

Gauges NewGauges(const Settings& settings) {
  prometheus::Gauge& queue =
      metric::NewGauge("file_fetch_queue", FetchQueueHelp(settings.fetch_queue_size));
  prometheus::Gauge& fetching = metric::NewGauge("file_fetching", "Length of fetching task");
  Gauges g;
  g.fetch_queue = [&queue](double v) { queue.Set(v); };
  g.fetching = [&fetching](double v) { fetching.Set(v); };
  return g;
}

void RegisterQueries(FileManager& m) {
  query::RegisterQueryHandler(
      "/file/fetching", "get file in fetching",
      [&m](const http::QueryParams&) -> absl::StatusOr<std::optional<nlohmann::json>> {
        return std::optional<nlohmann::json>(m.QueryFetching());
      });
  query::RegisterQueryHandler(
      "/file/root-dirs", "get all file root dirs",
      [&m](const http::QueryParams&) -> absl::StatusOr<std::optional<nlohmann::json>> {
        return std::optional<nlohmann::json>(m.QueryRootDirs());
      });
}

}  // namespace zintra::file
