// The agent's version record, its printed version line, and the check of another
// executable's version line (used by the self-update to verify a downloaded binary).
//
// The numbers come from the build (the project version), so they are defined in one place.
//
// Thread-safe: everything here is constant or stateless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace zintra::version {

struct Version {
  std::string name;  // "zintra-agent"
  int32_t major = 0;
  int32_t minor = 0;
  int32_t patch = 0;
};

// This program's version record.
const Version& Get();
// "%d.%d.%d" of the record's numbers, e.g. "1.0.3".
std::string GetVersion();
// "zintra-agent 1.0.3, Compiler: g++ 12.2.0, <notice>" (no newline).
std::string VersionLine();
// Writes VersionLine() and a newline to standard output.
void PrintVersion();
// True when `output` begins with "<name> <version>," (so 1.0.4 does not match a 1.0.40 line).
bool CheckPrintVersion(std::string_view version, std::string_view output);

// A new version of the agent as the service describes it in JSON.
struct VersionConf {
  std::string version;  // "version": version text of the new executable
  std::string path;     // "path": file address of the executable
  int64_t size = 0;     // "size": bytes
  std::string md5;      // "md5"
};

// Decodes {"version": ..., "path": ..., "size": ..., "md5": ...}; absent keys stay empty,
// malformed JSON or a key of the wrong type is an error.
absl::StatusOr<VersionConf> ParseVersionConf(std::string_view json);

}  // namespace zintra::version
