// gRPC sizes its thread pools from gpr_cpu_num_cores(), which in 1.51 counts every CPU the
// host has (sysconf(_SC_NPROCESSORS_CONF)), not the ones this process may run on. With the
// agent pinned to 2 CPUs of a 15-CPU host that meant 15 event-engine threads, 7 callback
// completion-queue pollers and an executor allowed 30 threads, all for 2 CPUs. No channel
// argument, server option or environment variable of 1.51 sizes those pools (ResourceQuota::
// SetMaxThreads bounds only the synchronous server's handler threads, which the agent does not
// use for its traffic), but all of them ask this one function of gRPC's public C API
// (grpc/support/cpu.h). The executable defines it, so the dynamic linker binds gRPC's calls
// here instead of to libgpr: the count of CPUs in the affinity mask at the first call.
//
// gRPC calls it from any of its threads; the answer is computed once (a function-local static)
// and never changes, as gRPC caches its own.
#include <grpc/support/cpu.h>
#include <sched.h>

namespace {

unsigned AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace

extern "C" unsigned gpr_cpu_num_cores(void) {
  static const unsigned cpus = AllowedCpus();
  return cpus;
}
