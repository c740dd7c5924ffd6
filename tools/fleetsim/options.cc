/*
 * Turns the command line into a checked Options value and holds the help text that describes it.
 * ParseOptions() lets getopt_long walk a private copy of the arguments, overwrites the caller's
 * defaults option by option, and checks what depends on several options only after the scan. The
 * address goes through LoopbackTarget() last, so target_uri is set here only from a target that
 * was accepted. Failures come back as a status carrying the text for the user; nothing here prints
 * or exits.
 */
#include "tools/fleetsim/options.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <cmath>
#include <cstring>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace zintra::fleetsim {
namespace {

// Usage() quotes this limit as plain text, so the two change together.
constexpr int kMaxChildren = 100000;
constexpr double kMaxSeconds = 24 * 3600;

// Both bounds are inclusive. SimpleAtoi fails on trailing text and on overflow, so "10x" and
// "99999999999" are refused like a value out of range.
absl::StatusOr<int> ParseInt(const char* name, const char* text, int min, int max) {
  int v = 0;
  if (!absl::SimpleAtoi(text, &v) || v < min || v > max) {
    return absl::InvalidArgumentError(
        absl::StrFormat("--%s: want an integer from %d to %d, got \"%s\"", name, min, max, text));
  }
  return v;
}

// Seconds as a decimal number, fractions allowed; `min_exclusive` refuses 0 itself.
absl::StatusOr<absl::Duration> ParseSeconds(const char* name, const char* text,
                                            bool min_exclusive) {
  double v = 0;
  // SimpleAtod accepts "nan", and a NaN would slip through both range comparisons, hence the
  // isfinite test.
  if (!absl::SimpleAtod(text, &v) || !std::isfinite(v) || v < 0 || v > kMaxSeconds ||
      (min_exclusive && v == 0)) {
    return absl::InvalidArgumentError(
        absl::StrFormat("--%s: want seconds %s 0 and at most %g, got \"%s\"", name,
                        min_exclusive ? ">" : ">=", kMaxSeconds, text));
  }
  return absl::Seconds(v);
}

// Starts at 1000 to stay clear of character codes: getopt_long reports an error by returning '?',
// which is 63.
enum Opt {
  kTarget = 1000,
  kChildren,
  kDuration,
  kUploadInterval,
  kConnectRate,
  kCallTimeout,
  kRetryWait,
  kIdPrefix,
  kServerName,
  kCerts,
  kMakeCerts,
  kCertsScript,
  kFile,
  kExpectTasks,
  kProxyPid,
  kSettle,
  kJson,
  kPerChild,
  kEvents,
  kBaseline,
  kHelp,
};

}  // namespace

// The defaults in this text are literals, not read from Options: a new initialiser for children,
// say, needs the same change here.
std::string Usage(std::string_view argv0) {
  return absl::StrCat("usage: ", std::string(argv0), " --target HOST:PORT [options]\n", R"(
Plays simulated child agents against a proxy (or any server of the upstream protocol) on this
machine. Every child owns one mutual-TLS connection and does Ping, GetID, one Task.Pull stream,
SendStatus at once and every upload interval, and Task.Return for every task it receives.

  --target HOST:PORT      loopback only: 127.0.0.0/8, [::1] or localhost
  --children N            simulated children (default 100, at most 100000)
  --duration SEC          length of the run (default 10)
  --upload-interval SEC   status upload interval of every child (default 60)
  --connect-rate N        children started per second, 0 = all at once (default 1000)
  --call-timeout SEC      deadline of every unary call (default 10)
  --retry-wait SEC        pause before a failed Ping, Pull or Return is retried (default 1)
  --id-prefix TEXT        child i is known as TEXT<i> (default fleetsim-)
  --server-name NAME      name the target's certificate must carry (default zintra-center)
  --certs DIR             ca.pem (or ca.crt), agent.pem (or agent.crt), agent.key in DIR;
                          without it a fresh set is made in a temporary directory and its
                          paths are printed: the proxy must trust that CA and serve that
                          proxy certificate
  --make-certs DIR        only make a certificate set in DIR, print its paths and exit
  --certs-script PATH     the script that makes certificate sets
  --file ADDR             every child also fetches this file address once (File.Get); the
                          run ends once every fetch has ended (and --expect-tasks is met)
  --events                with every status, one Event.Push ("ttl" 1) of an event of the
                          child's own (topic "fleetsim")
  --expect-tasks N        end once N results were returned; report the spread from the
                          first to the last Task.Return (one task to all children)
  --proxy-pid PID         sample VmRSS and Threads of PID before connecting and once every
                          child is connected; report the cost per child
  --settle SEC            pause after the last child connected before that sample (default 1)
  --json                  print the report as one JSON object
  --per-child             with --json: also each child's acknowledged statuses and the tids
                          of its tasks and acknowledged results ("per_child")
  --baseline FILE         a --json report of an earlier run (e.g. straight against the
                          central server): add the latencies as ratios of its latencies
)");
}

// `o` arrives holding the defaults. A repeated option overwrites the earlier one, so "--children 5
// --children 7" gives 7, and the first bad value ends the parse.
absl::StatusOr<Options> ParseOptions(const std::vector<std::string>& args, Options o) {
  // A new option needs an entry here, an Opt value and a case below. getopt_long also takes
  // unambiguous prefixes ("--dur 5" sets the duration), so a new name can make an abbreviation
  // ambiguous. The row of zeros ends the table.
  static const option kLong[] = {{"target", required_argument, nullptr, kTarget},
                                 {"children", required_argument, nullptr, kChildren},
                                 {"duration", required_argument, nullptr, kDuration},
                                 {"upload-interval", required_argument, nullptr, kUploadInterval},
                                 {"connect-rate", required_argument, nullptr, kConnectRate},
                                 {"call-timeout", required_argument, nullptr, kCallTimeout},
                                 {"retry-wait", required_argument, nullptr, kRetryWait},
                                 {"id-prefix", required_argument, nullptr, kIdPrefix},
                                 {"server-name", required_argument, nullptr, kServerName},
                                 {"certs", required_argument, nullptr, kCerts},
                                 {"make-certs", required_argument, nullptr, kMakeCerts},
                                 {"certs-script", required_argument, nullptr, kCertsScript},
                                 {"file", required_argument, nullptr, kFile},
                                 {"expect-tasks", required_argument, nullptr, kExpectTasks},
                                 {"proxy-pid", required_argument, nullptr, kProxyPid},
                                 {"settle", required_argument, nullptr, kSettle},
                                 {"json", no_argument, nullptr, kJson},
                                 {"per-child", no_argument, nullptr, kPerChild},
                                 {"events", no_argument, nullptr, kEvents},
                                 {"baseline", required_argument, nullptr, kBaseline},
                                 {"help", no_argument, nullptr, kHelp},
                                 {nullptr, 0, nullptr, 0}};

  // getopt_long wants a mutable argv; it permutes pointers, never the texts.
  std::vector<std::string> copy = args;
  // getopt skips argv[0] as the program name; without this filler the first real argument would be
  // lost.
  copy.insert(copy.begin(), "fleetsim");
  std::vector<char*> argv;
  // These pointers, and later optarg, point into the strings of `copy`, which must not grow or
  // shrink from here on.
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  optind = 0;  // restart getopt's scan (GNU: also resets its internal state)
  // Keeps getopt from printing its own message; the returned status carries the error instead.
  opterr = 0;

  // Taken from `copy`, so the closing null pointer is not counted.
  const int argc = static_cast<int>(copy.size());
  for (int opt; (opt = getopt_long(argc, argv.data(), "", kLong, nullptr)) != -1;) {
    // Null for the options declared no_argument; their cases must not use it.
    const char* v = optarg;
    switch (opt) {
      case kTarget:
        o.target = v;
        break;
      case kChildren: {
        auto n = ParseInt("children", v, 1, kMaxChildren);
        if (!n.ok()) return n.status();
        o.children = *n;
        break;
      }
      case kDuration: {
        auto d = ParseSeconds("duration", v, true);
        if (!d.ok()) return d.status();
        o.duration = *d;
        break;
      }
      case kUploadInterval: {
        auto d = ParseSeconds("upload-interval", v, true);
        if (!d.ok()) return d.status();
        o.upload_interval = *d;
        break;
      }
      case kConnectRate: {
        // 0 is a valid rate here, meaning that all children start at once.
        auto n = ParseInt("connect-rate", v, 0, 1000000);
        if (!n.ok()) return n.status();
        o.connect_rate = *n;
        break;
      }
      case kCallTimeout: {
        auto d = ParseSeconds("call-timeout", v, true);
        if (!d.ok()) return d.status();
        o.call_timeout = *d;
        break;
      }
      case kRetryWait: {
        // Unlike the duration, 0 is allowed: a retry may follow without a pause.
        auto d = ParseSeconds("retry-wait", v, false);
        if (!d.ok()) return d.status();
        o.retry_wait = *d;
        break;
      }
      case kIdPrefix:
        o.id_prefix = v;
        break;
      case kServerName:
        o.server_name = v;
        break;
      case kCerts:
        o.certs_dir = v;
        break;
      case kMakeCerts:
        o.make_certs_dir = v;
        break;
      case kCertsScript:
        o.certs_script = v;
        break;
      case kFile:
        o.file = v;
        break;
      case kExpectTasks: {
        // The minimum of 1 keeps 0 free to mean "not given".
        auto n = ParseInt("expect-tasks", v, 1, 1 << 30);
        if (!n.ok()) return n.status();
        o.expect_tasks = *n;
        break;
      }
      case kProxyPid: {
        auto n = ParseInt("proxy-pid", v, 1, 1 << 30);
        if (!n.ok()) return n.status();
        o.proxy_pid = *n;
        break;
      }
      case kSettle: {
        auto d = ParseSeconds("settle", v, false);
        if (!d.ok()) return d.status();
        o.settle = *d;
        break;
      }
      case kJson:
        o.json = true;
        break;
      case kPerChild:
        o.per_child = true;
        break;
      case kEvents:
        o.events = true;
        break;
      case kBaseline:
        o.baseline = v;
        break;
      case kHelp:
        // A status code of its own lets Main() tell a request for help from an error and exit with
        // 0. Arguments after --help are not looked at.
        return absl::CancelledError("help");
      default:
        // After a bad long option optind has already moved past it: for a lone "--bogus", optind
        // is 2 and argv[1] is the culprit.
        return absl::InvalidArgumentError(
            absl::StrCat("unknown option or missing value: ", argv[optind - 1]));
    }
  }
  // GNU getopt moves plain arguments behind the options, so optind now stands at the first of
  // them, if there is one.
  if (optind < argc) {
    return absl::InvalidArgumentError(absl::StrCat("unexpected argument: ", argv[optind]));
  }
  // Making certificates dials nothing, so this mode returns before a target is demanded, with
  // target_uri left as it came.
  if (!o.make_certs_dir.empty()) return o;
  if (o.target.empty()) return absl::InvalidArgumentError("--target is required");
  auto uri = LoopbackTarget(o.target);
  if (!uri.ok()) return uri.status();
  o.target_uri = *uri;
  // Reached when the option was given an empty value or the caller supplied no default.
  if (o.server_name.empty()) return absl::InvalidArgumentError("--server-name is empty");
  if (o.certs_dir.empty() && o.certs_script.empty()) {
    return absl::InvalidArgumentError("--certs or --certs-script is required");
  }
  return o;
}

absl::StatusOr<std::string> LoopbackTarget(std::string_view target) {
  const auto refuse = [&](std::string_view why) {
    return absl::InvalidArgumentError(
        absl::StrCat("target \"", std::string(target), "\" refused: ", std::string(why),
                     " (only 127.0.0.0/8, [::1] and localhost are dialled)"));
  };
  std::string_view host;
  std::string_view port;
  bool bracketed = false;
  if (!target.empty() && target.front() == '[') {
    const size_t close = target.find(']');
    // The size test comes before target[close + 1] is read; a bare "[::1]" stops there.
    if (close == std::string_view::npos || close + 1 >= target.size() || target[close + 1] != ':') {
      return refuse("want [ipv6]:port");
    }
    // For "[::1]:50051" close is 4, so the host is the 3 characters from 1, "::1", and the port
    // starts at 6.
    host = target.substr(1, close - 1);
    port = target.substr(close + 2);
    bracketed = true;
  } else {
    // Searching from the right leaves any earlier colon in the host: "::1:8000" yields the host
    // "::1", which is then refused for lacking brackets.
    const size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) return refuse("no port");
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return refuse("IPv6 needs brackets");
  }
  int port_num = 0;
  // The digit test is needed because SimpleAtoi alone would also take a sign or surrounding
  // spaces, as in "+80".
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos ||
      !absl::SimpleAtoi(std::string(port), &port_num) || port_num < 1 || port_num > 65535) {
    return refuse("bad port");
  }
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string host_text(host);
  // Mapped by exact spelling and never resolved; "LOCALHOST" goes on to inet_pton and is refused
  // there.
  if (!bracketed && host_text == "localhost") {
    return absl::StrCat("ipv4:127.0.0.1:", port_num);
  }
  if (!bracketed) {
    in_addr a4{};
    if (inet_pton(AF_INET, host_text.c_str(), &a4) != 1) return refuse("not an address");
    if ((ntohl(a4.s_addr) >> 24) != 127) return refuse("not loopback");
    return absl::StrCat("ipv4:", host_text, ":", port_num);
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, host_text.c_str(), &a6) != 1) return refuse("not an address");
  // Comparing all 16 bytes accepts other spellings of ::1, such as "[0:0:0:0:0:0:0:1]", but
  // refuses the mapped form ::ffff:127.0.0.1.
  if (std::memcmp(&a6, &in6addr_loopback, sizeof(a6)) != 0) return refuse("not loopback");
  return absl::StrCat("ipv6:[::1]:", port_num);
}

}  // namespace zintra::fleetsim
