// libFuzzer target: the gateway's request mapping on arbitrary input. One input is a route
// selector byte, then a query string, a header block and a body separated by NUL bytes.
// Checked: nothing crashes; what is accepted converts back to JSON and parses again; metadata
// carries only what gRPC can send; error bodies are valid JSON.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_split.h"
#include "google/protobuf/message.h"
#include "google/protobuf/util/json_util.h"
#include "google/protobuf/util/message_differencer.h"
#include "lib/gateway/convert.h"
#include "lib/gateway/testdata/gwtest.pb.h"
#include "nlohmann/json.hpp"

namespace {

using zintra::gateway::Binding;

// Built on the first call and shared by all later inputs. The vector is never deleted, so no
// destructor runs for it at exit.
const std::vector<Binding>& Bindings() {
  static const std::vector<Binding>* bindings = [] {
    // Referencing a generated type keeps its descriptors linked in.
    (void)gwtest::Req::descriptor();
    auto* out = new std::vector<Binding>;
    // Covers each kind of body: whole message, none, and a single string, int64, message or
    // repeated field. The position is what the selector byte picks, so reordering or adding routes
    // changes what saved corpus inputs reach.
    const zintra::gateway::Route routes[] = {
        {"POST", "/echo", "/gwtest.Gw/Echo", "*"},
        {"GET", "/echo", "/gwtest.Gw/Echo", ""},
        {"PUT", "/level", "/gwtest.Gw/Level", "text"},
        {"PUT", "/big", "/gwtest.Gw/Level", "big"},
        {"PUT", "/inner", "/gwtest.Gw/Level", "inner"},
        {"PUT", "/tags", "/gwtest.Gw/Level", "tags"},
        {"GET", "/watch", "/gwtest.Gw/Watch", ""},
    };
    // The result is dereferenced at once, so every route above must resolve.
    for (const auto& r : routes) out->push_back(*zintra::gateway::Bind(r));
    return out;
  }();
  return *bindings;
}

// States the metadata rules separately from the converter, so that a mistake there is not repeated
// in the check.
bool LegalMetadata(const std::string& key, const std::string& value) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) {
      return false;
    }
  }
  // Binary values may hold any bytes. A key of just "-bin" has no name before the suffix and gets
  // the text check below.
  if (key.size() > 4 && key.ends_with("-bin")) return true;
  for (char c : value) {
    // Bytes from 0x80 up are refused whether char is signed (negative, so below 0x20) or unsigned
    // (above 0x7e).
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // With seven routes, a first byte of 9 selects index 2, PUT /level.
  const Binding& b = Bindings()[data[0] % Bindings().size()];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // At most two splits, so further NUL bytes stay in the body.
  std::vector<std::string> parts = absl::StrSplit(rest, absl::MaxSplits('\0', 2));
  // Short inputs yield fewer parts; the missing ones become empty strings.
  parts.resize(3);

  zintra::http::Request req;
  req.method = b.route.http_method;
  req.path = b.route.path;
  req.raw_query = parts[0];
  req.query = zintra::http::ParseQuery(parts[0]);
  for (const std::string& line :
       std::vector<std::string>(absl::StrSplit(parts[1], '\n', absl::SkipEmpty()))) {
    // Splits at the first colon and trims nothing: "A: b" gives the value " b". Lines without a
    // colon are dropped.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    req.headers.emplace(line.substr(0, colon), line.substr(colon + 1));
  }
  req.body = parts[2];

  std::unique_ptr<google::protobuf::Message> msg(
      google::protobuf::MessageFactory::generated_factory()
          ->GetPrototype(b.method->input_type())
          ->New());
  // A refusal is a valid outcome; only accepted requests have to survive the round trip.
  if (zintra::gateway::FillRequest(b, req, msg.get()).ok()) {
    absl::StatusOr<std::string> json = zintra::gateway::MessageToJson(*msg);
    // The trap kills the process, which makes libFuzzer report the input and save it.
    if (!json.ok()) __builtin_trap();
    std::unique_ptr<google::protobuf::Message> again(msg->New());
    if (!google::protobuf::util::JsonStringToMessage(*json, again.get()).ok()) __builtin_trap();
    // Compares field by field, so the order of map entries does not matter.
    if (!google::protobuf::util::MessageDifferencer::Equals(*again, *msg)) __builtin_trap();
  }

  absl::StatusOr<zintra::gateway::Metadata> md = zintra::gateway::MetadataFromHeaders(req.headers);
  if (md.ok()) {
    for (const auto& [key, value] : *md) {
      if (!LegalMetadata(key, value)) __builtin_trap();
    }
  }

  // The body serves as message text because it can hold any bytes, including NUL and invalid
  // UTF-8.
  if (!nlohmann::json::accept(zintra::gateway::ErrorBody(3, req.body))) __builtin_trap();
  return 0;
}
