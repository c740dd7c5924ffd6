#include "tools/devserver/catalog.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "lib/utils/status_macros.h"
#include "lib/utils/utils.h"
#include "nlohmann/json.hpp"

namespace zintra::devserver {
namespace {

namespace fs = std::filesystem;

absl::StatusOr<std::string> ReadWhole(const fs::path& p, int64_t limit) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) {
    return absl::InvalidArgumentError(absl::StrCat(p.string(), " is not a regular file"));
  }
  const auto size = fs::file_size(p, ec);
  if (ec) return absl::InternalError(absl::StrCat("stat ", p.string(), " fail: ", ec.message()));
  if (static_cast<int64_t>(size) > limit) {
    return absl::InvalidArgumentError(
        absl::StrCat(p.string(), " is larger than ", limit, " bytes"));
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) return absl::InternalError(absl::StrCat("read ", p.string(), " fail"));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The modification time as the 14-digit local time text items carry.
std::string MTimeText(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return utils::GetCurTimeStr();
  return utils::TimeStr(absl::FromTimeT(st.st_mtime));
}

// A listed path: relative, no empty, "." or ".." component.
absl::Status CheckRelPath(const std::string& rel, const fs::path& list) {
  const std::vector<std::string> parts = absl::StrSplit(rel, '/');
  bool ok = !rel.empty() && rel.front() != '/';
  for (const std::string& c : parts) ok = ok && !c.empty() && c != "." && c != "..";
  if (ok) return absl::OkStatus();
  return absl::InvalidArgumentError(
      absl::StrCat(list.string(), ": file path ", rel, " must stay inside its system directory"));
}

absl::Status LoadItem(const fs::path& sys_dir, const std::string& system, const fs::path& json,
                      Catalog* out) {
  remote::ConfigItem item;
  item.set_system(system);
  item.set_name(json.stem().string());
  ZINTRA_ASSIGN_OR_RETURN(std::string content, ReadWhole(json, kMaxServedFileSize));
  if (!nlohmann::json::accept(content)) {
    return absl::InvalidArgumentError(absl::StrCat(json.string(), " is not valid json"));
  }
  item.set_config(content);
  item.set_time(MTimeText(json));

  fs::path list = json;
  list.replace_extension(".files");
  std::error_code ec;
  if (fs::exists(list, ec)) {
    ZINTRA_ASSIGN_OR_RETURN(std::string lines, ReadWhole(list, 1 << 20));
    for (absl::string_view line : absl::StrSplit(lines, '\n')) {
      const std::string rel(absl::StripAsciiWhitespace(line));
      if (rel.empty() || rel.front() == '#') continue;
      ZINTRA_RETURN_IF_ERROR(CheckRelPath(rel, list));
      absl::StatusOr<std::string> data = ReadWhole(sys_dir / rel, kMaxServedFileSize);
      if (!data.ok()) {
        return absl::InvalidArgumentError(
            absl::StrCat(list.string(), ": ", data.status().message()));
      }
      const std::string address =
          absl::StrCat("zintra://", system, "/", rel, ".", data->size(), ".", Md5Hex(*data));
      item.add_files(address);
      out->files[address] = std::move(*data);
    }
  }
  item.set_md5(Md5Hex(absl::StrCat(system, "\n", item.name(), "\n", item.config(), "\n",
                                   absl::StrJoin(item.files(), "\n"))));
  out->items.push_back(std::move(item));
  return absl::OkStatus();
}

}  // namespace

std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

absl::StatusOr<Catalog> LoadCatalog(const std::string& dir) {
  Catalog c;
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    std::vector<fs::path> systems;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.is_directory() && !absl::StartsWith(e.path().filename().string(), ".")) {
        systems.push_back(e.path());
      }
    }
    if (ec) return absl::InternalError(absl::StrCat("list ", dir, " fail: ", ec.message()));
    std::sort(systems.begin(), systems.end());
    for (const fs::path& sys : systems) {
      std::vector<fs::path> items;
      for (const auto& e : fs::directory_iterator(sys, ec)) {
        if (e.path().extension() == ".json" &&
            !absl::StartsWith(e.path().filename().string(), ".")) {
          items.push_back(e.path());
        }
      }
      std::sort(items.begin(), items.end());
      for (const fs::path& json : items) {
        ZINTRA_RETURN_IF_ERROR(LoadItem(sys, sys.filename().string(), json, &c));
      }
    }
  }
  std::vector<std::string> digests;
  for (const remote::ConfigItem& item : c.items) digests.push_back(item.md5());
  c.version_md5 = Md5Hex(absl::StrJoin(digests, ","));
  return c;
}

}  // namespace zintra::devserver
