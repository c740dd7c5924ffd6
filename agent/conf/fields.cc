// The configuration keys: one line per key, in the order of the default document.
#include <cstdint>
#include <string>
#include <vector>

#include "agent/conf/conf_internal.h"

namespace zintra::conf {
namespace {

// A number with its minimum; TEXT, SWITCH and LIST have none.
#define NUM(key, member, def, min, doc)                                          \
  Field {                                                                        \
    key, int64_t{def}, +[](ConfYaml& c) { return &c.member; }, int64_t{min}, doc \
  }
// A number whose every value means something (0 often meaning "no bound" or "default").
#define ANYNUM(key, member, def, doc)                                            \
  Field {                                                                        \
    key, int64_t{def}, +[](ConfYaml& c) { return &c.member; }, std::nullopt, doc \
  }
#define TEXT(key, member, def, doc)                                                  \
  Field {                                                                            \
    key, std::string(def), +[](ConfYaml& c) { return &c.member; }, std::nullopt, doc \
  }
#define SWITCH(key, member, def, doc)                                         \
  Field {                                                                     \
    key, bool{def}, +[](ConfYaml& c) { return &c.member; }, std::nullopt, doc \
  }
#define LIST(key, member, doc, ...)                                                     \
  Field {                                                                               \
    key, std::vector<std::string>{__VA_ARGS__}, +[](ConfYaml& c) { return &c.member; }, \
        std::nullopt, doc                                                               \
  }

// rpc.controller and rpc.local share their keys; only the address differs.
#define LOCAL_SERVER(section, member, addr, addr_doc)                     \
  TEXT(section ".address", member.address, addr, addr_doc),               \
      NUM(section ".keepalive_mintime", member.keepalive_mintime, 1, 1,   \
          "seconds; clients may ping no more often"),                     \
      NUM(section ".keepalive_interval", member.keepalive_interval, 5, 1, \
          "seconds; an idle connection is pinged this often"),            \
      NUM(section ".keepalive_timeout", member.keepalive_timeout, 2, 1,   \
          "seconds; an unanswered ping closes the connection"),           \
      ANYNUM(section ".max_recv_size", member.max_recv_size, 100,         \
             "MB, largest message received (0: runtime default)"),        \
      ANYNUM(section ".max_send_size", member.max_send_size, 0,           \
             "MB, largest message sent (0: runtime default)")

std::vector<Field> MakeFields() {
  return {
      TEXT("core.id", core.id, "",
           "agent id; empty: the agent obtains its id itself (`--id` overrides it)"),
      SWITCH("core.debug", core.debug, false,
             "debug mode: level debug with caller, profiling routes on the local port (`--debug`)"),
      NUM("core.shutdown_timeout", core.shutdown_timeout, 30, 1,
          "seconds each server is given to shut down gracefully"),
      NUM("core.restart_timeout", core.restart_timeout, 300, 1,
          "seconds a hot-restart successor may take to start; the forced exit on stop comes 10 s "
          "later"),
      TEXT("core.pid_path", core.pid_path, "var/run/zintra-agent.pid", "pid file (path)"),
      // The passphrase of encrypted key files; an operator setting, never logged.
      TEXT("core.crypto_key", core.crypto_key, "Qm7#Lp2wRt9kV",
           "passphrase of encrypted TLS key files; set your own"),

      TEXT("log.path", log.path, "var/log/agent.log",
           "event log file (path; used with `--daemon`)"),
      TEXT("log.access_path", log.access_path, "var/log/agent_access.log",
           "access log file (path; used with `--daemon`)"),
      TEXT("log.level", log.level, "info",
           "debug, info, warn or error; changed at run time with PUT /log/level"),
      ANYNUM("log.size", log.size, 50, "MB at which a log file is rotated (0: 100)"),
      ANYNUM("log.backups", log.backups, 3, "rotated files kept (0: all)"),
      ANYNUM("log.age", log.age, 7, "days after which rotated files are removed (0: never by age)"),

      LOCAL_SERVER("rpc.controller", rpc.controller, "var/run/agent-controller.sock",
                   "unix socket of the controller server (path); empty: no controller server"),
      LOCAL_SERVER("rpc.local", rpc.local, "127.0.0.1:6026",
                   "TCP address of the local server (gRPC and HTTP/JSON)"),
      NUM("rpc.local.io_threads", rpc.local.io_threads, 0, 0,
          "I/O threads of the local server's HTTP side; 0: one per CPU the agent may run on"),
      TEXT("rpc.remote.address", rpc.remote.address, "",
           "listening address for child agents; empty: not a proxy"),
      NUM("rpc.remote.max_ttl", rpc.remote.max_ttl, 5, 1,
          "most levels of proxies below the central server"),
      NUM("rpc.remote.keepalive_mintime", rpc.remote.keepalive_mintime, 1, 1,
          "seconds; children may ping no more often"),
      NUM("rpc.remote.keepalive_interval", rpc.remote.keepalive_interval, 10, 1,
          "seconds; an idle child connection is pinged this often"),
      NUM("rpc.remote.keepalive_timeout", rpc.remote.keepalive_timeout, 5, 1,
          "seconds; an unanswered ping closes the connection"),
      TEXT("rpc.remote.ca_path", rpc.remote.ca_path, "conf/key/ca.pem",
           "CA that children's certificates must chain to (path)"),
      TEXT("rpc.remote.cert_path", rpc.remote.cert_path, "conf/key/proxy.pem",
           "the proxy's server certificate (path)"),
      TEXT("rpc.remote.key_path", rpc.remote.key_path, "conf/key/proxy.key",
           "the proxy's private key, plain or encrypted (path)"),
      ANYNUM("rpc.remote.max_recv_size", rpc.remote.max_recv_size, 100,
             "MB, largest message received (0: runtime default)"),
      ANYNUM("rpc.remote.max_send_size", rpc.remote.max_send_size, 0,
             "MB, largest message sent (0: runtime default)"),
      ANYNUM("rpc.remote.qps", rpc.remote.qps, 20000,
             "requests per second allowed from children (PUT /limit/qps)"),
      ANYNUM("rpc.remote.max_speed", rpc.remote.max_speed, 5000000000,
             "bits per second, upper bound of file transfer to children"),
      ANYNUM("rpc.remote.iface_percent", rpc.remote.iface_percent, 50,
             "percent of the interface speed file transfer to children may use"),

      LIST("upstream.server", upstream.server, "upstream addresses (host:port); set your own",
           "zintra-center.example.net:6027"),
      LIST("upstream.last_server", upstream.last_server,
           "last-resort addresses, tried after `server`", "203.0.113.10:6027"),
      LIST("upstream.local_dns", upstream.local_dns,
           "resolvers in order; \"LOCAL\" is the machine's own configuration", "LOCAL", "8.8.8.8",
           "1.1.1.1", "9.9.9.9"),
      NUM("upstream.dns_timeout", upstream.dns_timeout, 3, 1, "seconds for one name resolution"),
      ANYNUM("upstream.ping_interval", upstream.ping_interval, 51, "accepted; nothing acts on it"),
      NUM("upstream.max_fail", upstream.max_fail, 3, 1,
          "failed calls after which a connection is replaced"),
      NUM("upstream.close_timeout", upstream.close_timeout, 600, 0,
          "seconds a replaced connection may finish its calls"),
      NUM("upstream.keepalive_interval", upstream.keepalive_interval, 10, 1,
          "seconds between keep-alive pings upstream"),
      NUM("upstream.keepalive_timeout", upstream.keepalive_timeout, 5, 1,
          "seconds an unanswered ping may take"),
      NUM("upstream.conn_retry_wait", upstream.conn_retry_wait, 5, 1,
          "seconds to wait after a failed connection attempt"),
      NUM("upstream.max_history_conn", upstream.max_history_conn, 3, 0,
          "replaced connections kept"),
      NUM("upstream.his_conn_max_age", upstream.his_conn_max_age, 600, 0,
          "seconds a replaced connection or a failed address is kept"),
      NUM("upstream.his_conn_clean_interval", upstream.his_conn_clean_interval, 90, 1,
          "seconds between clean-ups of replaced connections"),
      TEXT("upstream.ca_path", upstream.ca_path, "conf/key/ca.pem",
           "CA the upstream's certificate must chain to (path)"),
      TEXT("upstream.cert_path", upstream.cert_path, "conf/key/agent.pem",
           "the agent's client certificate (path)"),
      TEXT("upstream.key_path", upstream.key_path, "conf/key/agent.key",
           "the agent's private key, plain or encrypted (path)"),
      TEXT("upstream.server_name", upstream.server_name, "zintra-center",
           "name the upstream's certificate must carry"),

      NUM("task.queue_size", task.queue_size, 100, 1,
          "received tasks waiting, and tasks queued per child agent"),
      NUM("task.queue_timeout", task.queue_timeout, 5, 0,
          "seconds a new task waits for room in a queue"),
      NUM("task.max_worker", task.max_worker, 200, 1, "tasks running at the same time"),
      NUM("task.feedback_interval", task.feedback_interval, 60, 1,
          "seconds between progress reports of running tasks"),
      NUM("task.return_delay", task.return_delay, 2, 1,
          "seconds between batches of results and feedback sent upstream"),
      NUM("task.history_clean_interval", task.history_clean_interval, 60, 1,
          "seconds between clean-ups of finished-task records"),
      NUM("task.history_max_age", task.history_max_age, 86400, 0,
          "seconds a finished-task record is kept"),
      TEXT("task.history_dir", task.history_dir, "var/run/tasks",
           "directory of finished-task records (path)"),
      NUM("task.shutdown_return_time", task.shutdown_return_time, 5, 0,
          "seconds before a machine shutdown that its result is returned"),
      NUM("task.shutdown_wait_minutes", task.shutdown_wait_minutes, 1, 0,
          "default minutes before a requested machine shutdown"),
      NUM("task.metric_interval", task.metric_interval, 3, 1,
          "seconds between refreshes of the task gauges"),
      NUM("task.max_output_size", task.max_output_size, 16, 1,
          "MB of a command's standard output, and of its standard error, kept"),

      NUM("agent.id_sync_interval", agent.id_sync_interval, 120, 1,
          "seconds between asking the upstream for an id, until one is given"),
      NUM("agent.upload_interval", agent.upload_interval, 60, 1, "seconds between status uploads"),
      NUM("agent.upload_delay", agent.upload_delay, 2, 1,
          "seconds between sends of queued statuses and events"),
      SWITCH("agent.auto_update", agent.auto_update, false,
             "replace the agent's executable when the service announces a version"),
      NUM("agent.update_interval", agent.update_interval, 600, 1,
          "seconds between self-update checks"),
      TEXT("agent.update_fail_record_path", agent.update_fail_record_path,
           "var/run/restart_fail_time", "base name of the files counting failed updates (path)"),
      NUM("agent.update_fail_max", agent.update_fail_max, 2, 0,
          "failed attempts after which a version is not tried again"),
      NUM("agent.upload_queue_size", agent.upload_queue_size, 100000, 1,
          "statuses waiting for upload; beyond it the oldest are dropped"),

      LIST("file.root_dirs", file.root_dirs,
           "store directories; relative: under the root dir; \"~...\": as written", "/home/work"),
      NUM("file.chunk_size", file.chunk_size, 4096, 1, "bytes per read or send of file data"),
      NUM("file.read_wait_ms", file.read_wait_ms, 1000, 1,
          "milliseconds a reader waits when it has caught up with a download"),
      NUM("file.fetch_queue_size", file.fetch_queue_size, 200, 1, "downloads waiting"),
      NUM("file.fetch_worker", file.fetch_worker, 10, 1, "downloads running at the same time"),
      NUM("file.fetch_queue_timeout", file.fetch_queue_timeout, 3, 0,
          "seconds a download request waits for room in the queue"),
      NUM("file.max_age", file.max_age, 86400, 0,
          "seconds after which files no longer named are removed"),
      NUM("file.clean_interval", file.clean_interval, 600, 1,
          "seconds between clean-ups of the store"),
      NUM("file.sync_interval", file.sync_interval, 60, 1,
          "seconds between passes that fetch every file the configuration names"),
      ANYNUM("file.write_timeout", file.write_timeout, 6,
             "seconds without data after which a download counts as failed (<= 0: 5)"),
      NUM("file.fetch_timeout", file.fetch_timeout, 1800, 1, "seconds one download may take"),

      NUM("config.sync_interval", config.sync_interval, 50, 1,
          "seconds between configuration syncs; also each upstream call's deadline"),
      NUM("config.clean_interval", config.clean_interval, 120, 1,
          "seconds between clean-ups of old configuration"),
      NUM("config.max_age", config.max_age, 600, 0,
          "seconds after which configuration no longer asked for is removed"),

      NUM("event.buffer_size", event.buffer_size, 50, 0,
          "events each local subscriber may have waiting"),
      NUM("event.buffer_timeout", event.buffer_timeout, 100, 0,
          "milliseconds an event waits for room at a full subscriber"),
      ANYNUM("event.send_buffer_size", event.send_buffer_size, 100000,
             "events waiting for upload; beyond it the oldest are dropped (0: no bound)"),
      ANYNUM("event.send_buffer_bytes", event.send_buffer_bytes, 64 << 20,
             "bytes of events waiting for upload; beyond it the oldest are dropped (0: no bound)"),
      ANYNUM("event.max_data_size", event.max_data_size, 1 << 20,
             "bytes of one published event's data; larger ones are refused (0: no limit)"),

      NUM("cron.sync_interval", cron.sync_interval, 60, 1,
          "seconds between refreshes of the scheduled jobs"),
  };
}

}  // namespace

const std::vector<Field>& Fields() {
  static const std::vector<Field>* const fields = new std::vector<Field>(MakeFields());
  return *fields;
}

}  // namespace zintra::conf
