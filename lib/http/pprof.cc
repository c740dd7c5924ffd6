/*
 * Builds the route table for process diagnostics and answers it in plain text from /proc and the
 * allocator. PProfHandlers joins hand-written handlers with a generated 501 handler for each
 * profile marked unavailable, and all of them reply through Answer. The only state kept between
 * requests is the command line, read once at load time and constant afterwards; thread and memory
 * figures are gathered anew for each request.
 */
#include "lib/http/pprof.h"

#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "fmt/format.h"

namespace zintra::http {
namespace {

constexpr std::string_view kPrefix = "/debug/pprof/";

struct Profile {
  std::string_view name;
  std::string_view description;
  bool available;
};

// Drives both the index page and the 501 routes. An entry marked available gets no route from this
// table: it needs its own line in PProfHandlers, or the index would list a path that nothing
// serves.
constexpr Profile kProfiles[] = {
    {"cmdline", "The command line of this process, arguments separated by NUL bytes.", true},
    {"goroutine", "Every thread of this process with its state, wait channel and system call.",
     true},
    {"heap", "Allocator statistics and the memory lines of /proc/self/status.", true},
    {"profile", "CPU profile: not available in this process.", false},
    {"trace", "Execution trace: not available in this process.", false},
    {"symbol", "Symbol lookup: not available in this process.", false},
    {"threadcreate", "Stacks that created threads: not available in this process.", false},
    {"block", "Blocking profile: not available in this process.", false},
    {"mutex", "Lock contention profile: not available in this process.", false},
};

void Answer(ResponseWriter& w, int status, std::string_view body) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetStatus(status);
  w.Write(body);
}

// Reads to end of file instead of asking for the size first, because files under /proc report a
// size of zero. A file that cannot be opened gives an empty string, which callers take as nothing
// to show.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Trimmed(std::string s) { return std::string(absl::StripTrailingAsciiWhitespace(s)); }

void Index(const Request& req, ResponseWriter& w) {
  // The route ends in a slash, so a prefix-matching router also sends unknown names below it here.
  if (req.path != kPrefix) {
    Answer(w, 404, "Unknown profile\n");
    return;
  }
  std::string body = "Profiles of this process:\n\n";
  for (const Profile& p : kProfiles) {
    body += fmt::format("{}{}\n    {}\n", kPrefix, p.name, p.description);
  }
  Answer(w, 200, body);
}

// The command line as the kernel recorded it at exec. Setting the process title overwrites
// the memory /proc/self/cmdline reads from, so it is read once, before main() runs.
const std::string& StartCmdline() {
  // Never freed, so the reference stays valid even for a handler still running while the process
  // exits.
  static const std::string* const cmdline = new std::string(ReadFile("/proc/self/cmdline"));
  return *cmdline;
}
// Because the string is a function-local static, this works in whatever order other initialisers
// run. Without this call the first read would wait for the first request, when the title may
// already have changed.
[[gnu::constructor]] void ReadStartCmdline() { StartCmdline(); }

void Cmdline(const Request&, ResponseWriter& w) {
  // A copy, since the trimming below must not touch the shared string.
  std::string cmdline = StartCmdline();
  // The kernel ends every argument with NUL; separate them instead.
  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  Answer(w, 200, cmdline);
}

// One thread from /proc/self/task/<tid>/stat: "tid (comm) S ...". The name may contain
// spaces and parentheses, so the state is read after the last ')'.
std::string ThreadLine(const std::string& tid) {
  const std::string dir = "/proc/self/task/" + tid;
  const std::string stat = ReadFile(dir + "/stat");
  if (stat.empty()) return {};  // ended meanwhile
  std::string name, state = "?";
  // For "12 (a) b) S 1" the parentheses found are at 3 and 8, so the name is "a) b" and the state
  // letter is at 10, past the parenthesis and a space.
  const size_t open = stat.find('('), close = stat.rfind(')');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    name = stat.substr(open + 1, close - open - 1);
    if (close + 2 < stat.size()) state = stat.substr(close + 2, 1);
  }
  std::string state_text = state;
  // The status file has a wordier state, such as "S (sleeping)". If the thread ends between the
  // two reads, the letter from stat stands. StrSplit takes ownership of the temporary string, so
  // the views stay valid throughout the loop.
  for (absl::string_view line : absl::StrSplit(ReadFile(dir + "/status"), '\n')) {
    if (absl::ConsumePrefix(&line, "State:")) {
      state_text = std::string(absl::StripAsciiWhitespace(line));
    }
  }
  std::string out = fmt::format("thread {} \"{}\" state: {}\n", tid, name, state_text);
  // Readable for our own threads unless the system restricts it (then simply left out).
  if (std::string wchan = Trimmed(ReadFile(dir + "/wchan")); !wchan.empty() && wchan != "0") {
    out += fmt::format("    wchan: {}\n", wchan);
  }
  if (std::string syscall = Trimmed(ReadFile(dir + "/syscall")); !syscall.empty()) {
    out += fmt::format("    syscall: {}\n", syscall);
  }
  return out;
}

void Threads(const Request&, ResponseWriter& w) {
  std::vector<std::string> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      int tid = 0;
      // Skips "." and "..", which are not numbers.
      if (absl::SimpleAtoi(e->d_name, &tid)) tids.emplace_back(e->d_name);
    }
    closedir(d);
  }
  // Shorter first, then by text, gives numeric order for ids without leading zeros: "99" comes
  // before "100".
  std::sort(tids.begin(), tids.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  std::string body = fmt::format(
      "threads: {}\n(symbolised stacks are not available in this process; states are those "
      "of /proc/self/task)\n\n",
      tids.size());
  // A thread that ended since the listing adds an empty string, so the count in the heading may
  // exceed the threads shown.
  for (const std::string& tid : tids) body += ThreadLine(tid);
  Answer(w, 200, body);
}

void Heap(const Request&, ResponseWriter& w) {
  const struct mallinfo2 mi = mallinfo2();
  std::string body = fmt::format(
      "# allocator statistics (mallinfo2)\n"
      "arena: {}\nordblks: {}\nsmblks: {}\nhblks: {}\nhblkhd: {}\nusmblks: {}\n"
      "fsmblks: {}\nuordblks: {}\nfordblks: {}\nkeepcost: {}\n\n",
      mi.arena, mi.ordblks, mi.smblks, mi.hblks, mi.hblkhd, mi.usmblks, mi.fsmblks, mi.uordblks,
      mi.fordblks, mi.keepcost);
  body += "# process memory (/proc/self/status)\n";
  for (absl::string_view line : absl::StrSplit(ReadFile("/proc/self/status"), '\n')) {
    if (absl::StartsWith(line, "Vm") || absl::StartsWith(line, "Rss")) {
      // The split removed the newline, so it is put back.
      body.append(line.data(), line.size()).push_back('\n');
    }
  }
  char* buf = nullptr;
  size_t len = 0;
  if (FILE* f = open_memstream(&buf, &len)) {
    malloc_info(0, f);
    // The buffer and length are dependable only after the stream is flushed or closed, so this
    // comes before the append. The buffer is then the caller's to free.
    fclose(f);
    body += "\n# allocator arenas (malloc_info)\n";
    body.append(buf, len);
    free(buf);
  }
  Answer(w, 200, body);
}

Handler NotAvailable(std::string_view name) {
  // The view is captured, not the text, so the name must outlive the handler; those passed in
  // point at string literals.
  return [name](const Request&, ResponseWriter& w) {
    Answer(w, 501,
           fmt::format("profile \"{}\" is not available in this process (a native program "
                       "without a profiling runtime)\n",
                       name));
  };
}

}  // namespace

std::map<std::string, Handler> PProfHandlers() {
  std::map<std::string, Handler> routes;
  routes[std::string(kPrefix)] = Index;
  routes[fmt::format("{}cmdline", kPrefix)] = Cmdline;
  routes[fmt::format("{}goroutine", kPrefix)] = Threads;
  routes[fmt::format("{}heap", kPrefix)] = Heap;
  // Six entries are unavailable, which with the four routes above makes ten.
  for (const Profile& p : kProfiles) {
    if (!p.available) routes[fmt::format("{}{}", kPrefix, p.name)] = NotAvailable(p.name);
  }
  return routes;
}

}  // namespace zintra::http
