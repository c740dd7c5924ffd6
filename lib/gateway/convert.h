// The HTTP <-> gRPC mapping of the JSON gateway: routes, request messages built from HTTP
// requests, JSON answers, error bodies, status codes and call metadata.
//
// JSON is the proto3 JSON mapping with proto field names; answers write every field, zero
// values included (int64 as decimal strings, bytes as base64); requests ignore fields the
// message does not have and accept int64 as numbers or strings.
//
// Pure functions on messages and text; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "lib/http/http.h"

namespace zintra::gateway {

// Body values of a Route.
inline constexpr char kBodyNone[] = "";
inline constexpr char kBodyWhole[] = "*";

// One HTTP route of a gRPC method.
struct Route {
  std::string http_method;  // "GET", "POST", "PUT", ...
  std::string path;         // literal path, "/log/level"
  std::string grpc_method;  // "/package.Service/Method"
  // What the HTTP body fills: kBodyNone (nothing; fields come from the query string),
  // kBodyWhole (the whole request message, a JSON object) or the name of one field (the body
  // is that field's JSON value alone). Query parameters fill the fields the body does not.
  std::string body;
};

// A route resolved against the generated descriptor pool.
struct Binding {
  Route route;
  const google::protobuf::MethodDescriptor* method = nullptr;
  const google::protobuf::FieldDescriptor* body_field = nullptr;  // single-field body only
};

// Resolves `route`; errors name the method or field that does not exist, or a client-streaming
// method (no HTTP form).
absl::StatusOr<Binding> Bind(const Route& route);

// Fills `msg`, a message of the binding's input type, from the request's body and query
// string. InvalidArgument for malformed JSON, base64 or parameter values.
absl::Status FillRequest(const Binding& binding, const http::Request& req,
                         google::protobuf::Message* msg);

// The JSON answer for a message.
absl::StatusOr<std::string> MessageToJson(const google::protobuf::Message& msg);

// The HTTP status of a gRPC status code: OK 200, CANCELLED 408, INVALID_ARGUMENT 400, ...
int HttpStatusFromCode(int code);

// {"code":<code>,"message":<message>,"details":[]}
std::string ErrorBody(int code, std::string_view message);

using Metadata = std::vector<std::pair<std::string, std::string>>;

// Call metadata of a request: "Grpc-Metadata-<key>" headers as <key> (lower case; values of
// keys ending in "-bin" are base64 and travel decoded), the standard request headers as
// "grpcgateway-<name>". Standard headers whose value gRPC cannot carry are left out; a
// Grpc-Metadata- header gRPC cannot carry is InvalidArgument.
absl::StatusOr<Metadata> MetadataFromHeaders(const http::Headers& headers);

}  // namespace zintra::gateway
