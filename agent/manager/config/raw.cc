/*
 * Converts a RawConfig to the JSON document a restarted agent reads from its predecessor, and
 * back. Writing does not report errors: a message that cannot be printed becomes null. Reading is
 * strict about what is present, so the first malformed entry ends it with an InvalidArgument error
 * and no partial result, while absent sections count as empty.
 */
#include "agent/manager/config/raw.h"

#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "google/protobuf/util/json_util.h"
#include "lib/utils/status_macros.h"

namespace zintra::configmgr {
namespace {

absl::Status Invalid(absl::string_view what) {
  return absl::InvalidArgumentError(absl::StrCat("invalid raw config: ", what));
}

nlohmann::json MessageToJson(const google::protobuf::Message& msg) {
  google::protobuf::util::JsonPrintOptions opts;
  // Writes field names as the proto file spells them instead of in lowerCamelCase.
  opts.preserve_proto_field_names = true;
  std::string text;
  // Messages of this package hold only strings and bytes; should printing fail all the same,
  // the entry is written as null, which the successor refuses (and then syncs from upstream).
  if (!google::protobuf::util::MessageToJsonString(msg, &text, opts).ok()) return nullptr;
  // With exceptions off, a parse failure gives a discarded value, which the next line turns into
  // null, like a failed print.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return j.is_discarded() ? nlohmann::json() : j;
}

absl::Status MessageFromJson(const nlohmann::json& j, const std::string& where,
                             google::protobuf::Message* msg) {
  // An index or config entry written as null because printing failed is refused here.
  if (!j.is_object()) return Invalid(absl::StrCat(where, " is not an object"));
  google::protobuf::util::JsonParseOptions opts;
  // Lets a document with fields this build does not know still be read.
  opts.ignore_unknown_fields = true;
  // By default dump() throws on invalid UTF-8; `replace` puts the replacement character there
  // instead.
  const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto st = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(text.data(), text.size()), msg, opts);
  if (!st.ok()) return Invalid(absl::StrCat(where, ": ", st.message().ToString()));
  return absl::OkStatus();
}

// The member `key` of `doc` when it is an object; null when it is absent or null.
absl::StatusOr<const nlohmann::json*> Section(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return Invalid(absl::StrCat("\"", key, "\" is not an object"));
  // Points into `doc`, so it is valid only as long as the document is.
  return &*it;
}

}  // namespace

nlohmann::json RawConfigToJson(const RawConfig& raw) {
  nlohmann::json doc = nlohmann::json::object();
  if (raw.version) doc["version"] = MessageToJson(*raw.version);
  // Created before the loop, so an empty map is written as {} rather than left out.
  nlohmann::json& index = doc["index"] = nlohmann::json::object();
  for (const auto& [md5, ind] : raw.index) index[md5] = MessageToJson(ind);
  nlohmann::json& config = doc["config"] = nlohmann::json::object();
  for (const auto& [md5, item] : raw.config) config[md5] = MessageToJson(item);
  nlohmann::json& cache = doc["version_cache"] = nlohmann::json::object();
  for (const auto& [md5, t] : raw.version_cache) {
    // This format keeps the sub-second digits and the zone offset, so the reader gets the same
    // instant back even under another local zone.
    cache[md5] = absl::FormatTime(absl::RFC3339_full, t, absl::LocalTimeZone());
  }
  return doc;
}

absl::StatusOr<RawConfig> RawConfigFromJson(const nlohmann::json& doc) {
  if (!doc.is_object()) return Invalid("document is not an object");
  RawConfig raw;
  // A missing or null version leaves `raw.version` unset and is no error.
  if (auto it = doc.find("version"); it != doc.end() && !it->is_null()) {
    raw.version.emplace();
    ZINTRA_RETURN_IF_ERROR(MessageFromJson(*it, "version", &*raw.version));
  }
  ZINTRA_ASSIGN_OR_RETURN(const nlohmann::json* index, Section(doc, "index"));
  if (index != nullptr) {
    for (const auto& [md5, j] : index->items()) {
      // The entry is created first and filled in place. On failure the function returns and drops
      // `raw` whole, so a half-filled entry is not seen.
      ZINTRA_RETURN_IF_ERROR(MessageFromJson(j, absl::StrCat("index ", md5), &raw.index[md5]));
    }
  }
  ZINTRA_ASSIGN_OR_RETURN(const nlohmann::json* config, Section(doc, "config"));
  if (config != nullptr) {
    for (const auto& [md5, j] : config->items()) {
      remote::ConfigItem& item = raw.config[md5];
      ZINTRA_RETURN_IF_ERROR(MessageFromJson(j, absl::StrCat("config ", md5), &item));
      // Items are content-addressed: one filed under another md5 would answer for it.
      if (item.md5() != md5) {
        // For {"a": {"md5": "z"}} the message ends in "config a holds item z".
        return Invalid(absl::StrCat("config ", md5, " holds item ", item.md5()));
      }
    }
  }
  ZINTRA_ASSIGN_OR_RETURN(const nlohmann::json* cache, Section(doc, "version_cache"));
  if (cache != nullptr) {
    for (const auto& [md5, j] : cache->items()) {
      absl::Time t;
      std::string err;
      // The type is tested first because get<std::string>() throws on a value that is not a
      // string.
      if (!j.is_string() || !absl::ParseTime(absl::RFC3339_full, j.get<std::string>(), &t, &err)) {
        return Invalid(absl::StrCat("version_cache ", md5, " is not an RFC 3339 time"));
      }
      raw.version_cache[md5] = t;
    }
  }
  return raw;
}

}  // namespace zintra::configmgr
