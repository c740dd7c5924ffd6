/*
 * Answers reflection requests from the descriptors linked into the process, over a callback
 * stream. While the server is being built, Plugin registers a Service and hands it the list of
 * service names; each call then gets its own Reactor, which points at that list. A Reactor
 * alternates one read with one write and calls AnswerReflection in between, so the answers on a
 * stream keep the order of its requests.
 */
#include "lib/rpcserver/reflection_service.h"

#include <unordered_set>
#include <utility>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "grpcpp/impl/server_initializer.h"
#include "grpcpp/support/server_callback.h"
#include "lib/rpcserver/reflection.grpc.pb.h"

namespace zintra::rpcserver {
namespace {

namespace pb = google::protobuf;
namespace refl = grpc::reflection::v1alpha;

// Selecting error_response in the response's oneof drops any answer set there before, so a
// response carries either an error or a result.
void SetError(grpc::StatusCode code, const char* message, refl::ServerReflectionResponse* resp) {
  refl::ErrorResponse* e = resp->mutable_error_response();
  e->set_error_code(static_cast<int>(code));
  e->set_error_message(message);
}

// Appends `file` and, once each, the files it imports.
void AddFiles(const pb::FileDescriptor* file, std::unordered_set<std::string>* seen,
              refl::FileDescriptorResponse* out) {
  // Marking the file before visiting its imports keeps shared imports single: if A imports B and C
  // and both import D, the output is A, B, D, C.
  if (!seen->insert(file->name()).second) return;
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  proto.SerializeToString(out->add_file_descriptor_proto());
  for (int i = 0; i < file->dependency_count(); ++i) AddFiles(file->dependency(i), seen, out);
}

void AnswerFile(const pb::FileDescriptor* file, const char* not_found,
                refl::ServerReflectionResponse* resp) {
  if (file == nullptr) return SetError(grpc::StatusCode::NOT_FOUND, not_found, resp);
  std::unordered_set<std::string> seen;
  AddFiles(file, &seen, resp->mutable_file_descriptor_response());
}

// One stream: reads a request, writes its answer, and so on until the client half-closes.
class Reactor final : public grpc::ServerBidiReactor<refl::ServerReflectionRequest,
                                                     refl::ServerReflectionResponse> {
 public:
  explicit Reactor(const std::vector<std::string>* services) : services_(services) {
    // gRPC holds back a read started here until the handler has returned the reactor and it is
    // bound to the call.
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) return Finish(grpc::Status::OK);  // half-closed, or the call is gone
    // The response is a member because StartWrite keeps only its address until OnWriteDone. The
    // next read waits for that too, so response_ is never reassigned during a write.
    response_ = AnswerReflection(request_, *services_);
    StartWrite(&response_);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) return Finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
    StartRead(&request_);
  }

  // OnDone is the last callback gRPC makes on a reactor, so the object made by new in
  // ServerReflectionInfo is freed here; a Reactor must therefore live on the heap.
  void OnDone() override { delete this; }

 private:
  const std::vector<std::string>* const services_;
  refl::ServerReflectionRequest request_;
  refl::ServerReflectionResponse response_;
};

class Service final : public refl::ServerReflection::CallbackService {
 public:
  void SetServices(std::vector<std::string> services) { services_ = std::move(services); }

  grpc::ServerBidiReactor<refl::ServerReflectionRequest, refl::ServerReflectionResponse>*
  ServerReflectionInfo(grpc::CallbackServerContext*) override {
    return new Reactor(&services_);
  }

 private:
  std::vector<std::string> services_;  // set before the server starts
};

class Plugin final : public grpc::ServerBuilderPlugin {
 public:
  std::string name() override { return "zintra_server_reflection"; }
  void InitServer(grpc::ServerInitializer* si) override {
    auto service = std::make_shared<Service>();
    // Passing a shared_ptr lets the server keep the service after this function returns.
    // Registration has to precede the copy of the list below, or the service would miss its own
    // name.
    si->RegisterService(service);
    // The builder's services were registered before the plugins, this one just now.
    service->SetServices(*si->GetServiceList());
  }
  void Finish(grpc::ServerInitializer*) override {}
  void ChangeArguments(const std::string&, void*) override {}
};

}  // namespace

refl::ServerReflectionResponse AnswerReflection(const refl::ServerReflectionRequest& request,
                                                const std::vector<std::string>& services) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  refl::ServerReflectionResponse resp;
  resp.set_valid_host(request.host());
  *resp.mutable_original_request() = request;
  switch (request.message_request_case()) {
    case refl::ServerReflectionRequest::kListServices:
      for (const std::string& name : services) {
        resp.mutable_list_services_response()->add_service()->set_name(name);
      }
      break;
    case refl::ServerReflectionRequest::kFileByFilename:
      AnswerFile(pool->FindFileByName(request.file_by_filename()), "File not found.", &resp);
      break;
    case refl::ServerReflectionRequest::kFileContainingSymbol:
      AnswerFile(pool->FindFileContainingSymbol(request.file_containing_symbol()),
                 "Symbol not found.", &resp);
      break;
    case refl::ServerReflectionRequest::kFileContainingExtension: {
      const refl::ExtensionRequest& ext = request.file_containing_extension();
      // The pool finds an extension by the extended type's descriptor and a number, so the type
      // name has to be resolved first.
      const pb::Descriptor* type = pool->FindMessageTypeByName(ext.containing_type());
      if (type == nullptr) {
        SetError(grpc::StatusCode::NOT_FOUND, "Type not found.", &resp);
        break;
      }
      const pb::FieldDescriptor* field = pool->FindExtensionByNumber(type, ext.extension_number());
      if (field == nullptr) {
        SetError(grpc::StatusCode::NOT_FOUND, "Extension not found.", &resp);
        break;
      }
      // This is the file that declares the extension, which need not be the one that declares the
      // extended type. A field always has a file, so the empty message is never sent.
      AnswerFile(field->file(), "", &resp);
      break;
    }
    case refl::ServerReflectionRequest::kAllExtensionNumbersOfType: {
      const pb::Descriptor* type =
          pool->FindMessageTypeByName(request.all_extension_numbers_of_type());
      if (type == nullptr) {
        SetError(grpc::StatusCode::NOT_FOUND, "Type not found.", &resp);
        break;
      }
      std::vector<const pb::FieldDescriptor*> extensions;
      // The pool appends in an undefined order. A known type without extensions gets its name and
      // no numbers, not an error.
      pool->FindAllExtensions(type, &extensions);
      refl::ExtensionNumberResponse* out = resp.mutable_all_extension_numbers_response();
      out->set_base_type_name(type->full_name());
      for (const pb::FieldDescriptor* f : extensions) out->add_extension_number(f->number());
      break;
    }
    case refl::ServerReflectionRequest::MESSAGE_REQUEST_NOT_SET:
      SetError(grpc::StatusCode::UNIMPLEMENTED, "", &resp);
      break;
  }
  return resp;
}

std::unique_ptr<grpc::ServerBuilderPlugin> MakeReflectionPlugin() {
  return std::make_unique<Plugin>();
}

}  // namespace zintra::rpcserver
