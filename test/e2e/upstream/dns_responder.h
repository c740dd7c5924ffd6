// A tiny authoritative DNS server for tests: answers A and AAAA questions over UDP port 53 of
// a loopback address of its own (127.53.x.y, free at start), from a table the test fills.
// Names not in the table get NXDOMAIN; in failing mode every question gets SERVFAIL; in
// silent mode no question gets any answer (a resolver that never replies).
//
// Thread-safe; the destructor stops and joins the serving thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace zintra::upstream::testing {

class DNSResponder {
 public:
  // Null when no loopback address could be bound.
  static std::unique_ptr<DNSResponder> Start();
  ~DNSResponder();

  // The IP to list in upstream.local_dns.
  const std::string& ip() const { return ip_; }
  // `ips` (IPv4 and IPv6 texts) become the A and AAAA records of `name`.
  void Set(const std::string& name, std::vector<std::string> ips);
  void SetFailing(bool failing) { failing_ = failing; }
  void SetSilent(bool silent) { silent_ = silent; }
  int questions() const { return questions_.load(); }

 private:
  DNSResponder(int fd, std::string ip);
  void Serve();
  std::string Answer(const std::string& query);

  const int fd_;
  const std::string ip_;
  std::atomic<bool> failing_{false};
  std::atomic<bool> silent_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  absl::Mutex mu_;
  std::map<std::string, std::vector<std::string>> records_ ABSL_GUARDED_BY(mu_);
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace zintra::upstream::testing
