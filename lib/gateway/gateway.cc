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

}  // namespace

// Client side of a server-streaming call feeding a detached HTTP response. Every step runs in a
// gRPC callback or in the completion of an HTTP write, so no thread waits while the stream is
// open: a message read is converted and written, and the next read starts once the write went
// out, so at most one message is buffered. Deletes itself when the call is done.
class Gateway::StreamCall final
    : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  StreamCall(const Gateway& gw, const Binding& b, const http::Request& req, const Metadata& md,
             const pb::Message& in, std::shared_ptr<http::AsyncWriter> w)
      : gw_(gw), out_(NewMessage(b.method->output_type())), w_(std::move(w)),
        request_(ToBuffer(in)) {
    Prepare(&cc_, md);
    if (req.ctx) cancel_ = grpcutils::BindContext(req.ctx, &cc_);
    gw_.stub_.PrepareBidiStreamingCall(&cc_, b.route.grpc_method, grpc::StubOptions(), this);
    StartWriteLast(&request_, grpc::WriteOptions());
    StartRead(&buf_);
    StartCall();
  }

  void OnReadInitialMetadataDone(bool ok) override {
    if (!ok) return;
    Start();
    AddHold();  // released by the write's completion
    w_->Write("", [this](bool sent) {
      if (!sent) cc_.TryCancel();
      RemoveHold();
    });
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // the end of the stream; OnDone follows
    out_->Clear();
    absl::StatusOr<std::string> json = FromBuffer(buf_, out_.get())
                                           ? MessageToJson(*out_)
                                           : absl::InternalError("parse response message fail");
    if (!json.ok()) {
      {
        absl::MutexLock lock(&mu_);
        failure_ = json.status();
      }
      cc_.TryCancel();
      return;
    }
    Start();
    AddHold();  // the next read starts from the write's completion
    w_->Write(absl::StrCat("{\"result\":", *json, "}\n"), [this](bool sent) {
      if (sent) {
        StartRead(&buf_);
      } else {
        cc_.TryCancel();  // the HTTP client is gone
      }
      RemoveHold();
    });
  }

  void OnDone(const grpc::Status& status) override {
    int code = static_cast<int>(status.error_code());
    std::string message = status.error_message();
    bool started;
    {
      absl::MutexLock lock(&mu_);
      if (!failure_.ok()) {
        code = static_cast<int>(failure_.code());
        message = std::string(failure_.message());
      }
      started = started_;
    }
    if (!started) {
      // Nothing was sent yet: answer like a unary call.
      w_->SetHeader("Content-Type", "application/json");
      w_->SetStatus(code != 0 ? HttpStatusFromCode(code) : 200);
      w_->Finish(code != 0 ? ErrorBody(code, message) : "");
    } else {
      w_->Finish(code != 0 ? absl::StrCat("{\"error\":", ErrorBody(code, message), "}\n") : "");
    }
    const Gateway& gw = gw_;
    delete this;
    gw.StreamEnded();
  }

 private:
  // The 200 and its headers, before the first piece of the stream.
  void Start() {
    absl::MutexLock lock(&mu_);
    if (started_) return;
    started_ = true;
    w_->SetHeader("Content-Type", "application/json");
    w_->SetStatus(200);
  }

  const Gateway& gw_;
  const std::unique_ptr<pb::Message> out_;  // reused for every message
  const std::shared_ptr<http::AsyncWriter> w_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer buf_;  // the message being read; one read at a time
  grpc::ClientContext cc_;
  zintrasync::Context::CallbackRegistration cancel_;  // before cc_ goes

  absl::Mutex mu_;  // guards started_ and failure_
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  absl::Status failure_ ABSL_GUARDED_BY(mu_);  // a message this side could not convert
};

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
  http::StreamingResponse stream = http::DetachOrWrap(w);
  {
    absl::MutexLock lock(&streams_mu_);
    ++live_streams_;
  }
  new StreamCall(*this, b, req, md, in, std::move(stream.writer));
  stream.wait();
}

void Gateway::StreamEnded() const {
  absl::MutexLock lock(&streams_mu_);
  --live_streams_;
}

Gateway::~Gateway() {
  absl::MutexLock lock(&streams_mu_);
  streams_mu_.Await(absl::Condition(
      +[](int64_t* n) { return *n == 0; }, &live_streams_));
}

}  // namespace zintra::gateway
