/*
 * Turns YAML text into typed settings in three steps: parsing, laying the user's settings over the
 * defaults, and decoding single keys into C++ variables. KindOf classifies a node from its tag and
 * spelling, and both the merge and the decoders choose their action by that kind. Keys are matched
 * without regard to ASCII case throughout. A Decoder and the sections taken from it share one
 * State, which gathers the first error and the missing keys, so a caller can decode everything and
 * check the status once at the end. yaml-cpp's parse exceptions become statuses.
 */
#include "lib/config/config.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <regex>
#include <utility>

#include "fmt/format.h"

namespace zintra::config {
namespace {

// The prefix that the YAML shorthand "!!" stands for: "!!int" arrives as this prefix followed by
// "int".
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Debian's Abseil has its own string_view, so the small string helpers are written here.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

// The result is a view into the argument and must not outlive its storage.
std::string_view StripBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsNullForm(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// true/false, yes/no, on/off in lower, Capitalised or UPPER case. Sets *value.
bool ParseSwitchForm(std::string_view s, bool* value) {
  static constexpr std::string_view kTrue[] = {"true", "yes", "on"};
  static constexpr std::string_view kFalse[] = {"false", "no", "off"};
  // Accepts three spellings of a word: "yes", "YES" and "Yes" match, "yEs" does not.
  auto matches = [s](std::string_view word) {
    if (s.size() != word.size()) return false;
    std::string upper(word);
    for (char& c : upper) c = Upper(c);
    std::string capital(word);
    capital[0] = Upper(capital[0]);
    return s == word || s == upper || s == capital;
  };
  for (std::string_view w : kTrue) {
    if (matches(w)) {
      *value = true;
      return true;
    }
  }
  for (std::string_view w : kFalse) {
    if (matches(w)) {
      *value = false;
      return true;
    }
  }
  return false;
}

// Checks the spelling only, not the range. A sign is allowed on decimals alone, so "-0x10" is not
// an integer form, and twenty nines are one although they do not fit in int64_t.
bool IsIntegerForm(std::string_view s) {
  static const std::regex kInt("[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+");
  return std::regex_match(s.begin(), s.end(), kInt);
}

// Also matches plain integers such as "12", so callers that tell the two apart must test
// IsIntegerForm first.
bool IsFractionForm(std::string_view s) {
  static const std::regex kFloat(
      "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|"
      "\\.(nan|NaN|NAN)");
  return std::regex_match(s.begin(), s.end(), kFloat);
}

// Parses an integer form (decimal with sign, 0o octal, 0x hex) without overflow.
bool ParseIntegerForm(std::string_view s, int64_t* out) {
  if (!IsIntegerForm(s)) return false;
  int base = 10;
  std::string digits(s);
  // strtoll does not know the "0o" prefix, so it is cut off and the base passed instead: "0o17"
  // becomes "17" in base 8, giving 15. A bare leading zero stays decimal, so "010" is 10.
  if (s.starts_with("0o")) {
    base = 8;
    digits = std::string(s.substr(2));
  } else if (s.starts_with("0x")) {
    base = 16;
    digits = std::string(s.substr(2));
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(digits.c_str(), &end, base);
  if (errno == ERANGE || end == digits.c_str() || *end != '\0') return false;
  *out = v;
  return true;
}

// The form check comes first because strtod alone would also take leading blanks, hex floats and
// words such as "infinity". A value too large for a double, such as "1e999", still succeeds and
// yields infinity.
bool ParseFractionForm(std::string_view s, double* out) {
  if (!IsFractionForm(s)) return false;
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualsIgnoreCase(body, ".inf")) {
    *out = negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
    return true;
  }
  if (EqualsIgnoreCase(body, ".nan")) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  std::string text(s);
  char* end = nullptr;
  *out = std::strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0';
}

std::string Describe(const YAML::Node& node) {
  Kind kind = KindOf(node);
  if (node.IsScalar()) return fmt::format("{} \"{}\"", KindName(kind), node.Scalar());
  return std::string(KindName(kind));
}

absl::Status CannotDecode(const YAML::Node& node, std::string_view want) {
  return absl::InvalidArgumentError(fmt::format("cannot decode {} as {}", Describe(node), want));
}

}  // namespace

// Undefined and null nodes both count as null. yaml-cpp tags a plain scalar "?" and a quoted one
// "!", so only plain scalars are classified by spelling: 12 is an integer, "12" in quotes is text.
Kind KindOf(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return Kind::kNull;
  if (node.IsSequence()) return Kind::kList;
  if (node.IsMap()) return Kind::kMap;
  const std::string& tag = node.Tag();
  const std::string& s = node.Scalar();
  if (tag == "?") {
    bool b;
    if (IsNullForm(s)) return Kind::kNull;
    if (ParseSwitchForm(s, &b)) return Kind::kSwitch;
    if (IsIntegerForm(s)) return Kind::kInteger;
    if (IsFractionForm(s)) return Kind::kFraction;
    return Kind::kText;
  }
  // An explicit tag decides the kind without a look at the content, so "!!int abc" is an integer
  // here and fails only when it is decoded.
  if (tag.starts_with(kTagPrefix)) {
    std::string_view name = std::string_view(tag).substr(kTagPrefix.size());
    if (name == "int") return Kind::kInteger;
    if (name == "float") return Kind::kFraction;
    if (name == "bool") return Kind::kSwitch;
    if (name == "null") return Kind::kNull;
  }
  return Kind::kText;
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kText:
      return "text";
    case Kind::kInteger:
      return "integer";
    case Kind::kFraction:
      return "fraction";
    case Kind::kSwitch:
      return "switch";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
  }
  return "unknown";
}

// Empty text gives a null node, which Merge takes as no settings.
absl::StatusOr<YAML::Node> ParseYaml(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(e.what());
  }
}

// The first entry that matches wins. A key that is present with a null value returns a defined
// node, which lets Lookup tell it from an absent key.
YAML::Node FindKey(const YAML::Node& node, std::string_view key) {
  if (node.IsMap()) {
    for (const auto& kv : node) {
      if (kv.first.IsScalar() && EqualsIgnoreCase(kv.first.Scalar(), key)) {
        return kv.second;
      }
    }
  }
  // A node that is not a map ends up here too, so looking into a null section is no error.
  return YAML::Node(YAML::NodeType::Undefined);
}

namespace {

// Merges `overlay` into `target` (a private copy of the defaults), both maps.
void MergeInto(YAML::Node target, const YAML::Node& overlay) {
  for (const auto& kv : overlay) {
    if (!kv.first.IsScalar()) continue;  // complex keys name nothing we could decode
    const std::string& key = kv.first.Scalar();
    // Find the defaults' spelling of the key.
    std::string found;
    bool present = false;
    for (const auto& t : target) {
      if (t.first.IsScalar() && EqualsIgnoreCase(t.first.Scalar(), key)) {
        // Keeps the spelling used by the defaults, so that an overlay key "Server" replaces
        // "server" instead of adding a second entry beside it.
        found = t.first.Scalar();
        present = true;
        break;
      }
    }
    if (!present) {
      // YAML nodes are handles to shared data. Without the clone, a later change to the result
      // would reach into the overlay.
      target[key] = YAML::Clone(kv.second);
      continue;
    }
    // Another handle to the same node, so the recursive merge below changes target in place.
    YAML::Node current = target[found];
    Kind want = KindOf(current);
    Kind got = KindOf(kv.second);
    // Maps merge key by key, while lists and scalars are replaced whole. A null default accepts
    // any kind. Otherwise a value of a different kind is dropped without an error and the default
    // stays: over a default of 3, the overlay 5 wins, but 5.0 or a quoted "5" is ignored.
    if (want == Kind::kMap && got == Kind::kMap) {
      MergeInto(current, kv.second);
    } else if (want == Kind::kNull || want == got) {
      target[found] = YAML::Clone(kv.second);
    }
  }
}

}  // namespace

// A null on either side counts as an empty map. Neither argument is modified, because the result
// starts from a clone of the defaults.
absl::StatusOr<YAML::Node> Merge(const YAML::Node& defaults, const YAML::Node& overlay) {
  Kind dk = KindOf(defaults);
  Kind ok = KindOf(overlay);
  if (dk != Kind::kMap && dk != Kind::kNull) {
    return absl::InvalidArgumentError(
        fmt::format("default settings are a {}, want a map", KindName(dk)));
  }
  if (ok != Kind::kMap && ok != Kind::kNull) {
    return absl::InvalidArgumentError(fmt::format("settings are a {}, want a map", KindName(ok)));
  }
  YAML::Node result = dk == Kind::kMap ? YAML::Clone(defaults) : YAML::Node(YAML::NodeType::Map);
  if (ok == Kind::kMap) MergeInto(result, overlay);
  return result;
}

// Any scalar decodes to its text as written, so 007 stays "007" and 1.0 stays "1.0".
absl::StatusOr<std::string> DecodeText(const YAML::Node& node) {
  switch (KindOf(node)) {
    case Kind::kNull:
      return std::string();
    case Kind::kList:
    case Kind::kMap:
      return CannotDecode(node, "text");
    default:
      return node.Scalar();
  }
}

// Text is accepted when it spells an integer, blanks around it included, so a quoted " 42 " gives
// 42. Fractions must be whole: 1e3 gives 1000, 2.5 fails, and a quoted "3.0" fails because text is
// tried as an integer only.
absl::StatusOr<int64_t> DecodeInteger(const YAML::Node& node) {
  Kind kind = KindOf(node);
  int64_t v;
  double d;
  switch (kind) {
    case Kind::kInteger:
    case Kind::kText:
      if (ParseIntegerForm(StripBlanks(node.Scalar()), &v)) return v;
      break;
    case Kind::kFraction:
      // Only whole values inside the range convert; 2^63 itself is out of it.
      if (ParseFractionForm(node.Scalar(), &d) && std::isfinite(d) && d == std::trunc(d) &&
          d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        // The range test has to come before this cast, since converting an out-of-range double to
        // an integer is undefined behaviour.
        return static_cast<int64_t>(d);
      }
      break;
    default:
      break;
  }
  return CannotDecode(node, "integer");
}

absl::StatusOr<bool> DecodeSwitch(const YAML::Node& node) {
  Kind kind = KindOf(node);
  if (kind == Kind::kSwitch || kind == Kind::kText || kind == Kind::kInteger) {
    std::string s(StripBlanks(node.Scalar()));
    bool b;
    if (ParseSwitchForm(s, &b)) return b;
    // Beyond the switch words, 1, 0, t and f count, and true and false in any mix of case, so
    // "tRuE" passes while "yEs" and 2 fail.
    if (s == "1" || EqualsIgnoreCase(s, "t") || EqualsIgnoreCase(s, "true")) {
      return true;
    }
    if (s == "0" || EqualsIgnoreCase(s, "f") || EqualsIgnoreCase(s, "false")) {
      return false;
    }
  }
  return CannotDecode(node, "switch");
}

// A scalar is read as a comma-separated list: "a, b" gives "a" and "b", and a lone 8080 gives one
// item. Empty items are kept, so "a,,b" has three, but a blank scalar gives an empty list.
absl::StatusOr<std::vector<std::string>> DecodeList(const YAML::Node& node) {
  std::vector<std::string> out;
  switch (KindOf(node)) {
    case Kind::kNull:
      return out;
    case Kind::kList:
      for (const auto& item : node) {
        absl::StatusOr<std::string> s = DecodeText(item);
        // The error describes the whole list rather than the item that failed.
        if (!s.ok()) return CannotDecode(node, "list of texts");
        out.push_back(*std::move(s));
      }
      return out;
    case Kind::kMap:
      return CannotDecode(node, "list");
    default: {
      std::string_view s = StripBlanks(node.Scalar());
      if (s.empty()) return out;
      for (;;) {
        size_t comma = s.find(',');
        out.emplace_back(StripBlanks(s.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
      }
      return out;
    }
  }
}

Decoder::Decoder(YAML::Node map) : Decoder(std::move(map), "", std::make_shared<State>()) {}

// Sections receive the parent's State by pointer, so what they record is visible through the root
// decoder.
Decoder::Decoder(YAML::Node map, std::string prefix, std::shared_ptr<State> state)
    : map_(std::move(map)), prefix_(std::move(prefix)), state_(std::move(state)) {}

std::string Decoder::Dotted(std::string_view key) const {
  return fmt::format("{}{}", prefix_, key);
}

void Decoder::Fail(std::string_view key, const absl::Status& status) const {
  // Only the first failure is kept; later ones are ignored.
  if (!state_->status.ok()) return;
  state_->status = absl::InvalidArgumentError(
      fmt::format("decode {} fail: {}", Dotted(key), std::string(status.message())));
}

// Records a key as missing only when it is absent, not when its value is null.
YAML::Node Decoder::Lookup(std::string_view key) const {
  YAML::Node node = FindKey(map_, key);
  if (!node.IsDefined()) state_->missing.push_back(Dotted(key));
  return node;
}

// Returns a usable decoder even when the section is absent or of the wrong kind; lookups in it
// then find nothing and are recorded as missing. Prefixes add up, so key "path" in section "file"
// of section "log" is reported as "log.file.path".
Decoder Decoder::Section(std::string_view key) const {
  YAML::Node node = Lookup(key);
  Kind kind = KindOf(node);
  if (node.IsDefined() && kind != Kind::kMap && kind != Kind::kNull) {
    Fail(key, CannotDecode(node, "map"));
    node = YAML::Node(YAML::NodeType::Undefined);
  }
  return Decoder(node, Dotted(key) + ".", state_);
}

namespace {
// On a failed decode *out keeps its previous value, so callers can preset defaults. An undefined
// node counts as null and leaves *out alone as well.
template <typename T, typename F>
void DecodeWith(const YAML::Node& node, T* out, F decode, absl::Status* err) {
  // A null leaves the member as it is, as a null never replaces a default at the merge.
  if (KindOf(node) == Kind::kNull) return;
  auto v = decode(node);
  if (!v.ok()) {
    *err = v.status();
    return;
  }
  *out = *std::move(v);
}
}  // namespace

// The overloads differ only in the decoder chosen by the type of out. Errors are not returned but
// go to the shared State, so status() must be checked before the values are relied on.
void Decoder::Decode(std::string_view key, std::string* out) const {
  absl::Status err;
  DecodeWith(Lookup(key), out, DecodeText, &err);
  if (!err.ok()) Fail(key, err);
}

void Decoder::Decode(std::string_view key, int64_t* out) const {
  absl::Status err;
  DecodeWith(Lookup(key), out, DecodeInteger, &err);
  if (!err.ok()) Fail(key, err);
}

void Decoder::Decode(std::string_view key, bool* out) const {
  absl::Status err;
  DecodeWith(Lookup(key), out, DecodeSwitch, &err);
  if (!err.ok()) Fail(key, err);
}

void Decoder::Decode(std::string_view key, std::vector<std::string>* out) const {
  absl::Status err;
  DecodeWith(Lookup(key), out, DecodeList, &err);
  if (!err.ok()) Fail(key, err);
}

absl::Status Decoder::status() const { return state_->status; }

// Dotted names in lookup order, absent sections included; a key looked up twice appears twice.
std::vector<std::string> Decoder::missing() const { return state_->missing; }

}  // namespace zintra::config
