// ThreadsNamed: how many threads of this process carry a given name, as the kernel shows it
// in /proc/self/task/*/comm (at most 15 characters: a longer `name` is compared by its first
// 15, the way the kernel cut it). For tests that check a thread comes and goes.
//
// Thread-safe (reads /proc only); header-only, so tests of the lowest libraries can use it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace zintra::testutil {

inline int ThreadsNamed(std::string_view name) {
  const std::string_view want = name.substr(0, 15);
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    if (std::getline(comm, got) && got == want) ++n;
  }
  return n;
}

}  // namespace zintra::testutil
