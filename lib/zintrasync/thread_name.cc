#include "lib/zintrasync/thread_name.h"

#include <pthread.h>

namespace zintra::zintrasync {

namespace {
// The kernel's limit, without the terminating NUL.
constexpr size_t kMaxNameBytes = 15;
}  // namespace

void NameThisThread(std::string_view name) {
  const std::string cut(name.substr(0, kMaxNameBytes));
  // Fails only for a name that is too long, which the cut rules out.
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string ThisThreadName() {
  char buf[kMaxNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof(buf)) != 0) return "";
  return buf;
}

}  // namespace zintra::zintrasync
