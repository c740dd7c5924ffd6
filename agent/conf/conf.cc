#include "agent/conf/conf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "agent/conf/conf_internal.h"
#include "fmt/format.h"
#include "lib/config/config.h"
#include "lib/utils/status_macros.h"

namespace zintra::conf {
namespace {

// Keep in step with the member initialisers of conf.h (conf_test checks both ways).
constexpr std::string_view kDefaultConfYaml = R"yaml(core:
  id: ""
  debug: false
  shutdown_timeout: 30
  restart_timeout: 300
  pid_path: "var/run/zintra-agent.pid"
  crypto_key: "Qm7#Lp2wRt9kV"
log:
  path: "var/log/agent.log"
  access_path: "var/log/agent_access.log"
  level: "info"
  size: 50
  backups: 3
  age: 7
rpc:
  controller:
    address: "var/run/agent-controller.sock"
    keepalive_mintime: 1
    keepalive_interval: 5
    keepalive_timeout: 2
    max_recv_size: 100
    max_send_size: 0
  local:
    address: "127.0.0.1:6026"
    keepalive_mintime: 1
    keepalive_interval: 5
    keepalive_timeout: 2
    max_recv_size: 100
    max_send_size: 0
  remote:
    address: ""
    max_ttl: 5
    keepalive_mintime: 1
    keepalive_interval: 10
    keepalive_timeout: 5
    ca_path: "conf/key/ca.pem"
    cert_path: "conf/key/proxy.pem"
    key_path: "conf/key/proxy.key"
    max_recv_size: 100
    max_send_size: 0
    qps: 20000
    max_speed: 5000000000
    iface_percent: 50
upstream:
  server:
    - "zintra-center.example.net:6027"
  last_server:
    - "203.0.113.10:6027"
  local_dns:
    - "LOCAL"
    - "8.8.8.8"
    - "1.1.1.1"
    - "9.9.9.9"
  dns_timeout: 3
  ping_interval: 51
  max_fail: 3
  close_timeout: 600
  keepalive_interval: 10
  keepalive_timeout: 5
  conn_retry_wait: 5
  max_history_conn: 3
  his_conn_max_age: 600
  his_conn_clean_interval: 90
  ca_path: "conf/key/ca.pem"
  cert_path: "conf/key/agent.pem"
  key_path: "conf/key/agent.key"
  server_name: "zintra-center"
task:
  queue_size: 100
  queue_timeout: 5
  max_worker: 200
  feedback_interval: 60
  return_delay: 2
  history_clean_interval: 60
  history_max_age: 86400
  history_dir: "var/run/tasks"
  shutdown_return_time: 5
  shutdown_wait_minutes: 1
  metric_interval: 3
  max_output_size: 16
agent:
  id_sync_interval: 120
  upload_interval: 60
  upload_delay: 2
  auto_update: false
  update_interval: 600
  update_fail_record_path: "var/run/restart_fail_time"
  update_fail_max: 2
  upload_queue_size: 100000
file:
  root_dirs:
    - "/home/work"
  chunk_size: 4096
  read_wait_ms: 1000
  fetch_queue_size: 200
  fetch_worker: 10
  fetch_queue_timeout: 3
  max_age: 86400
  clean_interval: 600
  sync_interval: 60
  write_timeout: 6
  fetch_timeout: 1800
config:
  sync_interval: 50
  clean_interval: 120
  max_age: 600
event:
  buffer_size: 50
  buffer_timeout: 100
  send_buffer_size: 100000
cron:
  sync_interval: 60
)yaml";

// rpc.local and rpc.controller share their keys.
template <typename Section>
void DecodeServer(const config::Decoder& d, Section* s) {
  d.Decode("address", &s->address);
  d.Decode("keepalive_mintime", &s->keepalive_mintime);
  d.Decode("keepalive_interval", &s->keepalive_interval);
  d.Decode("keepalive_timeout", &s->keepalive_timeout);
  d.Decode("max_recv_size", &s->max_recv_size);
  d.Decode("max_send_size", &s->max_send_size);
}

}  // namespace

std::string_view DefaultConfYaml() { return kDefaultConfYaml; }

std::vector<std::string> DecodeConfYaml(const YAML::Node& tree, ConfYaml* c, absl::Status* err) {
  config::Decoder d(tree);

  config::Decoder core = d.Section("core");
  core.Decode("id", &c->core.id);
  core.Decode("debug", &c->core.debug);
  core.Decode("shutdown_timeout", &c->core.shutdown_timeout);
  core.Decode("restart_timeout", &c->core.restart_timeout);
  core.Decode("pid_path", &c->core.pid_path);
  core.Decode("crypto_key", &c->core.crypto_key);

  config::Decoder log = d.Section("log");
  log.Decode("path", &c->log.path);
  log.Decode("access_path", &c->log.access_path);
  log.Decode("level", &c->log.level);
  log.Decode("size", &c->log.size);
  log.Decode("backups", &c->log.backups);
  log.Decode("age", &c->log.age);

  config::Decoder rpc = d.Section("rpc");
  DecodeServer(rpc.Section("controller"), &c->rpc.controller);
  DecodeServer(rpc.Section("local"), &c->rpc.local);
  config::Decoder remote = rpc.Section("remote");
  remote.Decode("address", &c->rpc.remote.address);
  remote.Decode("max_ttl", &c->rpc.remote.max_ttl);
  remote.Decode("keepalive_mintime", &c->rpc.remote.keepalive_mintime);
  remote.Decode("keepalive_interval", &c->rpc.remote.keepalive_interval);
  remote.Decode("keepalive_timeout", &c->rpc.remote.keepalive_timeout);
  remote.Decode("ca_path", &c->rpc.remote.ca_path);
  remote.Decode("cert_path", &c->rpc.remote.cert_path);
  remote.Decode("key_path", &c->rpc.remote.key_path);
  remote.Decode("max_recv_size", &c->rpc.remote.max_recv_size);
  remote.Decode("max_send_size", &c->rpc.remote.max_send_size);
  remote.Decode("qps", &c->rpc.remote.qps);
  remote.Decode("max_speed", &c->rpc.remote.max_speed);
  remote.Decode("iface_percent", &c->rpc.remote.iface_percent);

  config::Decoder up = d.Section("upstream");
  up.Decode("server", &c->upstream.server);
  up.Decode("last_server", &c->upstream.last_server);
  up.Decode("local_dns", &c->upstream.local_dns);
  up.Decode("dns_timeout", &c->upstream.dns_timeout);
  up.Decode("ping_interval", &c->upstream.ping_interval);
  up.Decode("max_fail", &c->upstream.max_fail);
  up.Decode("close_timeout", &c->upstream.close_timeout);
  up.Decode("keepalive_interval", &c->upstream.keepalive_interval);
  up.Decode("keepalive_timeout", &c->upstream.keepalive_timeout);
  up.Decode("conn_retry_wait", &c->upstream.conn_retry_wait);
  up.Decode("max_history_conn", &c->upstream.max_history_conn);
  up.Decode("his_conn_max_age", &c->upstream.his_conn_max_age);
  up.Decode("his_conn_clean_interval", &c->upstream.his_conn_clean_interval);
  up.Decode("ca_path", &c->upstream.ca_path);
  up.Decode("cert_path", &c->upstream.cert_path);
  up.Decode("key_path", &c->upstream.key_path);
  up.Decode("server_name", &c->upstream.server_name);

  config::Decoder task = d.Section("task");
  task.Decode("queue_size", &c->task.queue_size);
  task.Decode("queue_timeout", &c->task.queue_timeout);
  task.Decode("max_worker", &c->task.max_worker);
  task.Decode("feedback_interval", &c->task.feedback_interval);
  task.Decode("return_delay", &c->task.return_delay);
  task.Decode("history_clean_interval", &c->task.history_clean_interval);
  task.Decode("history_max_age", &c->task.history_max_age);
  task.Decode("history_dir", &c->task.history_dir);
  task.Decode("shutdown_return_time", &c->task.shutdown_return_time);
  task.Decode("shutdown_wait_minutes", &c->task.shutdown_wait_minutes);
  task.Decode("metric_interval", &c->task.metric_interval);
  task.Decode("max_output_size", &c->task.max_output_size);

  config::Decoder agent = d.Section("agent");
  agent.Decode("id_sync_interval", &c->agent.id_sync_interval);
  agent.Decode("upload_interval", &c->agent.upload_interval);
  agent.Decode("upload_delay", &c->agent.upload_delay);
  agent.Decode("auto_update", &c->agent.auto_update);
  agent.Decode("update_interval", &c->agent.update_interval);
  agent.Decode("update_fail_record_path", &c->agent.update_fail_record_path);
  agent.Decode("update_fail_max", &c->agent.update_fail_max);
  agent.Decode("upload_queue_size", &c->agent.upload_queue_size);

  config::Decoder file = d.Section("file");
  file.Decode("root_dirs", &c->file.root_dirs);
  file.Decode("chunk_size", &c->file.chunk_size);
  file.Decode("read_wait_ms", &c->file.read_wait_ms);
  file.Decode("fetch_queue_size", &c->file.fetch_queue_size);
  file.Decode("fetch_worker", &c->file.fetch_worker);
  file.Decode("fetch_queue_timeout", &c->file.fetch_queue_timeout);
  file.Decode("max_age", &c->file.max_age);
  file.Decode("clean_interval", &c->file.clean_interval);
  file.Decode("sync_interval", &c->file.sync_interval);
  file.Decode("write_timeout", &c->file.write_timeout);
  file.Decode("fetch_timeout", &c->file.fetch_timeout);

  config::Decoder cfg = d.Section("config");
  cfg.Decode("sync_interval", &c->config.sync_interval);
  cfg.Decode("clean_interval", &c->config.clean_interval);
  cfg.Decode("max_age", &c->config.max_age);

  config::Decoder event = d.Section("event");
  event.Decode("buffer_size", &c->event.buffer_size);
  event.Decode("buffer_timeout", &c->event.buffer_timeout);
  event.Decode("send_buffer_size", &c->event.send_buffer_size);

  d.Section("cron").Decode("sync_interval", &c->cron.sync_interval);

  *err = d.status();
  return d.missing();
}

namespace {

// Reads the whole file into `*out`; a file that does not exist sets `*exists` to false.
absl::Status ReadFile(const std::string& path, bool* exists, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      *exists = false;
      return absl::OkStatus();
    }
    return absl::InvalidArgumentError(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return absl::InvalidArgumentError(fmt::format("read {}: {}", path, std::strerror(e)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  *exists = true;
  *out = std::move(text);
  return absl::OkStatus();
}

}  // namespace

absl::Status LoadConf(const std::string& path, std::string_view defaults_yaml, ConfYaml* conf) {
  ZINTRA_ASSIGN_OR_RETURN(YAML::Node defaults, config::ParseYaml(defaults_yaml));
  YAML::Node overlay(YAML::NodeType::Null);
  if (!path.empty()) {
    bool exists = false;
    std::string text;
    ZINTRA_RETURN_IF_ERROR(ReadFile(path, &exists, &text));
    if (exists) {
      ZINTRA_ASSIGN_OR_RETURN(overlay, config::ParseYaml(text));
    }
  }
  ZINTRA_ASSIGN_OR_RETURN(YAML::Node merged, config::Merge(defaults, overlay));
  ConfYaml decoded = *conf;
  absl::Status err;
  DecodeConfYaml(merged, &decoded, &err);
  ZINTRA_RETURN_IF_ERROR(err);
  *conf = std::move(decoded);
  return absl::OkStatus();
}

std::string GetAbsPath(std::string_view root, std::string_view path) {
  if (path.empty()) return "";
  if (root.empty() || root[0] != '/' || path[0] == '/') return std::string(path);
  // Lexical cleaning of root/path: drop empty and "." elements, let ".." eat the element
  // before it; ".." at the top of an absolute path stays at "/".
  std::vector<std::string_view> parts;
  for (std::string_view rest : {root, path}) {
    while (!rest.empty()) {
      size_t slash = rest.find('/');
      std::string_view elem = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (elem.empty() || elem == ".") continue;
      if (elem == "..") {
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(elem);
    }
  }
  if (parts.empty()) return "/";
  std::string out;
  for (std::string_view elem : parts) {
    out += '/';
    out += elem;
  }
  return out;
}

namespace {
// Never destroyed: workers may read it while the process exits.
ConfYaml& Storage() {
  static ConfYaml* conf = new ConfYaml();
  return *conf;
}
}  // namespace

const ConfYaml& Get() { return Storage(); }

void Set(ConfYaml conf) { Storage() = std::move(conf); }

}  // namespace zintra::conf
