// The configuration the development server hands out, read from a directory:
//
//   <items>/<system>/<name>.json    one configuration item: its content, a JSON text, sent as is
//   <items>/<system>/<name>.files   optional: the files the item needs, one path per line,
//                                   relative to <items>/<system>/ (blank lines and lines
//                                   starting with '#' are skipped)
//   <items>/<system>/<path>         the files themselves
//
// Each named file gets the address "zintra://<system>/<path>.<size>.<md5>"; an item's digest
// covers its system, name, content and file addresses, and the version's digest covers the
// digests of all items, so any change on disk gives a new version when the catalog is read
// again.
//
// Plain functions on plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "pb/remote/config.pb.h"

namespace zintra::devserver {

// Largest file the server keeps in memory to serve.
inline constexpr int64_t kMaxServedFileSize = int64_t{256} << 20;

struct Catalog {
  std::vector<remote::ConfigItem> items;     // sorted by system, then name
  std::map<std::string, std::string> files;  // address -> content
  std::string version_md5;                   // over the items' digests
};

// Reads the catalog under `dir`; a missing directory is an empty catalog. Errors name the
// offending file: an item that is not valid JSON, a listed file that is missing, not a regular
// file, too large, or whose path leaves the system's directory.
absl::StatusOr<Catalog> LoadCatalog(const std::string& dir);

// Lower-case hexadecimal MD5 of `data`.
std::string Md5Hex(std::string_view data);

}  // namespace zintra::devserver
