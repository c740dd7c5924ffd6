/*
 * Holds the program's version record and formats, prints and compares the line built from it.
 * VersionLine and CheckPrintVersion must agree on the leading name, version and comma, since one
 * writes what the other looks for. ParseVersionConf stands apart and reads a version description
 * from JSON.
 */
#include "lib/version/version.h"

#include <cstdio>

#include "absl/strings/str_cat.h"
#include "fmt/format.h"
#include "nlohmann/json.hpp"

namespace zintra::version {
namespace {

constexpr char kName[] = "zintra-agent";
constexpr char kNotice[] = "Copyright (c) the zintra-agent authors, all rights reserved";

// Clang defines __GNUC__ as well, so it has to be tested first or it would be reported as g++.
std::string Compiler() {
#if defined(__clang__)
  return fmt::format("clang++ {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("g++ {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

}  // namespace

const Version& Get() {
  // Never destroyed, so the reference stays valid even during static destruction.
  static const Version* v =
      new Version{kName, ZINTRA_VERSION_MAJOR, ZINTRA_VERSION_MINOR, ZINTRA_VERSION_PATCH};
  return *v;
}

std::string GetVersion() {
  const Version& v = Get();
  return fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
}

std::string VersionLine() {
  return fmt::format("{} {}, Compiler: {}, {}", Get().name, GetVersion(), Compiler(), kNotice);
}

void PrintVersion() {
  std::string line = VersionLine() + "\n";
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

bool CheckPrintVersion(std::string_view version, std::string_view output) {
  const std::string prefix = Get().name + " " + std::string(version) + ",";
  // substr stops at the end of a short output, which then simply compares unequal. For "1.0.4" the
  // prefix has 19 characters, and a 1.0.40 line differs at the last one, '0' against ','.
  return output.substr(0, prefix.size()) == prefix;
}

absl::StatusOr<VersionConf> ParseVersionConf(std::string_view json) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed text yields a discarded value; an array or a bare number parses
  // but is refused here too.
  if (doc.is_discarded() || !doc.is_object()) {
    return absl::InvalidArgumentError("version conf is not a JSON object");
  }
  VersionConf vc;
  struct TextKey {
    const char* key;
    std::string* out;
  } texts[] = {{"version", &vc.version}, {"path", &vc.path}, {"md5", &vc.md5}};
  for (const TextKey& t : texts) {
    auto it = doc.find(t.key);
    // A null counts as an absent key and leaves the field at its default.
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return absl::InvalidArgumentError(absl::StrCat("version conf: ", t.key, " is not a text"));
    }
    *t.out = it->get<std::string>();
  }
  if (auto it = doc.find("size"); it != doc.end() && !it->is_null()) {
    // A number written with a fraction, such as 10.0, is a float to the parser and is refused.
    if (!it->is_number_integer()) {
      return absl::InvalidArgumentError("version conf: size is not an integer");
    }
    vc.size = it->get<int64_t>();
  }
  return vc;
}

}  // namespace zintra::version
