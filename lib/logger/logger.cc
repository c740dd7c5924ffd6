#include "lib/logger/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "fmt/format.h"
#include "lib/logger/deferred.h"
#include "lib/logger/rotating_file.h"

namespace zintra::logger {
namespace {

// Holds 0 to 3, never kFatal, so GetLevel can use it as an index into kLevelNames. Relaxed access
// is enough because no other data is published through it.
std::atomic<int> g_level{static_cast<int>(Level::kInfo)};

constexpr const char* kLevelNames[] = {"debug", "info", "warn", "error"};
// Indexed by the value of Level, so the order must match the enum.
constexpr const char* kLevelKeys[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

// Writes whole lines to a descriptor, one at a time.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

  absl::Status Write(std::string_view line) override {
    absl::MutexLock lock(&mu_);
    while (!line.empty()) {
      // write may accept only part of the line; the loop sends the rest while the lock keeps other
      // lines out.
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        // A signal arrived before anything was written, so the same bytes are tried again.
        if (errno == EINTR) continue;
        return absl::InternalError(fmt::format("write log: {}", std::strerror(errno)));
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    return absl::OkStatus();
  }

 private:
  // Not closed by this class; it stays open when the sink goes away.
  const int fd_;
  absl::Mutex mu_;  // keeps lines whole when they exceed what one write(2) takes
};

// True for text the JSON encoder writes between quotes unchanged: printable ASCII but for the
// quote and the backslash. Most log texts are such, and are then written without the encoder.
bool NeedsNoEscape(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// JSON text of `s`; invalid UTF-8 is replaced rather than failing the line.
void AppendJsonString(std::string* out, std::string_view s) {
  if (NeedsNoEscape(s)) {
    out->push_back('"');
    out->append(s);
    out->push_back('"');
    return;
  }
  *out +=
      nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// JSON text of a field's value.
void AppendJsonValue(std::string* out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return AppendJsonString(out, v.get_ref<const std::string&>());
    case nlohmann::json::value_t::number_integer:
      fmt::format_to(std::back_inserter(*out), "{}", v.get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(*out), "{}", v.get<uint64_t>());
      return;
    case nlohmann::json::value_t::boolean:
      *out += v.get<bool>() ? "true" : "false";
      return;
    default:
      *out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

// "2021-03-04T05:06:07.089+0800", or "...Z" where the offset is zero. Without `zone`, the
// local time as the C library has it, which understands every form TZ takes (zone names and
// POSIX rules such as "XYZ-5:30").
void AppendTime(std::string* out, absl::Time t, const std::optional<absl::TimeZone>& zone) {
  long offset = 0;
  if (zone.has_value()) {
    *out += absl::FormatTime("%Y-%m-%dT%H:%M:%E3S", t, *zone);
    offset = zone->At(t).offset;
  } else {
    const std::time_t secs = static_cast<std::time_t>(absl::ToUnixSeconds(t));  // rounds down
    const int64_t millis = absl::ToInt64Milliseconds(t - absl::FromTimeT(secs));
    // The date and time to the second change once a second: each thread keeps the last ones it
    // wrote, for the TZ they were made under.
    thread_local std::time_t cached_secs = -1;
    thread_local std::string cached_tz;
    thread_local std::string cached_text;
    thread_local long cached_offset = 0;
    const char* tz = std::getenv("TZ");
    const bool has_tz = tz != nullptr;
    // A leading NUL marks "TZ unset", which no value of TZ can be.
    const std::string_view tz_key = has_tz ? std::string_view(tz) : std::string_view("\0", 1);
    if (secs != cached_secs || tz_key != cached_tz) {
      std::tm tm{};
      localtime_r(&secs, &tm);
      cached_text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      cached_offset = tm.tm_gmtoff;
      cached_tz = std::string(tz_key);
      cached_secs = secs;
    }
    *out += cached_text;
    char ms[5] = {'.', static_cast<char>('0' + millis / 100),
                  static_cast<char>('0' + millis / 10 % 10), static_cast<char>('0' + millis % 10),
                  '\0'};
    *out += ms;
    offset = cached_offset;
  }
  if (offset == 0) {
    *out += 'Z';
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset) / 60;
  *out += fmt::format("{}{:02d}{:02d}", sign, offset / 60, offset % 60);
}

// "dir/file.cc:12": the last directory and the file name.
void AppendCaller(std::string* out, const SourceLocation& loc) {
  std::string_view file = loc.file_name();
  // "/src/lib/limit/qps.cc" is cut to "limit/qps.cc"; a path with fewer than two slashes stays
  // whole. The slash > 0 test keeps slash - 1 from wrapping round to npos.
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    size_t dir = file.rfind('/', slash - 1);
    if (dir != std::string_view::npos) file.remove_prefix(dir + 1);
  }
  *out += fmt::format("{}:{}", file, loc.line());
}

}  // namespace

std::shared_ptr<Sink> StderrSink() {
  static const std::shared_ptr<Sink>* sink =
      new std::shared_ptr<Sink>(std::make_shared<BufferedSink>(std::make_shared<FdSink>(2)));
  return *sink;
}

Logger::Logger(std::shared_ptr<Sink> sink, bool debug, std::string name)
    : Logger(std::move(sink), debug, std::move(name), absl::Now) {}

Logger::Logger(std::shared_ptr<Sink> sink, bool debug, std::string name, Clock now,
               std::optional<absl::TimeZone> zone)
    : sink_(std::move(sink)),
      debug_(debug),
      name_(std::move(name)),
      now_(std::move(now)),
      zone_(zone) {}

bool Logger::Enabled(Level level) const {
  return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed);
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Field>& fields,
                 const SourceLocation& loc) const {
  if (!Enabled(level)) return;
  // An empty list is passed as two null pointers, which the loop in Encode treats as no fields.
  const Field* begin = fields.empty() ? nullptr : fields.data();
  // A failed write drops the line; there is nowhere better to report it.
  (void)sink_->Write(Encode(level, msg, begin, begin + fields.size(), loc));
}

void Logger::Log(Level level, std::string_view msg, Fields fields,
                 const SourceLocation& loc) const {
  if (!Enabled(level)) return;
  (void)sink_->Write(Encode(level, msg, fields.begin(), fields.end(), loc));
}

void Logger::Fatal(std::string_view msg, Fields fields, const SourceLocation& loc) const {
  (void)sink_->Write(Encode(Level::kFatal, msg, fields.begin(), fields.end(), loc));
  (void)sink_->Flush();  // this thread may be deferring its writes
  ::_exit(1);
}

std::string Logger::Encode(Level level, std::string_view msg, const Field* begin, const Field* end,
                           const SourceLocation& loc) const {
  std::string out;
  out.reserve(128 + msg.size());
  out += "{\"level\":\"";
  out += kLevelKeys[static_cast<int>(level)];
  out += "\",\"ts\":\"";
  AppendTime(&out, now_(), zone_);
  out += '"';
  if (!name_.empty()) {
    out += ",\"logger\":";
    AppendJsonString(&out, name_);
  }
  if (debug_) {
    out += ",\"caller\":\"";
    AppendCaller(&out, loc);
    out += '"';
  }
  out += ",\"msg\":";
  AppendJsonString(&out, msg);
  for (const Field* f = begin; f != end; ++f) {
    out += ',';
    AppendJsonString(&out, f->key);
    out += ':';
    AppendJsonValue(&out, f->value);
  }
  out += "}\n";
  return out;
}

absl::Status SetLevel(std::string_view level) {
  // The index in kLevelNames is the enum value: "warn" is found at 2 and stored as kWarn. An
  // unknown name leaves the level as it was.
  for (int i = 0; i < 4; ++i) {
    if (level == kLevelNames[i]) {
      g_level.store(i, std::memory_order_relaxed);
      return absl::OkStatus();
    }
  }
  return absl::InvalidArgumentError(fmt::format("unknown log level: {}", level));
}

std::string GetLevel() { return kLevelNames[g_level.load(std::memory_order_relaxed)]; }

const Logger& StderrLogger() {
  static const Logger* logger = new Logger(StderrSink(), false);
  return *logger;
}

absl::StatusOr<std::shared_ptr<Logger>> GetLogger(const std::string& path, int size_mb, int backups,
                                                  int age_days, bool debug,
                                                  const std::string& level) {
  std::shared_ptr<Sink> sink;
  if (path.empty()) {
    sink = StderrSink();
  } else {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        return absl::InternalError(fmt::format("stat {}: {}", path, std::strerror(errno)));
      }
      std::string dir = std::filesystem::path(path).parent_path().string();
      if (!dir.empty()) {
        if (absl::Status s = MakeLogDir(dir); !s.ok()) return s;
      }
    }
    RotatingFileOptions options;
    options.path = path;
    options.max_bytes = static_cast<int64_t>(size_mb > 0 ? size_mb : 100) * 1048576;
    options.backups = backups;
    options.age_days = age_days;
    sink = std::make_shared<BufferedSink>(std::make_shared<RotatingFile>(std::move(options)));
  }
  if (debug) {
    g_level.store(static_cast<int>(Level::kDebug), std::memory_order_relaxed);
  } else if (absl::Status s = SetLevel(level); !s.ok()) {
    return s;
  }
  return std::make_shared<Logger>(std::move(sink), debug);
}

}  // namespace zintra::logger
