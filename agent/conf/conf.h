// The agent's configuration record.
//
// ConfYaml is filled once at start-up: the built-in default document (DefaultConfYaml()) with
// the operator's YAML file merged over it (lib/config), then adjusted by the command line. It
// is read-only afterwards. Members are named after the YAML keys; sections are nested structs:
//
// Every key is described once, in the field table of fields.cc: its default, its minimum and
// where it lives in the record. The default document, the decoder and the defaults of a
// freshly constructed ConfYaml all come from that table, so a new key is one table line plus
// its member here.
//
//   const conf::ConfYaml& c = conf::Get();
//   c.task.queue_size; c.rpc.local.address; c.upstream.server; c.root_dir;
//
// Keys marked "path" below are resolved with GetAbsPath(c.root_dir, value) where they are used.
//
// Thread-safety: ConfYaml is a plain value. Set() is called once by the entry point before any
// worker starts; Get() may then be called from any thread without locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"

namespace zintra::conf {

struct SectionCore {
  std::string id;  // empty: the agent obtains its id itself
  bool debug{};
  int64_t shutdown_timeout{};  // seconds
  int64_t restart_timeout{};   // seconds
  std::string pid_path{};      // path
  std::string crypto_key{};    // passphrase of encrypted key files; never log it
  bool operator==(const SectionCore&) const = default;
};

struct SectionLog {
  std::string path{};         // path
  std::string access_path{};  // path
  std::string level{};
  int64_t size{};     // MB, 0 means 100
  int64_t backups{};  // 0 keeps all
  int64_t age{};      // days, 0 never by age
  bool operator==(const SectionLog&) const = default;
};

// rpc.local and rpc.controller share these keys; only the address default differs.
struct SectionLocal {
  std::string address{};
  int64_t keepalive_mintime{};   // seconds
  int64_t keepalive_interval{};  // seconds
  int64_t keepalive_timeout{};   // seconds
  int64_t max_recv_size{};       // MB, 0: runtime default
  int64_t max_send_size{};       // MB, 0: runtime default
  int64_t io_threads{};          // rpc.local only; 0: one per CPU of the process's affinity
  bool operator==(const SectionLocal&) const = default;
};

struct SectionController {
  std::string address{};  // path; empty: no controller server
  int64_t keepalive_mintime{};
  int64_t keepalive_interval{};
  int64_t keepalive_timeout{};
  int64_t max_recv_size{};
  int64_t max_send_size{};
  bool operator==(const SectionController&) const = default;
};

struct SectionRemote {
  std::string address;  // empty: not a proxy
  int64_t max_ttl{};
  int64_t keepalive_mintime{};   // seconds
  int64_t keepalive_interval{};  // seconds
  int64_t keepalive_timeout{};   // seconds
  std::string ca_path{};         // path
  std::string cert_path{};       // path
  std::string key_path{};        // path
  int64_t max_recv_size{};       // MB
  int64_t max_send_size{};       // MB
  int64_t qps{};
  int64_t max_speed{};  // bits per second
  int64_t iface_percent{};
  bool operator==(const SectionRemote&) const = default;
};

struct SectionRPC {
  SectionController controller;
  SectionLocal local;
  SectionRemote remote;
  bool operator==(const SectionRPC&) const = default;
};

struct SectionUpstream {
  std::vector<std::string> server{};
  std::vector<std::string> last_server{};
  std::vector<std::string> local_dns{};
  int64_t dns_timeout{};    // seconds
  int64_t ping_interval{};  // seconds; accepted, unused
  int64_t max_fail{};
  int64_t close_timeout{};       // seconds
  int64_t keepalive_interval{};  // seconds
  int64_t keepalive_timeout{};   // seconds
  int64_t conn_retry_wait{};     // seconds
  int64_t max_history_conn{};
  int64_t his_conn_max_age{};         // seconds
  int64_t his_conn_clean_interval{};  // seconds
  std::string ca_path{};              // path
  std::string cert_path{};            // path
  std::string key_path{};             // path
  std::string server_name{};
  bool operator==(const SectionUpstream&) const = default;
};

struct SectionTask {
  int64_t queue_size{};
  int64_t queue_timeout{};  // seconds
  int64_t max_worker{};
  int64_t feedback_interval{};       // seconds
  int64_t return_delay{};            // seconds
  int64_t history_clean_interval{};  // seconds
  int64_t history_max_age{};         // seconds
  std::string history_dir{};         // path
  int64_t shutdown_return_time{};    // seconds
  int64_t shutdown_wait_minutes{};   // minutes
  int64_t metric_interval{};         // seconds
  int64_t max_output_size{};         // MB kept of each of a command's stdout and stderr
  bool operator==(const SectionTask&) const = default;
};

struct SectionAgent {
  int64_t id_sync_interval{};  // seconds
  int64_t upload_interval{};   // seconds
  int64_t upload_delay{};      // seconds
  bool auto_update{};
  int64_t update_interval{};              // seconds
  std::string update_fail_record_path{};  // path
  int64_t update_fail_max{};
  int64_t upload_queue_size{};  // status records waiting for upload; oldest dropped
  bool operator==(const SectionAgent&) const = default;
};

struct SectionFile {
  std::vector<std::string> root_dirs{};  // relative: under root; "~...": as is
  int64_t chunk_size{};                  // bytes
  int64_t read_wait_ms{};                // milliseconds
  int64_t fetch_queue_size{};
  int64_t fetch_worker{};
  int64_t fetch_queue_timeout{};  // seconds
  int64_t max_age{};              // seconds
  int64_t clean_interval{};       // seconds
  int64_t sync_interval{};        // seconds
  int64_t write_timeout{};        // seconds; <= 0 means 5
  int64_t fetch_timeout{};        // seconds
  bool operator==(const SectionFile&) const = default;
};

struct SectionConfig {
  int64_t sync_interval{};   // seconds
  int64_t clean_interval{};  // seconds
  int64_t max_age{};         // seconds
  bool operator==(const SectionConfig&) const = default;
};

struct SectionEvent {
  int64_t buffer_size{};        // per-subscriber buffer capacity
  int64_t buffer_timeout{};     // milliseconds
  int64_t send_buffer_size{};   // bound of the upstream send buffer
  int64_t send_buffer_bytes{};  // bytes, bound of the upstream send buffer
  int64_t max_data_size{};      // bytes of one event's data
  bool operator==(const SectionEvent&) const = default;
};

struct SectionCron {
  int64_t sync_interval{};  // seconds
  bool operator==(const SectionCron&) const = default;
};

struct ConfYaml {
  // Every key at its built-in default; root_dir empty.
  ConfYaml();

  std::string root_dir;  // not a key: set by the entry point before LoadConf
  SectionCore core;
  SectionLog log;
  SectionRPC rpc;
  SectionUpstream upstream;
  SectionTask task;
  SectionAgent agent;
  SectionFile file;
  SectionConfig config;
  SectionEvent event;
  SectionCron cron;
  // Not keys: what LoadConf replaced, one line per key ("task.return_delay 0 is below its
  // minimum 1, using the default 2"), for the entry point to log once the logs are open.
  std::vector<std::string> warnings;
  bool operator==(const ConfYaml&) const = default;
};

// The built-in default document, sections in the order core, log, rpc (controller, local,
// remote), upstream, task, agent, file, config, event, cron. Its values equal the member
// initialisers above.
std::string_view DefaultConfYaml();

// A configuration file is read up to this size; a larger one (or an endless one such as
// /dev/zero) is refused.
inline constexpr size_t kMaxConfFileSize = 4 << 20;

// Merges the YAML file at `path` over `defaults_yaml` and decodes the result into `*conf`.
// `path` empty or missing: the defaults alone. Keys present in neither document keep what
// `*conf` held (root_dir survives). A number below its key's minimum (a zero interval, for
// example) is replaced by the key's default and noted in conf->warnings. Errors: unreadable
// file, a file larger than kMaxConfFileSize, YAML syntax error in either document, a
// right-kind value that cannot be decoded into its member, a listening address
// (rpc.local.address, rpc.remote.address) whose port is not a number from 0 to 65535. On
// error `*conf` is left unchanged.
absl::Status LoadConf(const std::string& path, std::string_view defaults_yaml, ConfYaml* conf);

// Empty `path` -> ""; `root` absolute and `path` relative -> root/path cleaned ("//", "." and
// ".." resolved); otherwise `path` unchanged. Entries of file.root_dirs that begin with "~"
// are used unchanged by their reader and never passed here.
std::string GetAbsPath(std::string_view root, std::string_view path);

// The process-wide record. Get() before Set() returns the built-in defaults.
const ConfYaml& Get();
void Set(ConfYaml conf);

}  // namespace zintra::conf
