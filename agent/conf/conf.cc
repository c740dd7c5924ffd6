#include "agent/conf/conf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "agent/conf/conf_internal.h"
#include "fmt/format.h"
#include "lib/config/config.h"
#include "lib/utils/status_macros.h"

namespace zintra::conf {
namespace {

std::vector<std::string_view> SplitKey(std::string_view key) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t dot = key.find('.');
    parts.push_back(key.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    key.remove_prefix(dot + 1);
  }
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

// The default document, written from the field table: nested maps in table order, texts
// quoted, lists one entry per line.
std::string MakeDefaultYaml() {
  std::string out;
  std::vector<std::string_view> open;  // the sections of the previous key
  for (const Field& f : Fields()) {
    std::vector<std::string_view> parts = SplitKey(f.key);
    const std::string_view leaf = parts.back();
    parts.pop_back();
    size_t same = 0;
    while (same < open.size() && same < parts.size() && open[same] == parts[same]) ++same;
    for (size_t i = same; i < parts.size(); ++i) {
      out += fmt::format("{:{}}{}:\n", "", 2 * i, parts[i]);
    }
    open = parts;
    const std::string indent(2 * parts.size(), ' ');
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, int64_t>) {
            out += fmt::format("{}{}: {}\n", indent, leaf, v);
          } else if constexpr (std::is_same_v<T, bool>) {
            out += fmt::format("{}{}: {}\n", indent, leaf, v ? "true" : "false");
          } else if constexpr (std::is_same_v<T, std::string>) {
            out += fmt::format("{}{}: {}\n", indent, leaf, Quote(v));
          } else {
            out += fmt::format("{}{}:{}\n", indent, leaf, v.empty() ? " []" : "");
            for (const std::string& item : v) out += fmt::format("{}  - {}\n", indent, Quote(item));
          }
        },
        f.def);
  }
  return out;
}

void ApplyDefault(const Field& f, ConfYaml* c) {
  std::visit(
      [&](auto ref) {
        using T = std::remove_pointer_t<decltype(ref(*c))>;
        *ref(*c) = std::get<T>(f.def);
      },
      f.ref);
}

// A listening address "host:port" must carry a port the kernel can bind: 0 (any) to 65535.
// An address without a colon is left to the listener to judge.
absl::Status CheckListenPort(std::string_view key, const std::string& address) {
  const size_t colon = address.rfind(':');
  if (address.empty() || colon == std::string::npos) return absl::OkStatus();
  const std::string_view port = std::string_view(address).substr(colon + 1);
  bool ok = !port.empty() && port.size() <= 5;
  int64_t value = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') ok = false;
    value = value * 10 + (ch - '0');
  }
  if (!ok || value > 65535) {
    return absl::InvalidArgumentError(
        fmt::format("invalid port in {} \"{}\": want 0 to 65535", key, address));
  }
  return absl::OkStatus();
}

}  // namespace

ConfYaml::ConfYaml() {
  for (const Field& f : Fields()) ApplyDefault(f, this);
}

std::string_view DefaultConfYaml() {
  static const std::string* const text = new std::string(MakeDefaultYaml());
  return *text;
}

std::vector<std::string> DecodeConfYaml(const YAML::Node& tree, ConfYaml* c, absl::Status* err) {
  config::Decoder d(tree);
  for (const Field& f : Fields()) {
    const std::vector<std::string_view> parts = SplitKey(f.key);
    // A Decoder holds a YAML node, and assigning one YAML node to another writes through to
    // the tree; so each level is a new object, never an assignment.
    std::vector<std::optional<config::Decoder>> levels(parts.size());
    levels[0].emplace(d);
    for (size_t i = 0; i + 1 < parts.size(); ++i)
      levels[i + 1].emplace(levels[i]->Section(parts[i]));
    const config::Decoder& section = *levels[parts.size() - 1];
    std::visit([&](auto ref) { section.Decode(parts.back(), ref(*c)); }, f.ref);
  }
  *err = d.status();
  return d.missing();
}

std::string ConfigReference() {
  auto cell = [](std::string text) {
    std::string out;
    for (char ch : text) {
      if (ch == '|') out += '\\';
      out += ch;
    }
    return out;
  };
  std::string out = "| Key | Default | Minimum | Meaning |\n|---|---|---|---|\n";
  for (const Field& f : Fields()) {
    std::string def = std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, int64_t>) {
            return std::to_string(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            return v ? "true" : "false";
          } else if constexpr (std::is_same_v<T, std::string>) {
            return Quote(v);
          } else {
            std::string list;
            for (const std::string& item : v) list += (list.empty() ? "" : ", ") + Quote(item);
            return "[" + list + "]";
          }
        },
        f.def);
    const std::string min = f.min.has_value() ? std::to_string(*f.min) : "";
    out +=
        fmt::format("| `{}` | `{}` | {} | {} |\n", f.key, cell(def), min, cell(std::string(f.doc)));
  }
  return out;
}

void EnforceMinimums(ConfYaml* c) {
  for (const Field& f : Fields()) {
    if (!f.min.has_value()) continue;
    int64_t* value = std::get<int64_t* (*)(ConfYaml&)>(f.ref)(*c);
    if (*value >= *f.min) continue;
    const int64_t def = std::get<int64_t>(f.def);
    c->warnings.push_back(fmt::format("{} {} is below its minimum {}, using the default {}", f.key,
                                      *value, *f.min, def));
    *value = def;
  }
}

namespace {

// Reads the whole file into `*out`; a file that does not exist sets `*exists` to false.
absl::Status ReadFile(const std::string& path, bool* exists, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      *exists = false;
      return absl::OkStatus();
    }
    return absl::InvalidArgumentError(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return absl::InvalidArgumentError(fmt::format("read {}: {}", path, std::strerror(e)));
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > kMaxConfFileSize) {
      ::close(fd);
      return absl::InvalidArgumentError(
          fmt::format("read {}: larger than {} bytes", path, kMaxConfFileSize));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  *exists = true;
  *out = std::move(text);
  return absl::OkStatus();
}

}  // namespace

absl::Status LoadConf(const std::string& path, std::string_view defaults_yaml, ConfYaml* conf) {
  ZINTRA_ASSIGN_OR_RETURN(YAML::Node defaults, config::ParseYaml(defaults_yaml));
  YAML::Node overlay(YAML::NodeType::Null);
  if (!path.empty()) {
    bool exists = false;
    std::string text;
    ZINTRA_RETURN_IF_ERROR(ReadFile(path, &exists, &text));
    if (exists) {
      ZINTRA_ASSIGN_OR_RETURN(overlay, config::ParseYaml(text));
    }
  }
  ZINTRA_ASSIGN_OR_RETURN(YAML::Node merged, config::Merge(defaults, overlay));
  ConfYaml decoded = *conf;
  absl::Status err;
  DecodeConfYaml(merged, &decoded, &err);
  ZINTRA_RETURN_IF_ERROR(err);
  ZINTRA_RETURN_IF_ERROR(CheckListenPort("rpc.local.address", decoded.rpc.local.address));
  ZINTRA_RETURN_IF_ERROR(CheckListenPort("rpc.remote.address", decoded.rpc.remote.address));
  EnforceMinimums(&decoded);
  *conf = std::move(decoded);
  return absl::OkStatus();
}

// For root "/opt/a/" and path "./var//run/../log/x" the list grows to opt, a, var, run; ".."
// removes run, then log and x follow, giving "/opt/a/var/log/x". Symbolic links are not consulted.
std::string GetAbsPath(std::string_view root, std::string_view path) {
  if (path.empty()) return "";
  // The tests for empty text come before root[0] and path[0] are read. An absolute path is
  // returned exactly as given, so "/tmp/../x" is not cleaned.
  if (root.empty() || root[0] != '/' || path[0] == '/') return std::string(path);
  // Lexical cleaning of root/path: drop empty and "." elements, let ".." eat the element
  // before it; ".." at the top of an absolute path stays at "/".
  std::vector<std::string_view> parts;
  // Both texts feed one list, so ".." in path can also remove elements of root: "/opt/a" with ".."
  // gives "/opt". The views in the list point into the arguments and are copied out before
  // returning.
  for (std::string_view rest : {root, path}) {
    while (!rest.empty()) {
      size_t slash = rest.find('/');
      std::string_view elem = rest.substr(0, slash);
      // Without the npos case, npos + 1 would wrap to 0 and the last element would be read for
      // ever.
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (elem.empty() || elem == ".") continue;
      if (elem == "..") {
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(elem);
    }
  }
  // With no elements left the loop below would yield an empty string, which callers could not tell
  // from an empty path.
  if (parts.empty()) return "/";
  std::string out;
  for (std::string_view elem : parts) {
    out += '/';
    out += elem;
  }
  return out;
}

namespace {
// Never destroyed: workers may read it while the process exits.
ConfYaml& Storage() {
  // Initialisation of a local static is thread-safe, so concurrent first calls still create a
  // single record.
  static ConfYaml* conf = new ConfYaml();
  return *conf;
}
}  // namespace

const ConfYaml& Get() { return Storage(); }

// Assigns into the existing object, so references from Get() stay valid, but pointers or views
// into its old strings and lists may not. Nothing here synchronises with readers.
void Set(ConfYaml conf) { Storage() = std::move(conf); }

}  // namespace zintra::conf
