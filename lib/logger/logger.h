// Structured JSON-line logger with one process-wide level.
//
// Every line is one JSON object: level, ts, [logger], [caller], msg, then the call's fields in
// call order. Fields are typed (text, integer, fraction, switch, error, duration, list of
// texts, any JSON value) and written through this API only, never formatted by hand.
//
//   log.Info("child process exit normally");
//   log.Error("fork fail", {{"error", status}, {"pid", getpid()}});
//
// The level is shared by every Logger of the process (SetLevel/GetLevel) and read atomically
// on each call. Thread-safe: lines written to one output never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "nlohmann/json.hpp"

namespace zintra::logger {

enum class Level : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4 };

// The source position of a logging call. std::source_location is missing from clang 14 with
// libstdc++ 12 (the fuzz and thread-safety builds), so the compiler builtins both support are
// used instead.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          int line = __builtin_LINE()) {
    return SourceLocation{file, line};
  }
  constexpr const char* file_name() const { return file_; }
  constexpr int line() const { return line_; }

  const char* file_ = "";
  int line_ = 0;
};

// One typed field. The value is held as JSON; the constructors fix the encoding of each type:
// an absl::Status is written as its message text, a duration as fractional seconds.
struct Field {
  Field(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, const char* v) : key(k), value(std::string(v ? v : "")) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, bool v) : key(k), value(v) {}
  Field(std::string_view k, int v) : key(k), value(v) {}
  Field(std::string_view k, long v) : key(k), value(v) {}
  Field(std::string_view k, long long v) : key(k), value(v) {}
  Field(std::string_view k, unsigned v) : key(k), value(v) {}
  Field(std::string_view k, unsigned long v) : key(k), value(v) {}
  Field(std::string_view k, unsigned long long v) : key(k), value(v) {}
  Field(std::string_view k, double v) : key(k), value(v) {}
  Field(std::string_view k, const absl::Status& s) : key(k), value(StatusText(s)) {}
  Field(std::string_view k, absl::Duration d) : key(k), value(absl::ToDoubleSeconds(d)) {}
  Field(std::string_view k, const std::vector<std::string>& v) : key(k), value(v) {}
  Field(std::string_view k, nlohmann::json v) : key(k), value(std::move(v)) {}

  static std::string StatusText(const absl::Status& s) {
    return s.ok() ? std::string() : std::string(s.message());
  }

  std::string key;
  nlohmann::json value;
};

using Fields = std::initializer_list<Field>;

// Where encoded lines go. Write receives one complete line including its trailing "\n" (or,
// from a BufferedSink, several). Flush sends what the sink still holds back, if anything.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual absl::Status Write(std::string_view line) = 0;
  virtual absl::Status Flush() { return absl::OkStatus(); }
};

// Standard error, shared by every logger that writes there so that lines never interleave. A
// BufferedSink (deferred.h): lines written inside a DeferWrites scope go out when it ends.
std::shared_ptr<Sink> StderrSink();

class Logger {
 public:
  using Clock = std::function<absl::Time()>;

  // `name` empty: no "logger" key. `debug`: record the caller of each line. Times are the
  // local time of the process (TZ).
  Logger(std::shared_ptr<Sink> sink, bool debug, std::string name = "");
  // With the time source and zone of the "ts" key given, for tests; no zone: local time (TZ).
  Logger(std::shared_ptr<Sink> sink, bool debug, std::string name, Clock now,
         std::optional<absl::TimeZone> zone = std::nullopt);

  void Debug(std::string_view msg, Fields fields = {},
             const SourceLocation& loc = SourceLocation::current()) const {
    Log(Level::kDebug, msg, fields, loc);
  }
  void Info(std::string_view msg, Fields fields = {},
            const SourceLocation& loc = SourceLocation::current()) const {
    Log(Level::kInfo, msg, fields, loc);
  }
  void Warn(std::string_view msg, Fields fields = {},
            const SourceLocation& loc = SourceLocation::current()) const {
    Log(Level::kWarn, msg, fields, loc);
  }
  void Error(std::string_view msg, Fields fields = {},
             const SourceLocation& loc = SourceLocation::current()) const {
    Log(Level::kError, msg, fields, loc);
  }
  // Writes the line at level FATAL whatever the shared level is, then exits with status 1 at
  // once (_exit: no exit handlers or static destructors run, as the process may be stuck).
  [[noreturn]] void Fatal(std::string_view msg, Fields fields = {},
                          const SourceLocation& loc = SourceLocation::current()) const;

  // Same as above with fields built at run time.
  void Log(Level level, std::string_view msg, const std::vector<Field>& fields,
           const SourceLocation& loc = SourceLocation::current()) const;
  void Log(Level level, std::string_view msg, Fields fields,
           const SourceLocation& loc = SourceLocation::current()) const;

  bool Enabled(Level level) const;
  bool debug() const { return debug_; }

 private:
  std::string Encode(Level level, std::string_view msg, const Field* begin, const Field* end,
                     const SourceLocation& loc) const;

  std::shared_ptr<Sink> sink_;
  const bool debug_;
  const std::string name_;
  const Clock now_;
  const std::optional<absl::TimeZone> zone_;  // none: the local time of the process
};

// Opens a logger as the agent's configuration describes it: `path` empty writes to standard
// error, otherwise to a size-rotating file (RotatingFile: `size_mb` per file, 0 = 100;
// `backups` rotated files kept, 0 = all; rotated files older than `age_days` removed,
// 0 = never), behind a BufferedSink (deferred.h). A missing file's directory is created first
// (with parents, rwxr-xr-x). With
// `debug` the shared level becomes debug and lines carry "caller"; otherwise SetLevel(level)
// and its error is returned.
absl::StatusOr<std::shared_ptr<Logger>> GetLogger(const std::string& path, int size_mb, int backups,
                                                  int age_days, bool debug,
                                                  const std::string& level);

// Accepts exactly "debug", "info", "warn", "error"; otherwise "unknown log level: %s".
absl::Status SetLevel(std::string_view level);
// "debug", "info", "warn" or "error".
std::string GetLevel();

// A logger on standard error without caller annotation, for use before the configured logs
// exist and in tools.
const Logger& StderrLogger();

}  // namespace zintra::logger
