// The agent's configuration record.
//
// ConfYaml is filled once at start-up: the built-in default document (DefaultConfYaml()) with
// the operator's YAML file merged over it (lib/config), then adjusted by the command line. It
// is read-only afterwards. Members are named after the YAML keys; sections are nested structs:
//
//   const conf::ConfYaml& c = conf::Get();
//   c.task.queue_size; c.rpc.local.address; c.upstream.server; c.root_dir;
//
// Keys marked "path" below are resolved with GetAbsPath(c.root_dir, value) where they are used.
//
// Thread-safety: ConfYaml is a plain value. Set() is called once by the entry point before any
// worker starts; Get() may then be called from any thread without locking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"

namespace zintra::conf {

struct SectionCore {
  std::string id;  // empty: the agent obtains its id itself
  bool debug = false;
  int64_t shutdown_timeout = 30;                      // seconds
  int64_t restart_timeout = 300;                      // seconds
  std::string pid_path = "var/run/zintra-agent.pid";  // path
  std::string crypto_key = "Qm7#Lp2wRt9kV";  // passphrase of encrypted key files; never log it
  bool operator==(const SectionCore&) const = default;
};

struct SectionLog {
  std::string path = "var/log/agent.log";                // path
  std::string access_path = "var/log/agent_access.log";  // path
  std::string level = "info";
  int64_t size = 50;    // MB, 0 means 100
  int64_t backups = 3;  // 0 keeps all
  int64_t age = 7;      // days, 0 never by age
  bool operator==(const SectionLog&) const = default;
};

// rpc.local and rpc.controller share these keys; only the address default differs.
struct SectionLocal {
  std::string address = "127.0.0.1:6026";
  int64_t keepalive_mintime = 1;   // seconds
  int64_t keepalive_interval = 5;  // seconds
  int64_t keepalive_timeout = 2;   // seconds
  int64_t max_recv_size = 100;     // MB, 0: runtime default
  int64_t max_send_size = 0;       // MB, 0: runtime default
  bool operator==(const SectionLocal&) const = default;
};

struct SectionController {
  std::string address = "var/run/agent-controller.sock";  // path; empty: no controller server
  int64_t keepalive_mintime = 1;
  int64_t keepalive_interval = 5;
  int64_t keepalive_timeout = 2;
  int64_t max_recv_size = 100;
  int64_t max_send_size = 0;
  bool operator==(const SectionController&) const = default;
};

struct SectionRemote {
  std::string address;  // empty: not a proxy
  int64_t max_ttl = 5;
  int64_t keepalive_mintime = 1;                 // seconds
  int64_t keepalive_interval = 10;               // seconds
  int64_t keepalive_timeout = 5;                 // seconds
  std::string ca_path = "conf/key/ca.pem";       // path
  std::string cert_path = "conf/key/proxy.pem";  // path
  std::string key_path = "conf/key/proxy.key";   // path
  int64_t max_recv_size = 100;                   // MB
  int64_t max_send_size = 0;                     // MB
  int64_t qps = 20000;
  int64_t max_speed = 5000000000;  // bits per second
  int64_t iface_percent = 50;
  bool operator==(const SectionRemote&) const = default;
};

struct SectionRPC {
  SectionController controller;
  SectionLocal local;
  SectionRemote remote;
  bool operator==(const SectionRPC&) const = default;
};

struct SectionUpstream {
  std::vector<std::string> server = {"zintra-center.example.net:6027"};
  std::vector<std::string> last_server = {"203.0.113.10:6027"};
  std::vector<std::string> local_dns = {"LOCAL", "8.8.8.8", "1.1.1.1", "9.9.9.9"};
  int64_t dns_timeout = 3;     // seconds
  int64_t ping_interval = 51;  // seconds; accepted, unused
  int64_t max_fail = 3;
  int64_t close_timeout = 600;      // seconds
  int64_t keepalive_interval = 10;  // seconds
  int64_t keepalive_timeout = 5;    // seconds
  int64_t conn_retry_wait = 5;      // seconds
  int64_t max_history_conn = 3;
  int64_t his_conn_max_age = 600;                // seconds
  int64_t his_conn_clean_interval = 90;          // seconds
  std::string ca_path = "conf/key/ca.pem";       // path
  std::string cert_path = "conf/key/agent.pem";  // path
  std::string key_path = "conf/key/agent.key";   // path
  std::string server_name = "zintra-center";
  bool operator==(const SectionUpstream&) const = default;
};

struct SectionTask {
  int64_t queue_size = 100;
  int64_t queue_timeout = 5;  // seconds
  int64_t max_worker = 200;
  int64_t feedback_interval = 60;             // seconds
  int64_t return_delay = 2;                   // seconds
  int64_t history_clean_interval = 60;        // seconds
  int64_t history_max_age = 86400;            // seconds
  std::string history_dir = "var/run/tasks";  // path
  int64_t shutdown_return_time = 5;           // seconds
  int64_t shutdown_wait_minutes = 1;          // minutes
  int64_t metric_interval = 3;                // seconds
  int64_t max_output_size = 16;  // MB kept of each of a command's stdout and stderr
  bool operator==(const SectionTask&) const = default;
};

struct SectionAgent {
  int64_t id_sync_interval = 120;  // seconds
  int64_t upload_interval = 60;    // seconds
  int64_t upload_delay = 2;        // seconds
  bool auto_update = false;
  int64_t update_interval = 600;                                      // seconds
  std::string update_fail_record_path = "var/run/restart_fail_time";  // path
  int64_t update_fail_max = 2;
  int64_t upload_queue_size = 100000;  // status records waiting for upload; oldest dropped
  bool operator==(const SectionAgent&) const = default;
};

struct SectionFile {
  std::vector<std::string> root_dirs = {"/home/work"};  // relative: under root; "~...": as is
  int64_t chunk_size = 4096;                            // bytes
  int64_t read_wait_ms = 1000;                          // milliseconds
  int64_t fetch_queue_size = 200;
  int64_t fetch_worker = 10;
  int64_t fetch_queue_timeout = 3;  // seconds
  int64_t max_age = 86400;          // seconds
  int64_t clean_interval = 600;     // seconds
  int64_t sync_interval = 60;       // seconds
  int64_t write_timeout = 6;        // seconds; <= 0 means 5
  int64_t fetch_timeout = 1800;     // seconds
  bool operator==(const SectionFile&) const = default;
};

struct SectionConfig {
  int64_t sync_interval = 50;    // seconds
  int64_t clean_interval = 120;  // seconds
  int64_t max_age = 600;         // seconds
  bool operator==(const SectionConfig&) const = default;
};

struct SectionEvent {
  int64_t buffer_size = 50;           // per-subscriber buffer capacity
  int64_t buffer_timeout = 100;       // milliseconds
  int64_t send_buffer_size = 100000;  // bound of the upstream send buffer
  bool operator==(const SectionEvent&) const = default;
};

struct SectionCron {
  int64_t sync_interval = 60;  // seconds
  bool operator==(const SectionCron&) const = default;
};

struct ConfYaml {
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
  bool operator==(const ConfYaml&) const = default;
};

// The built-in default document, sections in the order core, log, rpc (controller, local,
// remote), upstream, task, agent, file, config, event, cron. Its values equal the member
// initialisers above.
std::string_view DefaultConfYaml();

// Merges the YAML file at `path` over `defaults_yaml` and decodes the result into `*conf`.
// `path` empty or missing: the defaults alone. Keys present in neither document keep what
// `*conf` held (root_dir survives). Errors: unreadable file, YAML syntax error in either
// document, a right-kind value that cannot be decoded into its member. On error `*conf` is
// left unchanged.
absl::Status LoadConf(const std::string& path, std::string_view defaults_yaml, ConfYaml* conf);

// Empty `path` -> ""; `root` absolute and `path` relative -> root/path cleaned ("//", "." and
// ".." resolved); otherwise `path` unchanged. Entries of file.root_dirs that begin with "~"
// are used unchanged by their reader and never passed here.
std::string GetAbsPath(std::string_view root, std::string_view path);

// The process-wide record. Get() before Set() returns the built-in defaults.
const ConfYaml& Get();
void Set(ConfYaml conf);

}  // namespace zintra::conf
