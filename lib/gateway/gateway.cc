#include "lib/gateway/gateway.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "google/protobuf/message.h"
#include "grpcpp/client_context.h"
#include "grpcpp/completion_queue.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/support/byte_buffer.h"
#include "grpcpp/support/client_callback.h"
#include "lib/grpcutils/context.h"

namespace zintra::gateway {
namespace {

namespace pb = google::protobuf;

constexpr int64_t kMB = 1048576;

grpc::ByteBuffer ToBuffer(const pb::Message& msg) {
  std::string bytes = msg.SerializeAsString();
  grpc::Slice slice(std::move(bytes));
  return grpc::ByteBuffer(&slice, 1);
}

bool FromBuffer(const grpc::ByteBuffer& buf, pb::Message* msg) {
  std::vector<grpc::Slice> slices;
  if (!buf.Dump(&slices).ok()) return false;
  std::string bytes;
  for (const grpc::Slice& s : slices)
    bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return msg->ParseFromString(bytes);
}

std::unique_ptr<pb::Message> NewMessage(const pb::Descriptor* desc) {
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(desc)->New());
}

void WriteJson(http::ResponseWriter& w, int status, std::string_view body) {
  w.SetHeader("Content-Type", "application/json");
  w.SetStatus(status);
  w.Write(body);
}

void WriteError(http::ResponseWriter& w, int code, std::string_view message) {
  WriteJson(w, HttpStatusFromCode(code), ErrorBody(code, message));
}

void WriteError(http::ResponseWriter& w, grpc::StatusCode code, std::string_view message) {
  WriteError(w, static_cast<int>(code), message);
}

void WriteError(http::ResponseWriter& w, const absl::Status& s) {
  WriteError(w, static_cast<int>(s.code()), std::string(s.message()));
}

void WriteError(http::ResponseWriter& w, const grpc::Status& s) {
  WriteError(w, static_cast<int>(s.error_code()), s.error_message());
}

// The completion queue of the calling thread for unary calls, polled by that thread (as gRPC's
// blocking stubs do): the answer is read and completed there, without a hand-off from a gRPC
// callback thread. One call at a time per thread, each waited for to its end, so the queue is
// empty between calls.
class ThreadQueue {
 public:
  static grpc::CompletionQueue& Get() {
    thread_local ThreadQueue q;
    return q.cq_;
  }

 private:
  ~ThreadQueue() {
    cq_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
    }
  }
  grpc::CompletionQueue cq_;
};

void Prepare(grpc::ClientContext* cc, const Metadata& md) {
  for (const auto& [key, value] : md) cc->AddMetadata(key, value);
}

// Client side of a server-streaming call driven from the handler's thread: the reactor's
// callbacks (gRPC threads) only record what happened; the handler waits on the state, writes
// to the HTTP client and asks for the next message, so at most one message is buffered.
class StreamCall : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  enum class Next { kHeaders, kMessage, kEnd };

  // Waits for the next thing to handle. kHeaders is reported once, before any message.
  Next Wait() {
    absl::MutexLock lock(&mu_);
    mu_.Await(absl::Condition(
        +[](StreamCall* c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(c->mu_) {
          return (c->headers_ && !c->headers_taken_) || !c->reading_;
        },
        this));
    if (headers_ && !headers_taken_) {
      headers_taken_ = true;
      return Next::kHeaders;
    }
    return read_ok_ ? Next::kMessage : Next::kEnd;
  }

  // Asks for the next message (after a kMessage was handled, or at the start).
  void Read() {
    {
      absl::MutexLock lock(&mu_);
      reading_ = true;
    }
    StartRead(&buf_);
  }
  grpc::ByteBuffer& buf() { return buf_; }

  // Waits for the end of the call; the reactor may be destroyed afterwards.
  grpc::Status Finish() {
    RemoveHold();
    absl::MutexLock lock(&mu_);
    mu_.Await(absl::Condition(&done_));
    return status_;
  }

  // gRPC threads.
  void OnReadInitialMetadataDone(bool ok) override {
    absl::MutexLock lock(&mu_);
    headers_ = ok;
  }
  void OnReadDone(bool ok) override {
    absl::MutexLock lock(&mu_);
    read_ok_ = ok;
    reading_ = false;
  }
  void OnDone(const grpc::Status& s) override {
    absl::MutexLock lock(&mu_);
    status_ = s;
    done_ = true;
  }

 private:
  grpc::ByteBuffer buf_;
  absl::Mutex mu_;
  bool headers_ ABSL_GUARDED_BY(mu_) = false;
  bool headers_taken_ ABSL_GUARDED_BY(mu_) = false;
  bool reading_ ABSL_GUARDED_BY(mu_) = false;
  bool read_ok_ ABSL_GUARDED_BY(mu_) = false;
  bool done_ ABSL_GUARDED_BY(mu_) = false;
  grpc::Status status_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

Gateway::Gateway(const Options& options)
    : channel_([&options] {
        grpc::ChannelArguments args;
        if (options.max_recv_size > 0) {
          args.SetMaxReceiveMessageSize(
              static_cast<int>(std::min<int64_t>(options.max_recv_size, INT_MAX / kMB) * kMB));
        }
        if (options.max_send_size > 0) {
          args.SetMaxSendMessageSize(
              static_cast<int>(std::min<int64_t>(options.max_send_size, INT_MAX / kMB) * kMB));
        }
        // The connection to our own server stays up while idle; dropping it would make the
        // next request pay for a reconnect.
        args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
        return grpc::CreateCustomChannel(options.target, grpc::InsecureChannelCredentials(), args);
      }()),
      stub_(channel_) {}

absl::Status Gateway::Register(const std::vector<Route>& routes) {
  std::vector<Binding> bound;
  for (const Route& r : routes) {
    absl::StatusOr<Binding> b = Bind(r);
    if (!b.ok()) return b.status();
    bound.push_back(std::move(*b));
  }
  for (Binding& b : bound) routes_[b.route.path].push_back(std::move(b));
  return absl::OkStatus();
}

http::Handler Gateway::AsHandler() const {
  return [this](const http::Request& req, http::ResponseWriter& w) { Serve(req, w); };
}

void Gateway::Serve(const http::Request& req, http::ResponseWriter& w) const {
  auto it = routes_.find(req.path);
  if (it == routes_.end()) return WriteError(w, grpc::StatusCode::NOT_FOUND, "Not Found");
  const Binding* b = nullptr;
  for (const Binding& candidate : it->second) {
    if (candidate.route.http_method == req.method) b = &candidate;
  }
  if (b == nullptr) {
    WriteJson(w, 405,
              ErrorBody(static_cast<int>(grpc::StatusCode::UNIMPLEMENTED), "Method Not Allowed"));
    return;
  }

  std::unique_ptr<pb::Message> in = NewMessage(b->method->input_type());
  if (absl::Status s = FillRequest(*b, req, in.get()); !s.ok()) return WriteError(w, s);
  absl::StatusOr<Metadata> md = MetadataFromHeaders(req.headers);
  if (!md.ok()) return WriteError(w, md.status());

  if (b->method->server_streaming()) {
    ServeStream(*b, req, *md, *in, w);
  } else {
    ServeUnary(*b, req, *md, *in, w);
  }
}

void Gateway::ServeUnary(const Binding& b, const http::Request& req, const Metadata& md,
                         const pb::Message& in, http::ResponseWriter& w) const {
  grpc::ClientContext cc;
  Prepare(&cc, md);
  zintrasync::Context::CallbackRegistration cancel;
  if (req.ctx) cancel = grpcutils::BindContext(req.ctx, &cc);

  grpc::ByteBuffer request = ToBuffer(in), response;
  grpc::Status status;
  {
    grpc::CompletionQueue& cq = ThreadQueue::Get();
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> call =
        stub_.PrepareUnaryCall(&cc, b.route.grpc_method, request, &cq);
    call->StartCall();
    call->Finish(&response, &status, &cq);
    void* tag = nullptr;
    bool ok = false;
    // The one event is the Finish above; it always comes (a cancelled call finishes too).
    if (!cq.Next(&tag, &ok)) status = grpc::Status(grpc::StatusCode::INTERNAL, "call lost");
  }
  if (!status.ok()) return WriteError(w, status);

  std::unique_ptr<pb::Message> out = NewMessage(b.method->output_type());
  if (!FromBuffer(response, out.get())) {
    return WriteError(w, grpc::StatusCode::INTERNAL, "parse response message fail");
  }
  absl::StatusOr<std::string> json = MessageToJson(*out);
  if (!json.ok()) return WriteError(w, json.status());
  WriteJson(w, 200, *json);
}

void Gateway::ServeStream(const Binding& b, const http::Request& req, const Metadata& md,
                          const pb::Message& in, http::ResponseWriter& w) const {
  grpc::ClientContext cc;
  Prepare(&cc, md);
  StreamCall call;  // destroyed before cc, after Finish()
  zintrasync::Context::CallbackRegistration cancel;
  if (req.ctx) cancel = grpcutils::BindContext(req.ctx, &cc);

  grpc::ByteBuffer request = ToBuffer(in);
  stub_.PrepareBidiStreamingCall(&cc, b.route.grpc_method, grpc::StubOptions(), &call);
  // Holds OnDone back until this thread has issued its last operation.
  call.AddHold();
  call.StartWriteLast(&request, grpc::WriteOptions());
  call.Read();
  call.StartCall();

  bool started = false;  // the 200 and its headers are out
  auto start = [&] {
    if (started) return;
    w.SetHeader("Content-Type", "application/json");
    w.SetStatus(200);
    started = true;
  };
  absl::Status failure;  // a message this side could not convert
  std::unique_ptr<pb::Message> out = NewMessage(b.method->output_type());
  for (;;) {
    StreamCall::Next next = call.Wait();
    if (next == StreamCall::Next::kEnd) break;
    if (next == StreamCall::Next::kHeaders) {
      start();
      if (!w.Flush()) cc.TryCancel();
      continue;
    }
    out->Clear();
    absl::StatusOr<std::string> json = FromBuffer(call.buf(), out.get())
                                           ? MessageToJson(*out)
                                           : absl::InternalError("parse response message fail");
    if (!json.ok()) {
      failure = json.status();
      cc.TryCancel();
      break;
    }
    start();
    if (!w.Write(absl::StrCat("{\"result\":", *json, "}\n")) || !w.Flush()) {
      cc.TryCancel();  // the HTTP client is gone
    }
    call.Read();
  }

  const grpc::Status status = call.Finish();
  int code = static_cast<int>(status.error_code());
  std::string message = status.error_message();
  if (!failure.ok()) {
    code = static_cast<int>(failure.code());
    message = std::string(failure.message());
  }
  if (!started) {
    // Nothing was sent yet: answer like a unary call.
    if (code != 0) return WriteError(w, code, message);
    return WriteJson(w, 200, "");
  }
  if (code != 0) {
    w.Write(absl::StrCat("{\"error\":", ErrorBody(code, message), "}\n"));
    w.Flush();
  }
}

}  // namespace zintra::gateway
