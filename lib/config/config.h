// Settings trees: YAML documents merged over built-in defaults, then decoded by key.
//
// A settings tree is a yaml-cpp node tree of maps, lists and scalars. Merge() lays an operator's
// document over the defaults so that a value of the wrong kind can never replace a default;
// Decoder then reads the merged tree into typed members, converting leniently.
//
// Kinds. yaml-cpp keeps scalars untyped, so the kind of a scalar is taken from how it is
// written, following the YAML 1.2 core schema for numbers and null:
//   - quoted ('x', "x"), block (| or >) or tagged !!str: text, whatever it looks like;
//   - tagged !!int, !!float, !!bool, !!null: that kind; any other tag: text;
//   - plain: null for "", "~", null/Null/NULL; integer for [-+]?[0-9]+, 0o[0-7]+,
//     0x[0-9a-fA-F]+; fraction for [-+]?(.[0-9]+|[0-9]+(.[0-9]*)?)([eE][-+]?[0-9]+)? and
//     the .inf/.nan forms; switch for true/false and, as YAML 1.1 and most operators have
//     it, yes/no/on/off (each in lower, Capitalised or UPPER case; single-letter y/n are
//     text); everything else text.
// So `id: 123` is an integer and `id: "123"` a text; `auto_update: on` is a switch.
//
// Thread-safety: the functions are pure; a Decoder and the trees it reads must be used from
// one thread at a time (yaml-cpp nodes are not thread-safe).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "yaml-cpp/yaml.h"

namespace zintra::config {

enum class Kind { kNull, kText, kInteger, kFraction, kSwitch, kList, kMap };

// The kind of `node` as described above. An undefined node is kNull.
Kind KindOf(const YAML::Node& node);
// "null", "text", "integer", "fraction", "switch", "list", "map".
std::string_view KindName(Kind kind);

// Parses one YAML document. An empty document yields a null node. A syntax error is
// InvalidArgument with yaml-cpp's message (which carries line and column).
absl::StatusOr<YAML::Node> ParseYaml(std::string_view text);

// Returns a new tree: `defaults` with `overlay` merged over it, key by key from the top.
//   - Keys are compared without regard to case; the defaults' spelling is kept.
//   - A key absent from the defaults is added with the overlay's value.
//   - Both values maps: merged recursively.
//   - Same kind (text, integer, fraction, switch, list): the overlay's value; a list replaces
//     the default list whole.
//   - A null default accepts a value of any kind.
//   - Otherwise (a number where the default is text, a fraction where it is an integer, a
//     null in the overlay, ...) the overlay's value is ignored and the default stays.
// A null `overlay` yields a copy of `defaults`. Neither input is modified. Both roots must be
// maps (or null): anything else is InvalidArgument.
absl::StatusOr<YAML::Node> Merge(const YAML::Node& defaults, const YAML::Node& overlay);

// The value of `key` in the map `node`, compared without regard to case (the first match);
// an undefined node when `node` is not a map or holds no such key.
YAML::Node FindKey(const YAML::Node& node, std::string_view key);

// Lenient conversions of one value. Each fails with InvalidArgument naming the value when no
// plain conversion exists.
//   DecodeText:    any scalar, as written; null is "". Lists and maps fail.
//   DecodeInteger: integer forms; text holding an integer form (surrounding blanks allowed);
//                  a whole fraction (5.0). Out of the signed 64-bit range fails.
//   DecodeSwitch:  switch forms; text or integer 1/0, t/f, true/false in any case.
//   DecodeList:    a list of scalars (each as DecodeText); a text split at commas with blanks
//                  around each entry removed ("" is the empty list); null is the empty list.
absl::StatusOr<std::string> DecodeText(const YAML::Node& node);
absl::StatusOr<int64_t> DecodeInteger(const YAML::Node& node);
absl::StatusOr<bool> DecodeSwitch(const YAML::Node& node);
absl::StatusOr<std::vector<std::string>> DecodeList(const YAML::Node& node);

// Reads members of a map by key. A key absent from the map leaves the member unchanged and is
// noted in missing(); a null value leaves it unchanged too; a value that cannot be converted
// records the first error as "decode <dotted.key> fail: <reason>" and leaves the member unchanged.
// Sections share the state of the Decoder they come from.
//
//   config::Decoder d(tree);
//   config::Decoder task = d.Section("task");
//   task.Decode("queue_size", &c.task.queue_size);
//   return d.status();
class Decoder {
 public:
  explicit Decoder(YAML::Node map);

  // The map under `key`. A value that is not a map records an error.
  Decoder Section(std::string_view key) const;

  void Decode(std::string_view key, std::string* out) const;
  void Decode(std::string_view key, int64_t* out) const;
  void Decode(std::string_view key, bool* out) const;
  void Decode(std::string_view key, std::vector<std::string>* out) const;

  // The first error, or OK.
  absl::Status status() const;
  // Dotted keys asked for that the tree does not hold, in the order asked.
  std::vector<std::string> missing() const;

 private:
  struct State {
    absl::Status status;
    std::vector<std::string> missing;
  };
  Decoder(YAML::Node map, std::string prefix, std::shared_ptr<State> state);

  // The node of `key`, or an undefined node (noted as missing or as an error).
  YAML::Node Lookup(std::string_view key) const;
  std::string Dotted(std::string_view key) const;
  void Fail(std::string_view key, const absl::Status& status) const;

  YAML::Node map_;
  std::string prefix_;  // "" at the root, "rpc.local." below
  std::shared_ptr<State> state_;
};

}  // namespace zintra::config
