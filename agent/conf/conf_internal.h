// Internals of conf.cc shared with its test.
#pragma once

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "agent/conf/conf.h"
#include "yaml-cpp/yaml.h"

namespace zintra::conf {

// Decodes a merged settings tree into `*c`; sets `*err` to the first decode error. Returns the
// dotted keys of ConfYaml that the tree does not hold.
std::vector<std::string> DecodeConfYaml(const YAML::Node& tree, ConfYaml* c, absl::Status* err);

}  // namespace zintra::conf
