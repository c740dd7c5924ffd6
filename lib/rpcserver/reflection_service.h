// Server reflection (grpc.reflection.v1alpha.ServerReflection, reflection.proto) on the
// callback API. The runtime's own reflection service is a synchronous one, and a single
// synchronous method makes the runtime keep a polling thread for the whole server; with this
// one a server of callback services has none.
//
// What it answers, as the runtime's service does (error answers go in the stream, which goes
// on; only the client's half-close or a broken call ends it, with OK):
//   - list_services: the services registered on the server it is added to, itself included;
//   - file_by_filename, file_containing_symbol, file_containing_extension: the file found in
//     the process's generated descriptor pool (every linked .proto, whether its services are
//     served here or not) followed by every file it imports, directly or not, each once;
//     NOT_FOUND when there is no such file, symbol, type or extension;
//   - all_extension_numbers_of_type: the extension numbers the pool knows for that message
//     type; NOT_FOUND for an unknown type;
//   - a request of no known kind: UNIMPLEMENTED.
//
// Add it to a grpc::ServerBuilder with MakeReflectionPlugin() (builder plugins see the final
// list of the builder's services); the server owns the service.
//
// Thread-safe: the service list is fixed before the server starts; each stream is answered
// one request at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "grpcpp/impl/server_builder_plugin.h"
#include "lib/rpcserver/reflection.pb.h"

namespace zintra::rpcserver {

// The answer to one request, given the names of the server's services.
grpc::reflection::v1alpha::ServerReflectionResponse AnswerReflection(
    const grpc::reflection::v1alpha::ServerReflectionRequest& request,
    const std::vector<std::string>& services);

// A builder plugin that registers the reflection service on the server being built.
std::unique_ptr<grpc::ServerBuilderPlugin> MakeReflectionPlugin();

}  // namespace zintra::rpcserver
