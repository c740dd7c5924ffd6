/*
 * Converts between HTTP requests and protobuf messages for gRPC routes. Bind resolves a route to
 * method and field descriptors, and FillRequest uses that Binding to turn body and query
 * parameters into the request message. Both sources pass as JSON text through ParseJson, which
 * leaves most type checking to protobuf's JSON mapping. MetadataFromHeaders builds the call
 * metadata, while MessageToJson, ErrorBody and HttpStatusFromCode serve the reply. Client input
 * that does not fit comes back as an InvalidArgument status instead of an exception.
 */
#include "lib/gateway/convert.h"

#include <algorithm>
#include <array>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "google/protobuf/util/json_util.h"
#include "lib/utils/status_macros.h"
#include "nlohmann/json.hpp"

namespace zintra::gateway {
namespace {

namespace pb = google::protobuf;
using nlohmann::json;

// Deeper JSON is refused before any parser sees it, so no recursive parser, printer or
// destructor on the way can run out of stack.
constexpr int kMaxJsonDepth = 64;

// The standard (permanent, IANA-registered) request headers forwarded as "grpcgateway-" keys.
constexpr std::array<std::string_view, 24> kStandardHeaders = {"accept",
                                                               "accept-charset",
                                                               "accept-language",
                                                               "accept-ranges",
                                                               "authorization",
                                                               "cache-control",
                                                               "content-type",
                                                               "cookie",
                                                               "date",
                                                               "expect",
                                                               "from",
                                                               "host",
                                                               "if-match",
                                                               "if-modified-since",
                                                               "if-none-match",
                                                               "if-schedule-tag-match",
                                                               "if-unmodified-since",
                                                               "max-forwards",
                                                               "origin",
                                                               "pragma",
                                                               "referer",
                                                               "user-agent",
                                                               "via",
                                                               "warning"};

// Keys the transport owns: as call metadata they would be dropped, or break the stream.
bool ReservedKey(std::string_view key) {
  // The comparison is exact, so the key must already be in lower case.
  static constexpr std::array<std::string_view, 10> kTransport = {
      "content-type",     "te",
      "user-agent",       "host",
      "connection",       "keep-alive",
      "upgrade",          "trailer",
      "proxy-connection", "transfer-encoding"};
  // Covers protocol keys such as "grpc-timeout" and the HTTP/2 pseudo-headers such as ":path".
  if (key.starts_with("grpc-") || key.starts_with(":")) return true;
  if (key == "content-length") return true;
  for (std::string_view k : kTransport) {
    if (key == k) return true;
  }
  return false;
}

// Upper case is refused, so callers convert first. An empty key, left by a header that is nothing
// but the prefix, is refused too.
bool LegalKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!(absl::ascii_islower(c) || absl::ascii_isdigit(c) || c == '-' || c == '_' || c == '.')) {
      return false;
    }
  }
  return true;
}

bool LegalValue(std::string_view value) {
  for (char c : value) {
    // Only printable ASCII passes. Bytes from 0x80 up fail whether char is signed (negative, below
    // 0x20) or unsigned (above 0x7e). An empty value is legal.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Nesting depth of a JSON text, not counting brackets inside strings.
int JsonDepth(std::string_view text) {
  // One pass without recursion, so the check itself can't exhaust the stack. For {"a":[1,"[["]}
  // the result is 2, as the brackets in the string don't count.
  int depth = 0, max_depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // A backslash covers exactly one character, so an escaped quote does not end the string,
      // while a quote after an escaped backslash does.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      max_depth = std::max(max_depth, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return max_depth;
}

absl::Status CheckJsonDepth(std::string_view text) {
  // 64 levels pass and 65 are refused.
  if (JsonDepth(text) > kMaxJsonDepth) {
    return absl::InvalidArgumentError("request body nests too deep");
  }
  return absl::OkStatus();
}

// A field by proto name or JSON name, like the JSON mapping accepts them.
const pb::FieldDescriptor* FindField(const pb::Descriptor* desc, const std::string& name) {
  // The proto name is tried first, so it wins if another field has the same text as its JSON name.
  if (const pb::FieldDescriptor* f = desc->FindFieldByName(name)) return f;
  for (int i = 0; i < desc->field_count(); ++i) {
    if (desc->field(i)->json_name() == name) return desc->field(i);
  }
  return nullptr;
}

// The JSON value of one query-string text for a scalar field.
absl::StatusOr<json> QueryValue(const pb::FieldDescriptor* f, const std::string& text) {
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      // The query string has only text, so a bool is turned into a real JSON literal here; any
      // spelling but these four is an error.
      if (text == "true" || text == "1") return json(true);
      if (text == "false" || text == "0") return json(false);
      return absl::InvalidArgumentError(
          absl::StrCat("invalid value for bool field ", f->name(), ": ", text));
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      // At most nine digits, so the number is no greater than 999999999 and stoi can't overflow.
      // Other text, including negative or longer numbers, is passed on as a string for the JSON
      // mapping to judge.
      if (!text.empty() && std::all_of(text.begin(), text.end(), absl::ascii_isdigit) &&
          text.size() < 10) {
        return json(std::stoi(text));
      }
      return json(text);
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return absl::InvalidArgumentError(
          absl::StrCat("field ", f->name(), " can not be set from the query string"));
    default:
      // Numbers travel as JSON strings, which the JSON mapping accepts for every numeric type.
      return json(text);
  }
}

// Adds one query parameter ("a" or "a.b") to `obj` unless the body already set it. Parameters
// that name no field are ignored, like unknown JSON fields.
absl::Status AddQueryParam(const Binding& b, const std::string& name,
                           const std::vector<std::string>& values, json* obj) {
  // The single-value case below reads the first element, so an empty list must stop here.
  if (values.empty()) return absl::OkStatus();
  // Resolve the whole path first, so a parameter that names no field leaves no trace.
  std::vector<const pb::FieldDescriptor*> fields;
  // Walks the dotted name one message type at a time: for "a.b", a is looked up in the request
  // type and b in the type of a.
  const pb::Descriptor* desc = b.method->input_type();
  for (absl::string_view part : absl::StrSplit(name, '.')) {
    if (desc == nullptr) return absl::OkStatus();  // a scalar has no sub-fields
    const pb::FieldDescriptor* f = FindField(desc, std::string(part));
    if (f == nullptr) return absl::OkStatus();
    fields.push_back(f);
    // Only a singular message can be entered. After a scalar or a repeated field desc is null, so
    // a further name part makes the whole parameter ignored.
    desc = f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && !f->is_repeated()
               ? f->message_type()
               : nullptr;
  }
  // The body owns this field with everything below it, even when the request has no body. The
  // split yields at least one part, so front() exists.
  if (fields.front() == b.body_field) return absl::OkStatus();

  const pb::FieldDescriptor* leaf = fields.back();
  json value;
  // A repeated field takes the values in order; a singular one takes the first and ignores the
  // rest.
  if (leaf->is_repeated()) {
    value = json::array();
    for (const std::string& v : values) {
      ZINTRA_ASSIGN_OR_RETURN(json jv, QueryValue(leaf, v));
      value.push_back(std::move(jv));
    }
  } else {
    ZINTRA_ASSIGN_OR_RETURN(value, QueryValue(leaf, values.front()));
  }

  json* node = obj;
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    // operator[] adds a null for a missing key, which the next line turns into an object, so "a.b"
    // and "a.c" end up in the same "a".
    json& child = (*node)[fields[i]->json_name()];
    if (child.is_null()) child = json::object();
    if (!child.is_object()) return absl::OkStatus();  // the body gave it a value already
    node = &child;
  }
  // What the body set wins.
  if (!node->contains(leaf->json_name())) (*node)[leaf->json_name()] = std::move(value);
  return absl::OkStatus();
}

// Unknown fields are skipped, but a known field with a value of the wrong type fails the request.
absl::Status ParseJson(std::string_view text, pb::Message* msg) {
  pb::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  auto s = pb::util::JsonStringToMessage(pb::StringPiece(text.data(), text.size()), msg, opts);
  if (!s.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat("invalid request body: ", s.message().ToString()));
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<Binding> Bind(const Route& route) {
  Binding b;
  b.route = route;
  // "/package.Service/Method" is "package.Service.Method" in the descriptor pool.
  const std::string& m = route.grpc_method;
  // Exactly two slashes, one of them leading: "/pkg.Svc/Get" passes, "pkg.Svc/Get" and
  // "/pkg/Svc/Get" do not.
  if (!m.starts_with("/") || std::count(m.begin(), m.end(), '/') != 2) {
    return absl::InvalidArgumentError(absl::StrCat("invalid grpc method ", route.grpc_method));
  }
  std::string full = m.substr(1);
  std::replace(full.begin(), full.end(), '/', '.');
  // The generated pool knows only services whose generated code is linked into the program. Its
  // descriptors live as long as the process, so the Binding can keep plain pointers.
  b.method = pb::DescriptorPool::generated_pool()->FindMethodByName(full);
  if (b.method == nullptr) {
    return absl::NotFoundError(absl::StrCat("grpc method ", route.grpc_method, " not found"));
  }
  // One HTTP request supplies one message. Methods that stream only their responses are accepted.
  if (b.method->client_streaming()) {
    return absl::InvalidArgumentError(
        absl::StrCat("client streaming method ", route.grpc_method, " has no http route"));
  }
  if (route.body != kBodyNone && route.body != kBodyWhole) {
    // Only the proto name is looked up here; a JSON name that differs from it is not found.
    b.body_field = b.method->input_type()->FindFieldByName(route.body);
    if (b.body_field == nullptr) {
      return absl::NotFoundError(
          absl::StrCat("body field ", route.body, " not in ", b.method->input_type()->full_name()));
    }
  }
  return b;
}

// With a whole-message body the query string is not read at all; otherwise body field and query
// parameters are merged into one JSON object and parsed together.
absl::Status FillRequest(const Binding& b, const http::Request& req, pb::Message* msg) {
  // A body where the route takes none is ignored, like an unknown field.
  const bool has_body = !absl::StripAsciiWhitespace(req.body).empty();
  // Has to come before either parser runs, and is needed only when the route uses the body.
  if (has_body && b.route.body != kBodyNone) ZINTRA_RETURN_IF_ERROR(CheckJsonDepth(req.body));
  if (b.route.body == kBodyWhole) {
    return has_body ? ParseJson(req.body, msg) : absl::OkStatus();
  }

  // For body field "item", body {"id":1} and query a.b=2, this grows into
  // {"a":{"b":"2"},"item":{"id":1}}.
  json obj = json::object();
  if (b.body_field != nullptr && has_body) {
    // With exceptions off, bad input gives a discarded value, which must be tested before use.
    json value = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return absl::InvalidArgumentError("invalid request body: bad json");
    // Stored under the JSON name, as AddQueryParam does, so a field can't appear under both of its
    // spellings.
    obj[b.body_field->json_name()] = std::move(value);
  }
  for (const auto& [name, values] : req.query) {
    auto s = AddQueryParam(b, name, values, &obj);
    if (!s.ok()) return s;
  }
  // Nothing was supplied, so the message is left as the caller passed it.
  if (obj.empty()) return absl::OkStatus();
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8, which decoded query text may contain.
    text = obj.dump();
  } catch (const json::exception&) {
    return absl::InvalidArgumentError("invalid request: text is not valid utf-8");
  }
  return ParseJson(text, msg);
}

absl::StatusOr<std::string> MessageToJson(const pb::Message& msg) {
  pb::util::JsonPrintOptions opts;
  // Fields holding 0, false or an empty string are printed too, so clients see them instead of
  // having to infer defaults.
  opts.always_print_primitive_fields = true;
  opts.preserve_proto_field_names = true;
  std::string out;
  auto s = pb::util::MessageToJsonString(msg, &out, opts);
  if (!s.ok())
    return absl::InternalError(absl::StrCat("marshal response fail: ", s.message().ToString()));
  return out;
}

// Several codes share a status (3, 9 and 11 all give 400), so the gRPC code can't be recovered
// from it. Numbers outside 0 to 16 give 500.
int HttpStatusFromCode(int code) {
  switch (code) {
    case 0:
      return 200;  // OK
    case 1:
      return 408;  // CANCELLED
    case 2:
      return 500;  // UNKNOWN
    case 3:
      return 400;  // INVALID_ARGUMENT
    case 4:
      return 504;  // DEADLINE_EXCEEDED
    case 5:
      return 404;  // NOT_FOUND
    case 6:
      return 409;  // ALREADY_EXISTS
    case 7:
      return 403;  // PERMISSION_DENIED
    case 8:
      return 429;  // RESOURCE_EXHAUSTED
    case 9:
      return 400;  // FAILED_PRECONDITION
    case 10:
      return 409;  // ABORTED
    case 11:
      return 400;  // OUT_OF_RANGE
    case 12:
      return 501;  // UNIMPLEMENTED
    case 13:
      return 500;  // INTERNAL
    case 14:
      return 503;  // UNAVAILABLE
    case 15:
      return 500;  // DATA_LOSS
    case 16:
      return 401;  // UNAUTHENTICATED
    default:
      return 500;
  }
}

std::string ErrorBody(int code, std::string_view message) {
  // The ordered type keeps the members in insertion order; the plain one would sort them by name.
  nlohmann::ordered_json body;
  body["code"] = code;
  body["message"] = std::string(message);
  body["details"] = nlohmann::ordered_json::array();
  // Invalid UTF-8 in the message is replaced rather than thrown on, so an error can still be
  // reported. An indent of -1 puts the body on one line.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Prefixed headers are passed on without their prefix, listed standard ones under "grpcgateway-",
// and the rest are dropped.
absl::StatusOr<Metadata> MetadataFromHeaders(const http::Headers& headers) {
  static constexpr std::string_view kPrefix = "grpc-metadata-";
  Metadata md;
  for (const auto& [name, value] : headers) {
    const std::string lower = absl::AsciiStrToLower(name);
    if (lower.starts_with(kPrefix)) {
      std::string key = lower.substr(kPrefix.size());
      // A bad key fails the whole request: "Grpc-Metadata-TE" becomes "te", which the transport
      // owns.
      if (!LegalKey(key) || ReservedKey(key)) {
        return absl::InvalidArgumentError(absl::StrCat("invalid metadata header ", name));
      }
      if (key.ends_with("-bin")) {
        std::string raw;
        // A "-bin" key carries raw bytes, so LegalValue does not apply. Both base64 alphabets are
        // accepted, and the decoded form is stored: "AQI=" becomes the bytes 1 and 2.
        if (!absl::Base64Unescape(value, &raw) && !absl::WebSafeBase64Unescape(value, &raw)) {
          return absl::InvalidArgumentError(absl::StrCat("invalid binary header ", name));
        }
        md.emplace_back(std::move(key), std::move(raw));
      } else {
        if (!LegalValue(value)) {
          return absl::InvalidArgumentError(absl::StrCat("invalid value of header ", name));
        }
        md.emplace_back(std::move(key), value);
      }
      continue;
    }
    for (std::string_view std_header : kStandardHeaders) {
      if (lower == std_header) {
        // An illegal value drops just this header, whereas in a prefixed one it fails the request.
        // "Accept" is forwarded as "grpcgateway-accept".
        if (LegalValue(value)) md.emplace_back(absl::StrCat("grpcgateway-", lower), value);
        break;
      }
    }
  }
  return md;
}

}  // namespace zintra::gateway
