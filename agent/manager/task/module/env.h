// The environment task commands run in, and the small helpers the modules share: decimal
// arguments, shell quoting and account lookups.
//
// Thread-safe (the account lookups use the reentrant C library calls).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace zintra::module {

struct TaskEnv {
  // "name=value" entries given to every command.
  std::vector<std::string> env;
  // The agent's search path, cleaned and completed with the standard directories; also where
  // programs such as su are looked up.
  std::vector<std::string> search_path;
};

// The task environment computed from `environ` (the process environment, in order): without
// ZINTRA_DAEMON and ZINTRA_FORK_ADDRS, with PATH (only if present) replaced by the search path.
TaskEnv GetTaskEnv(const std::vector<std::string>& environ);
// The same from this process's environment.
TaskEnv GetTaskEnv();

// The first absolute directory of `search_path` holding an executable regular file `name`,
// joined with it. Relative elements are skipped: they would depend on the agent's working
// directory.
absl::StatusOr<std::string> FindProgram(absl::string_view name,
                                        const std::vector<std::string>& search_path);

// A decimal signed 64-bit integer with an optional sign, nothing else (no blanks).
absl::StatusOr<int64_t> ParseInt64(absl::string_view text);

// The C library's text for `err` (thread-safe).
std::string ErrnoText(int err);

// `s` as one shell word that the shell passes on unaltered.
std::string ShellQuote(absl::string_view s);

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// The account this process runs as (its real user id).
absl::StatusOr<Account> CurrentAccount();
// The account named `name`; "unknown user NAME" when there is none.
absl::StatusOr<Account> LookupAccount(const std::string& name);

}  // namespace zintra::module
