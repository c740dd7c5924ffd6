// The configuration keys: one line per key, in the order of the default document.
#include <cstdint>
#include <string>
#include <vector>

#include "agent/conf/conf_internal.h"

namespace zintra::conf {
namespace {

// A number with its minimum; TEXT, SWITCH and LIST have none.
#define NUM(key, member, def, min) \
  Field { key, int64_t{def}, +[](ConfYaml& c) { return &c.member; }, int64_t{min} }
// A number whose every value means something (0 often meaning "no bound" or "default").
#define ANYNUM(key, member, def) \
  Field { key, int64_t{def}, +[](ConfYaml& c) { return &c.member; }, std::nullopt }
#define TEXT(key, member, def) \
  Field { key, std::string(def), +[](ConfYaml& c) { return &c.member; }, std::nullopt }
#define SWITCH(key, member, def) \
  Field { key, bool{def}, +[](ConfYaml& c) { return &c.member; }, std::nullopt }
#define LIST(key, member, ...)                                                           \
  Field {                                                                                \
    key, std::vector<std::string>{__VA_ARGS__}, +[](ConfYaml& c) { return &c.member; }, \
        std::nullopt                                                                     \
  }

// rpc.controller and rpc.local share their keys; only the address differs.
#define LOCAL_SERVER(section, member, addr)                                \
  TEXT(section ".address", member.address, addr),                          \
      NUM(section ".keepalive_mintime", member.keepalive_mintime, 1, 1),   \
      NUM(section ".keepalive_interval", member.keepalive_interval, 5, 1), \
      NUM(section ".keepalive_timeout", member.keepalive_timeout, 2, 1),   \
      ANYNUM(section ".max_recv_size", member.max_recv_size, 100),         \
      ANYNUM(section ".max_send_size", member.max_send_size, 0)

std::vector<Field> MakeFields() {
  return {
      TEXT("core.id", core.id, ""),
      SWITCH("core.debug", core.debug, false),
      NUM("core.shutdown_timeout", core.shutdown_timeout, 30, 1),
      NUM("core.restart_timeout", core.restart_timeout, 300, 1),
      TEXT("core.pid_path", core.pid_path, "var/run/zintra-agent.pid"),
      // The passphrase of encrypted key files; an operator setting, never logged.
      TEXT("core.crypto_key", core.crypto_key, "Qm7#Lp2wRt9kV"),

      TEXT("log.path", log.path, "var/log/agent.log"),
      TEXT("log.access_path", log.access_path, "var/log/agent_access.log"),
      TEXT("log.level", log.level, "info"),
      ANYNUM("log.size", log.size, 50),       // MB, 0 means 100
      ANYNUM("log.backups", log.backups, 3),  // 0 keeps all
      ANYNUM("log.age", log.age, 7),          // days, 0 never by age

      LOCAL_SERVER("rpc.controller", rpc.controller, "var/run/agent-controller.sock"),
      LOCAL_SERVER("rpc.local", rpc.local, "127.0.0.1:6026"),
      TEXT("rpc.remote.address", rpc.remote.address, ""),
      NUM("rpc.remote.max_ttl", rpc.remote.max_ttl, 5, 1),
      NUM("rpc.remote.keepalive_mintime", rpc.remote.keepalive_mintime, 1, 1),
      NUM("rpc.remote.keepalive_interval", rpc.remote.keepalive_interval, 10, 1),
      NUM("rpc.remote.keepalive_timeout", rpc.remote.keepalive_timeout, 5, 1),
      TEXT("rpc.remote.ca_path", rpc.remote.ca_path, "conf/key/ca.pem"),
      TEXT("rpc.remote.cert_path", rpc.remote.cert_path, "conf/key/proxy.pem"),
      TEXT("rpc.remote.key_path", rpc.remote.key_path, "conf/key/proxy.key"),
      ANYNUM("rpc.remote.max_recv_size", rpc.remote.max_recv_size, 100),
      ANYNUM("rpc.remote.max_send_size", rpc.remote.max_send_size, 0),
      ANYNUM("rpc.remote.qps", rpc.remote.qps, 20000),
      ANYNUM("rpc.remote.max_speed", rpc.remote.max_speed, 5000000000),  // bits per second
      ANYNUM("rpc.remote.iface_percent", rpc.remote.iface_percent, 50),

      LIST("upstream.server", upstream.server, "zintra-center.example.net:6027"),
      LIST("upstream.last_server", upstream.last_server, "203.0.113.10:6027"),
      LIST("upstream.local_dns", upstream.local_dns, "LOCAL", "8.8.8.8", "1.1.1.1", "9.9.9.9"),
      NUM("upstream.dns_timeout", upstream.dns_timeout, 3, 1),
      ANYNUM("upstream.ping_interval", upstream.ping_interval, 51),  // accepted, unused
      NUM("upstream.max_fail", upstream.max_fail, 3, 1),
      NUM("upstream.close_timeout", upstream.close_timeout, 600, 0),
      NUM("upstream.keepalive_interval", upstream.keepalive_interval, 10, 1),
      NUM("upstream.keepalive_timeout", upstream.keepalive_timeout, 5, 1),
      NUM("upstream.conn_retry_wait", upstream.conn_retry_wait, 5, 1),
      NUM("upstream.max_history_conn", upstream.max_history_conn, 3, 0),
      NUM("upstream.his_conn_max_age", upstream.his_conn_max_age, 600, 0),
      NUM("upstream.his_conn_clean_interval", upstream.his_conn_clean_interval, 90, 1),
      TEXT("upstream.ca_path", upstream.ca_path, "conf/key/ca.pem"),
      TEXT("upstream.cert_path", upstream.cert_path, "conf/key/agent.pem"),
      TEXT("upstream.key_path", upstream.key_path, "conf/key/agent.key"),
      TEXT("upstream.server_name", upstream.server_name, "zintra-center"),

      NUM("task.queue_size", task.queue_size, 100, 1),
      NUM("task.queue_timeout", task.queue_timeout, 5, 0),
      NUM("task.max_worker", task.max_worker, 200, 1),
      NUM("task.feedback_interval", task.feedback_interval, 60, 1),
      NUM("task.return_delay", task.return_delay, 2, 1),
      NUM("task.history_clean_interval", task.history_clean_interval, 60, 1),
      NUM("task.history_max_age", task.history_max_age, 86400, 0),
      TEXT("task.history_dir", task.history_dir, "var/run/tasks"),
      NUM("task.shutdown_return_time", task.shutdown_return_time, 5, 0),
      NUM("task.shutdown_wait_minutes", task.shutdown_wait_minutes, 1, 0),
      NUM("task.metric_interval", task.metric_interval, 3, 1),
      NUM("task.max_output_size", task.max_output_size, 16, 1),  // MB per stream

      NUM("agent.id_sync_interval", agent.id_sync_interval, 120, 1),
      NUM("agent.upload_interval", agent.upload_interval, 60, 1),
      NUM("agent.upload_delay", agent.upload_delay, 2, 1),
      SWITCH("agent.auto_update", agent.auto_update, false),
      NUM("agent.update_interval", agent.update_interval, 600, 1),
      TEXT("agent.update_fail_record_path", agent.update_fail_record_path,
           "var/run/restart_fail_time"),
      NUM("agent.update_fail_max", agent.update_fail_max, 2, 0),
      NUM("agent.upload_queue_size", agent.upload_queue_size, 100000, 1),

      LIST("file.root_dirs", file.root_dirs, "/home/work"),
      NUM("file.chunk_size", file.chunk_size, 4096, 1),  // bytes
      NUM("file.read_wait_ms", file.read_wait_ms, 1000, 1),
      NUM("file.fetch_queue_size", file.fetch_queue_size, 200, 1),
      NUM("file.fetch_worker", file.fetch_worker, 10, 1),
      NUM("file.fetch_queue_timeout", file.fetch_queue_timeout, 3, 0),
      NUM("file.max_age", file.max_age, 86400, 0),
      NUM("file.clean_interval", file.clean_interval, 600, 1),
      NUM("file.sync_interval", file.sync_interval, 60, 1),
      ANYNUM("file.write_timeout", file.write_timeout, 6),  // <= 0 means 5
      NUM("file.fetch_timeout", file.fetch_timeout, 1800, 1),

      NUM("config.sync_interval", config.sync_interval, 50, 1),
      NUM("config.clean_interval", config.clean_interval, 120, 1),
      NUM("config.max_age", config.max_age, 600, 0),

      NUM("event.buffer_size", event.buffer_size, 50, 0),
      NUM("event.buffer_timeout", event.buffer_timeout, 100, 0),  // milliseconds
      ANYNUM("event.send_buffer_size", event.send_buffer_size, 100000),  // 0: no bound

      NUM("cron.sync_interval", cron.sync_interval, 60, 1),
  };
}

}  // namespace

const std::vector<Field>& Fields() {
  static const std::vector<Field>* const fields = new std::vector<Field>(MakeFields());
  return *fields;
}

}  // namespace zintra::conf
