#include "lib/utils/allocator.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace zintra::utils {
namespace {

// Whether the operator chose this threshold: its old-style variable, or its glibc tunable.
bool SetByEnvironment(const char* variable, const char* tunable) {
  if (getenv(variable) != nullptr) return true;
  const char* tunables = getenv("GLIBC_TUNABLES");
  return tunables != nullptr && strstr(tunables, tunable) != nullptr;
}

}  // namespace

void KeepMessageBuffers() {
  if (!SetByEnvironment("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold")) {
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
  }
  if (!SetByEnvironment("MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold")) {
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
  }
}

}  // namespace zintra::utils
