
/*
 * Exercises the reflection service end to end: a real server listens on a loopback port and a
 * generated client stub queries it over a stream. The fixture starts and stops that server, and
 * its Ask helper sends a batch of requests one at a time, pairing each with the answer read back.
 * The tests cover successful lookups, error answers that leave the stream open, and the absence of
 * synchronous polling threads when the services use the callback API.
 */
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/descriptor_database.h"
#include "grpcpp/create_channel.h"
#include "gtest/gtest.h"
#include "lib/rpcserver/reflection.grpc.pb.h"
#include "lib/rpcserver/reflection_service.h"
#include "lib/rpcserver/server.h"
#include "lib/rpcserver/testdata/echo.grpc.pb.h"
#include "lib/rpcserver/testdata/reflect.pb.h"
#include "test/util/eventually.h"
#include "test/util/memory_log.h"
#include "test/util/threads.h"

namespace zintra::rpcserver {
namespace {

namespace pb = google::protobuf;
namespace refl = grpc::reflection::v1alpha;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// These are the names under which protoc registered the files in the descriptor pool, so they have
// to match the paths used in the build.
const std::string kEchoFile = "lib/rpcserver/testdata/echo.proto";
const std::string kReflectFile = "lib/rpcserver/testdata/reflect.proto";

using testutil::ThreadsNamed;

class ReflectionTest : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros need it. A fatal failure leaves only this function,
  // which is why the tests wrap the call in ASSERT_NO_FATAL_FAILURE.
  void Start(grpc::Service* service, bool reflection = true) {
    ServerOptions opts;
    opts.reflection = reflection;
    opts.access_log = [this]() -> const logger::Logger& { return log_; };
    opts.event_log = [this]() -> const logger::Logger& { return log_; };
    auto server = Server::Create(opts, {service});
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = std::move(*server);
    // Port 0 lets the kernel pick a free port, and the channel below takes the actual address from
    // the listener.
    auto listener = forker::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.ok()) << listener.status();
    listener_ = std::move(*listener);
    // The thread uses server_ and listener_ through `this`, so both are set before it starts and
    // must stay in place until it is joined.
    serve_ = std::thread([this] { (void)server_->Serve(*listener_); });
    stub_ = refl::ServerReflection::NewStub(
        grpc::CreateChannel(listener_->address(), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    // server_ is null if the server was never created or an earlier TearDown has already stopped
    // it, so a test may call this itself.
    if (!server_) return;
    // StopAccepting comes before the join, which waits for Serve to return; server_ is destroyed
    // only once that thread is done with it.
    server_->StopAccepting();
    serve_.join();
    server_->Shutdown(absl::Now() + absl::Seconds(5));
    server_.reset();
  }

  // Sends `requests` on one stream, then half-closes; the answers and the stream's status.
  std::vector<refl::ServerReflectionResponse> Ask(
      const std::vector<refl::ServerReflectionRequest>& requests, grpc::Status* status) {
    grpc::ClientContext ctx;
    // The deadline covers the whole stream, so a server that stops answering fails the test
    // instead of hanging it.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    auto stream = stub_->ServerReflectionInfo(&ctx);
    std::vector<refl::ServerReflectionResponse> answers;
    for (const auto& r : requests) {
      // Waiting for each answer before the next write makes answers[i] belong to requests[i]. A
      // broken stream ends the loop early, so callers compare the sizes before indexing.
      if (!stream->Write(r)) break;
      refl::ServerReflectionResponse resp;
      if (!stream->Read(&resp)) break;
      answers.push_back(std::move(resp));
    }
    stream->WritesDone();
    *status = stream->Finish();
    return answers;
  }

  refl::ServerReflectionResponse AskOne(const refl::ServerReflectionRequest& request) {
    grpc::Status status;
    std::vector<refl::ServerReflectionResponse> answers = Ask({request}, &status);
    EXPECT_TRUE(status.ok()) << status.error_message();
    // An empty response stands in when no answer came, which lets the caller's own expectations
    // fail without indexing an empty vector.
    return answers.empty() ? refl::ServerReflectionResponse() : answers[0];
  }

  // Members are destroyed in reverse order, so the log outlives server_, whose options return
  // references to log_. The sink has to come before log_, which is built from it.
  std::shared_ptr<testutil::MemorySink> sink_ = std::make_shared<testutil::MemorySink>();
  logger::Logger log_{sink_, false};
  std::unique_ptr<Server> server_;
  std::unique_ptr<forker::Listener> listener_;
  std::thread serve_;
  std::unique_ptr<refl::ServerReflection::Stub> stub_;
};

// The names of the files in a file descriptor answer, in order.
std::vector<std::string> FileNames(const refl::ServerReflectionResponse& resp) {
  std::vector<std::string> names;
  for (const std::string& bytes : resp.file_descriptor_response().file_descriptor_proto()) {
    pb::FileDescriptorProto file;
    // A placeholder keeps the position of a file that does not parse, so the comparison shows
    // which one was bad.
    names.push_back(file.ParseFromString(bytes) ? file.name() : "<unparsable>");
  }
  return names;
}

TEST_F(ReflectionTest, AnswersWhatToolsAskOnOneStream) {
  rpcservertest::Echo::CallbackService echo;
  ASSERT_NO_FATAL_FAILURE(Start(&echo));
  // Besides checking the name, this use of the type keeps its generated code linked in; without
  // that code the generated pool would not know the file.
  ASSERT_EQ(rpcservertest::Extendable::descriptor()->file()->name(), kReflectFile);

  std::vector<refl::ServerReflectionRequest> requests(6);
  requests[0].set_host("localhost");
  requests[0].set_list_services("");
  requests[1].set_file_containing_symbol("rpcservertest.Extendable");
  // A method's full name is a symbol too; the answer is the file that declares its service.
  requests[2].set_file_containing_symbol("rpcservertest.Echo.CallbackEcho");
  requests[3].set_file_by_filename(kReflectFile);
  requests[4].mutable_file_containing_extension()->set_containing_type("rpcservertest.Extendable");
  requests[4].mutable_file_containing_extension()->set_extension_number(101);
  requests[5].set_all_extension_numbers_of_type("rpcservertest.Extendable");
  grpc::Status status;
  std::vector<refl::ServerReflectionResponse> answers = Ask(requests, &status);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(answers.size(), requests.size());
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(answers[i].has_error_response()) << answers[i].error_response().error_message();
    // Protobuf messages have no operator==, so the echoed request is compared by its bytes.
    EXPECT_EQ(answers[i].original_request().SerializeAsString(), requests[i].SerializeAsString());
  }
  EXPECT_EQ(answers[0].valid_host(), "localhost");

  // Only this server's services, itself included.
  std::vector<std::string> services;
  for (const auto& s : answers[0].list_services_response().service()) services.push_back(s.name());
  EXPECT_THAT(services, UnorderedElementsAre("rpcservertest.Echo",
                                             "grpc.reflection.v1alpha.ServerReflection"));

  // The file first, then what it imports; together they make a pool a client can use.
  EXPECT_THAT(FileNames(answers[1]), ElementsAre(kReflectFile, kEchoFile));
  EXPECT_THAT(FileNames(answers[2]), ElementsAre(kEchoFile));
  EXPECT_THAT(FileNames(answers[3]), ElementsAre(kReflectFile, kEchoFile));
  EXPECT_THAT(FileNames(answers[4]), ElementsAre(kReflectFile, kEchoFile));
  pb::SimpleDescriptorDatabase db;
  for (const std::string& bytes : answers[1].file_descriptor_response().file_descriptor_proto()) {
    pb::FileDescriptorProto file;
    ASSERT_TRUE(file.ParseFromString(bytes));
    ASSERT_TRUE(db.Add(file));
  }
  // This pool knows only the received files, not the ones linked into the test. It builds them on
  // demand, and the type lookup returns null if an import is absent from db, so success shows that
  // the answer was complete.
  pb::DescriptorPool pool(&db);
  const pb::Descriptor* type = pool.FindMessageTypeByName("rpcservertest.Extendable");
  ASSERT_NE(type, nullptr);
  ASSERT_NE(type->FindFieldByName("request"), nullptr);
  EXPECT_EQ(type->FindFieldByName("request")->message_type()->full_name(),
            "rpcservertest.EchoRequest");
  EXPECT_NE(pool.FindExtensionByName("rpcservertest.level"), nullptr);

  EXPECT_EQ(answers[5].all_extension_numbers_response().base_type_name(),
            "rpcservertest.Extendable");
  EXPECT_THAT(answers[5].all_extension_numbers_response().extension_number(),
              UnorderedElementsAre(100, 101));
}

TEST_F(ReflectionTest, ErrorsAreAnsweredAndTheStreamGoesOn) {
  rpcservertest::Echo::CallbackService echo;
  ASSERT_NO_FATAL_FAILURE(Start(&echo));
  std::vector<refl::ServerReflectionRequest> requests(7);
  requests[0].set_file_by_filename("no/such.proto");
  requests[1].set_file_containing_symbol("rpcservertest.NoSuch");
  requests[2].set_file_containing_symbol("");
  // No number is needed here, because the lookup ends at the unknown type.
  requests[3].mutable_file_containing_extension()->set_containing_type("rpcservertest.NoSuch");
  requests[4].mutable_file_containing_extension()->set_containing_type("rpcservertest.Extendable");
  // Extendable has extensions 100 and 101 but not 150, so this request passes the type lookup and
  // fails at the number.
  requests[4].mutable_file_containing_extension()->set_extension_number(150);
  requests[5].set_all_extension_numbers_of_type("rpcservertest.NoSuch");
  // requests[6]: no kind set (what a client of a newer protocol's request looks like here).
  const grpc::StatusCode want[] = {grpc::StatusCode::NOT_FOUND,    grpc::StatusCode::NOT_FOUND,
                                   grpc::StatusCode::NOT_FOUND,    grpc::StatusCode::NOT_FOUND,
                                   grpc::StatusCode::NOT_FOUND,    grpc::StatusCode::NOT_FOUND,
                                   grpc::StatusCode::UNIMPLEMENTED};
  requests.push_back(refl::ServerReflectionRequest());
  requests.back().set_list_services("");  // still answered after the errors
  grpc::Status status;
  std::vector<refl::ServerReflectionResponse> answers = Ask(requests, &status);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // Eight answers are expected, seven errors and the final list; a stream that ended at its first
  // error would give fewer.
  ASSERT_EQ(answers.size(), requests.size());
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(answers[i].has_error_response());
    EXPECT_EQ(answers[i].error_response().error_code(), static_cast<int>(want[i]));
  }
  EXPECT_EQ(answers.back().list_services_response().service_size(), 2);
}

TEST_F(ReflectionTest, NoSynchronousServerThreadForCallbackServices) {
  // The runtime's synchronous-server pollers, the one thread the callback reflection saves.
  const std::string kSyncThread = "grpcpp_sync_ser";
  // Starting from zero means that a thread counted later belongs to a server of this test. The
  // name has 15 characters, the most Linux keeps for a thread.
  ASSERT_EQ(ThreadsNamed(kSyncThread), 0);
  {
    rpcservertest::Echo::CallbackService echo;
    ASSERT_NO_FATAL_FAILURE(Start(&echo));
    refl::ServerReflectionRequest list;
    list.set_list_services("");
    // An answer listing both Echo and the reflection service shows that reflection is running
    // here, so the zero count that follows says something.
    EXPECT_EQ(AskOne(list).list_services_response().service_size(), 2);
    EXPECT_EQ(ThreadsNamed(kSyncThread), 0);
    // Stops the first server before the second Start, which assigns serve_ again; assigning to a
    // std::thread that is still joinable would terminate the process.
    TearDown();
  }
  // The count does see them: a server with one synchronous method has them.
  rpcservertest::Echo::Service sync_echo;
  ASSERT_NO_FATAL_FAILURE(Start(&sync_echo));
  // The pollers run on threads of their own and may show up a little after Start returns, hence
  // the retry.
  EXPECT_TRUE(testutil::Eventually([&] { return ThreadsNamed(kSyncThread) > 0; }));
}

}  // namespace
}  // namespace zintra::rpcserver
