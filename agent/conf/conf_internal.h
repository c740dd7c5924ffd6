// Internals of the configuration record shared by conf.cc, fields.cc and the test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "agent/conf/conf.h"
#include "yaml-cpp/yaml.h"

namespace zintra::conf {

// One key of the configuration: its dotted name, its built-in default, where it lives in the
// record and, for numbers, the smallest value that makes sense (an interval of 0 would make
// its worker spin).
struct Field {
  using Value = std::variant<int64_t, bool, std::string, std::vector<std::string>>;
  using Ref = std::variant<int64_t* (*)(ConfYaml&), bool* (*)(ConfYaml&),
                           std::string* (*)(ConfYaml&), std::vector<std::string>* (*)(ConfYaml&)>;

  std::string_view key;  // "rpc.local.address"
  Value def;
  Ref ref;
  std::optional<int64_t> min;
  std::string_view doc;  // what the key means, for the operator's reference
};

// Every key, sections in the order of the default document.
const std::vector<Field>& Fields();

// Decodes a merged settings tree into `*c`; sets `*err` to the first decode error. Returns the
// dotted keys of ConfYaml that the tree does not hold.
std::vector<std::string> DecodeConfYaml(const YAML::Node& tree, ConfYaml* c, absl::Status* err);

// The operator's reference of every key as a Markdown table (key, default, minimum, meaning),
// as the README shows it between its "config-reference" markers.
std::string ConfigReference();

// Replaces every number below its key's minimum by the key's default, noting each in
// c->warnings.
void EnforceMinimums(ConfYaml* c);

}  // namespace zintra::conf
