#include "tools/devserver/cli.h"

#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "tools/devserver/report.h"
#include "tools/devserver/server.h"

namespace zintra::devserver {
namespace {

constexpr char kUsage[] =
    "usage:\n"
    "  devserver [serve] [--listen ADDR] [--state DIR] [--items DIR] [--agent-keys DIR]\n"
    "            [--id ID] [--json]\n"
    "  devserver task [--state DIR] [--id ID] [--no-wait] [--timeout SECONDS] [--json]\n"
    "            MODULE [key=value ...]\n"
    "  devserver agents|reload [--state DIR] [--json]\n";

struct Flags {
  Options server;
  bool json = false;
  bool wait = true;
  double timeout = 0;
  std::vector<std::string> rest;
};

// Parses the options after the command word; false (with a message on `err`) on a bad one.
bool ParseFlags(const std::vector<std::string>& args, size_t first, Flags* f, std::ostream& err) {
  std::vector<std::string> copies(args.begin() + static_cast<long>(first), args.end());
  copies.insert(copies.begin(), args.empty() ? "devserver" : args[0]);
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const option longopts[] = {
      {"listen", required_argument, nullptr, 'l'}, {"state", required_argument, nullptr, 's'},
      {"items", required_argument, nullptr, 'I'},  {"agent-keys", required_argument, nullptr, 'k'},
      {"id", required_argument, nullptr, 'i'},     {"json", no_argument, nullptr, 'j'},
      {"no-wait", no_argument, nullptr, 'n'},      {"timeout", required_argument, nullptr, 't'},
      {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0}};
  optind = 0;
  opterr = 0;
  // "+": options end at the first word (the module name), so its arguments stay as they are.
  for (int c; (c = getopt_long(static_cast<int>(copies.size()), argv.data(), "+", longopts,
                               nullptr)) != -1;) {
    switch (c) {
      case 'l':
        f->server.listen = optarg;
        break;
      case 's':
        f->server.state_dir = optarg;
        break;
      case 'I':
        f->server.items_dir = optarg;
        break;
      case 'k':
        f->server.agent_keys = optarg;
        break;
      case 'i':
        f->server.fixed_id = optarg;
        break;
      case 'j':
        f->json = true;
        break;
      case 'n':
        f->wait = false;
        break;
      case 't':
        if (!absl::SimpleAtod(optarg, &f->timeout) || f->timeout < 0) {
          err << "devserver: --timeout needs a number of seconds\n";
          return false;
        }
        break;
      default:
        err << kUsage;
        return false;
    }
  }
  for (int i = optind; i < static_cast<int>(copies.size()); ++i) f->rest.push_back(copies[i]);
  return true;
}

void PrintRecord(const nlohmann::json& r, bool json, std::ostream& out) {
  if (json) {
    out << r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    out << FormatRecord(r) << "\n";
  }
  out.flush();
}

int Serve(const Flags& f, std::ostream& out, std::ostream& err) {
  // The stop signals are blocked before any thread starts, then waited for here.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const bool json = f.json;
  // Records that come before the banner (the first catalog load) wait for it.
  struct Gate {
    absl::Mutex mu;
    bool open ABSL_GUARDED_BY(mu) = false;
    std::vector<nlohmann::json> early ABSL_GUARDED_BY(mu);
  } gate;
  absl::StatusOr<std::unique_ptr<DevServer>> s =
      DevServer::Start(f.server, [&out, &gate, json](const nlohmann::json& r) {
        absl::MutexLock l(&gate.mu);
        if (gate.open) {
          PrintRecord(r, json, out);
        } else {
          gate.early.push_back(r);
        }
      });
  if (!s.ok()) {
    err << "devserver: " << s.status().message() << "\n";
    return 1;
  }
  const std::string keys =
      f.server.agent_keys.empty() ? (*s)->pki().agent_dir : f.server.agent_keys;
  {
    absl::MutexLock l(&gate.mu);
    if (json) {
      PrintRecord({{"kind", "listening"},
                   {"time", RecordTime()},
                   {"address", (*s)->address()},
                   {"control", (*s)->control_path()},
                   {"agent_keys", keys}},
                  true, out);
    } else {
      out << "devserver listening on " << (*s)->address() << " (mutual TLS, server name "
          << kServerName << ")\n"
          << "  control socket " << (*s)->control_path() << "\n"
          << "  agent keys in  " << keys << " (ca.pem, agent.pem, agent.key)\n"
          << "  agent config:  upstream: {server: [\"" << (*s)->address()
          << "\"], local_dns: [\"LOCAL\"], ca_path: " << keys << "/ca.pem, cert_path: " << keys
          << "/agent.pem, key_path: " << keys << "/agent.key}\n";
      out.flush();
    }
    for (const nlohmann::json& r : gate.early) PrintRecord(r, json, out);
    gate.open = true;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  (*s)->Stop();
  return 0;
}

int ClientCommand(const std::string& cmd, const Flags& f, std::ostream& out, std::ostream& err) {
  nlohmann::json req{{"cmd", cmd}};
  if (cmd == "task") {
    if (f.rest.empty()) {
      err << "devserver: task needs a module name\n" << kUsage;
      return 2;
    }
    std::map<std::string, std::string> args;
    for (size_t i = 1; i < f.rest.size(); ++i) {
      const size_t eq = f.rest[i].find('=');
      if (eq == std::string::npos || eq == 0) {
        err << "devserver: argument \"" << f.rest[i] << "\" is not key=value\n";
        return 2;
      }
      args[f.rest[i].substr(0, eq)] = f.rest[i].substr(eq + 1);
    }
    req["module"] = f.rest[0];
    req["args"] = args;
    req["id"] = f.server.fixed_id;
    req["wait"] = f.wait;
    req["timeout"] = f.timeout;
  } else if (!f.rest.empty()) {
    err << kUsage;
    return 2;
  }
  int status = 0;
  absl::Status st =
      Control(f.server.state_dir + "/control.sock", req, [&](const nlohmann::json& a) {
        if (a.value("ok", false) != true) {
          err << "devserver: " << a.value("error", a.dump()) << "\n";
          status = 1;
          return;
        }
        if (f.json) {
          PrintRecord(a, true, out);
        } else if (a.contains("task")) {
          out << FormatRecord(a["task"]) << "\n";
        } else if (a.contains("result")) {
          out << FormatRecord(a["result"]) << "\n";
        } else if (a.contains("agents")) {
          if (a["agents"].empty()) out << "no agent seen yet\n";
          for (const auto& ag : a["agents"]) {
            out << ag.value("id", "-") << "  last " << ag.value("last_call", "-") << " at "
                << ag.value("last_seen", "-") << " from " << ag.value("peer", "-") << "\n";
          }
        } else if (a.contains("catalog")) {
          const nlohmann::json& c = a["catalog"];
          out << "catalog " << c.value("dir", "") << ": " << c["items"] << " items, " << c["files"]
              << " files, version " << c.value("version", "") << "\n";
        }
        if (a.contains("result") && a["result"].value("rc", 1) != 0) {
          status = 1;
        }
      });
  out.flush();
  if (!st.ok()) {
    err << "devserver: " << st.message() << "\n";
    return 1;
  }
  return status;
}

}  // namespace

absl::Status Control(const std::string& path, const nlohmann::json& request,
                     const std::function<void(const nlohmann::json&)>& on_answer) {
  sockaddr_un sa{};
  if (path.size() >= sizeof(sa.sun_path)) {
    return absl::InvalidArgumentError(absl::StrCat("control socket path ", path, " is too long"));
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return absl::InternalError(absl::StrCat("socket fail: ", strerror(errno)));
  sa.sun_family = AF_UNIX;
  memcpy(sa.sun_path, path.c_str(), path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    const int e = errno;
    close(fd);
    if (e == ENOENT || e == ECONNREFUSED) {
      return absl::UnavailableError(
          absl::StrCat("devserver not running (no control socket at ", path, ")"));
    }
    return absl::UnavailableError(absl::StrCat("connect ", path, " fail: ", strerror(e)));
  }
  const std::string line = request.dump() + "\n";
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return absl::UnavailableError("devserver closed the control connection");
    }
    done += static_cast<size_t>(n);
  }
  std::string buf;
  char chunk[4096];
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      nlohmann::json a = nlohmann::json::parse(buf.substr(0, nl), nullptr, false);
      buf.erase(0, nl + 1);
      if (a.is_discarded()) continue;
      on_answer(a);
    }
  }
  close(fd);
  return absl::OkStatus();
}

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string cmd = "serve";
  size_t first = 1;
  if (args.size() > 1 && !args[1].empty() && args[1][0] != '-') {
    cmd = args[1];
    first = 2;
  }
  if (cmd != "serve" && cmd != "task" && cmd != "agents" && cmd != "reload") {
    err << "devserver: unknown command \"" << cmd << "\"\n" << kUsage;
    return 2;
  }
  Flags f;
  if (!ParseFlags(args, first, &f, err)) return 2;
  if (cmd == "serve") {
    if (!f.rest.empty()) {
      err << kUsage;
      return 2;
    }
    return Serve(f, out, err);
  }
  return ClientCommand(cmd, f, out, err);
}

}  // namespace zintra::devserver
