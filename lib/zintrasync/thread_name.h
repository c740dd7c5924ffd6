// Thread names, for operators: ps -L, top -H and /proc/PID/task/*/comm show them. A thread
// starts with the name of the thread that started it, so naming a worker also names the
// helper threads it starts (a server's I/O threads, for instance) until they name themselves.
//
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zintra::zintrasync {

// Names the calling thread. Linux keeps the first 15 bytes; the rest is cut.
void NameThisThread(std::string_view name);

// The calling thread's name ("" when it cannot be read).
std::string ThisThreadName();

}  // namespace zintra::zintrasync
