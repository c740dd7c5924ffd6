#include "lib/gateway/gateway.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "google/protobuf/message.h"
#include "grpcpp/alarm.h"
#include "grpcpp/client_context.h"
#include "grpcpp/completion_queue.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/support/byte_buffer.h"
#include "grpcpp/support/client_callback.h"
#include "lib/grpcutils/addr.h"
#include "lib/grpcutils/context.h"

namespace zintra::gateway {
namespace {

namespace pb = google::protobuf;

constexpr int64_t kMB = 1048576;

// The status message of a call that its client cancelled before it started.
constexpr char kCancelledMessage[] = "CANCELLED";

// How long a stream accepted by the server may go without a message before its headers go out.
constexpr std::chrono::milliseconds kHeadersAfter{20};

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

// The call's metadata: the request's, and the HTTP client's address as the caller's (over a
// unix socket the client has none: "unix:", as gRPC names such a peer). A value the client
// sent itself under that key is dropped.
void Prepare(grpc::ClientContext* cc, const http::Request& req, const Metadata& md) {
  for (const auto& [key, value] : md) {
    if (key != grpcutils::kGatewayPeerKey) cc->AddMetadata(key, value);
  }
  cc->AddMetadata(grpcutils::kGatewayPeerKey,
                  req.remote_addr.empty() ? std::string("unix:") : req.remote_addr);
}

// The HTTP answer of a finished unary call: its status and JSON body. `out` holds the response
// message when `status` is OK (null: it could not be parsed).
struct UnaryAnswer {
  int http_status = 200;
  std::string body;
};
UnaryAnswer AnswerOf(const grpc::Status& status, const pb::Message* out) {
  int code = static_cast<int>(status.error_code());
  std::string message = status.error_message();
  if (status.ok()) {
    absl::StatusOr<std::string> json =
        out != nullptr ? MessageToJson(*out) : absl::InternalError("parse response message fail");
    if (json.ok()) return UnaryAnswer{200, std::move(*json)};
    code = static_cast<int>(json.status().code());
    message = std::string(json.status().message());
  }
  return UnaryAnswer{HttpStatusFromCode(code), ErrorBody(code, message)};
}

// The answer of a finished unary gRPC call.
void WriteUnaryAnswer(http::AsyncWriter& w, const pb::Descriptor* out_type,
                      const grpc::Status& status, const grpc::ByteBuffer& response) {
  std::unique_ptr<pb::Message> out;
  if (status.ok()) {
    out = NewMessage(out_type);
    if (!FromBuffer(response, out.get())) out.reset();
  }
  UnaryAnswer a = AnswerOf(status, out.get());
  w.SetHeader("Content-Type", "application/json");
  w.SetStatus(a.http_status);
  w.Finish(std::move(a.body));
}

}  // namespace

// A unary call feeding a detached HTTP response: started by Serve(), answered from gRPC's
// completion callback, the answer sent by the connection's I/O thread. Deletes itself when
// the call is done.
class Gateway::UnaryCall {
 public:
  UnaryCall(const Gateway& gw, const Binding& b, const http::Request& req, const Metadata& md,
            const pb::Message& in, std::shared_ptr<http::AsyncWriter> w)
      : gw_(gw), out_type_(b.method->output_type()), w_(std::move(w)), request_(ToBuffer(in)) {
    Prepare(&cc_, req, md);
    if (req.ctx) cancel_ = grpcutils::BindContext(req.ctx, &cc_);
    gw_.stub_.UnaryCall(&cc_, b.route.grpc_method, grpc::StubOptions(), &request_, &response_,
                        [this](grpc::Status status) { Done(status); });
  }

 private:
  void Done(const grpc::Status& status) {
    WriteUnaryAnswer(*w_, out_type_, status, response_);
    const Gateway& gw = gw_;
    delete this;
    gw.CallEnded();
  }

  const Gateway& gw_;
  const pb::Descriptor* const out_type_;
  const std::shared_ptr<http::AsyncWriter> w_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  grpc::ClientContext cc_;
  zintrasync::Context::CallbackRegistration cancel_;  // before cc_ goes
};

// Client side of a server-streaming call feeding a detached HTTP response. Every step runs in a
// gRPC callback or in the completion of an HTTP write, so no thread waits while the stream is
// open: a message read is converted and written, and the next read starts once the write went
// out, so at most one message is buffered. Deletes itself when the call is done.
class Gateway::StreamCall final
    : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  StreamCall(const Gateway& gw, const Binding& b, const http::Request& req, const Metadata& md,
             const pb::Message& in, std::shared_ptr<http::AsyncWriter> w)
      : gw_(gw),
        out_(NewMessage(b.method->output_type())),
        w_(std::move(w)),
        request_(ToBuffer(in)) {
    Prepare(&cc_, req, md);
    if (req.ctx) cancel_ = grpcutils::BindContext(req.ctx, &cc_);
    gw_.stub_.PrepareBidiStreamingCall(&cc_, b.route.grpc_method, grpc::StubOptions(), this);
    StartWriteLast(&request_, grpc::WriteOptions());
    StartRead(&buf_);
    StartCall();
  }

  // The server accepted the stream. The headers go out with the first message, or once the
  // stream has stood kHeadersAfter without one: a call refused at once (no message) then still
  // answers like a failed unary call, also in-process, where a refusal too comes with initial
  // metadata.
  void OnReadInitialMetadataDone(bool ok) override {
    if (!ok) return;
    AddHold();  // released by HeadersDue()
    headers_alarm_.Set(std::chrono::system_clock::now() + kHeadersAfter,
                       [this](bool) { HeadersDue(); });
  }

  void HeadersDue() {
    bool send;
    {
      absl::MutexLock lock(&mu_);
      send = !ended_ && !started_;
    }
    if (!send) return RemoveHold();
    Start();
    w_->Write("", [this](bool sent) {
      if (!sent) cc_.TryCancel();
      RemoveHold();
    });
  }

  void OnReadDone(bool ok) override {
    if (!ok) {  // the end of the stream; OnDone follows
      {
        absl::MutexLock lock(&mu_);
        ended_ = true;
      }
      headers_alarm_.Cancel();
      return;
    }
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
    gw.CallEnded();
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

  grpc::Alarm headers_alarm_;

  absl::Mutex mu_;  // guards started_, ended_ and failure_
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  bool ended_ ABSL_GUARDED_BY(mu_) = false;    // the last read found the end of the stream
  absl::Status failure_ ABSL_GUARDED_BY(mu_);  // a message this side could not convert
};

namespace {

int64_t MessageBytes(int64_t mb) { return std::clamp<int64_t>(mb, 0, INT_MAX / kMB) * kMB; }

std::shared_ptr<grpc::Channel> NewChannel(const Options& options) {
  grpc::ChannelArguments args;
  if (options.max_recv_size > 0) {
    args.SetMaxReceiveMessageSize(
        static_cast<int>(std::min<int64_t>(options.max_recv_size, INT_MAX / kMB) * kMB));
  }
  if (options.max_send_size > 0) {
    args.SetMaxSendMessageSize(
        static_cast<int>(std::min<int64_t>(options.max_send_size, INT_MAX / kMB) * kMB));
  }
  if (options.server != nullptr) return options.server->InProcessChannel(args);
  // The connection to our own server stays up while idle; dropping it would make the next
  // request pay for a reconnect.
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  return grpc::CreateCustomChannel(options.target, grpc::InsecureChannelCredentials(), args);
}

}  // namespace

Gateway::Gateway(const Options& options)
    : direct_(options.direct),
      max_recv_bytes_(options.max_recv_size > 0 ? MessageBytes(options.max_recv_size)
                                                : GRPC_DEFAULT_MAX_RECV_MESSAGE_LENGTH),
      max_send_bytes_(MessageBytes(options.max_send_size)),
      channel_(NewChannel(options)),
      stub_(channel_) {}

absl::Status Gateway::Register(const std::vector<Route>& routes) {
  std::vector<Bound> bound;
  for (const Route& r : routes) {
    absl::StatusOr<Binding> b = Bind(r);
    if (!b.ok()) return b.status();
    const rpcserver::UnaryMethod* direct = nullptr;
    if (direct_ != nullptr && !b->method->server_streaming()) direct = direct_->Find(r.grpc_method);
    bound.push_back(Bound{std::move(*b), direct});
  }
  for (Bound& b : bound) routes_[b.binding.route.path].push_back(std::move(b));
  return absl::OkStatus();
}

http::Handler Gateway::AsHandler() const {
  return [this](const http::Request& req, http::ResponseWriter& w) { Serve(req, w); };
}

const Gateway::Bound* Gateway::Find(const http::Request& req, bool* path_known) const {
  auto it = routes_.find(req.path);
  *path_known = it != routes_.end();
  if (!*path_known) return nullptr;
  for (const Bound& candidate : it->second) {
    if (candidate.binding.route.http_method == req.method) return &candidate;
  }
  return nullptr;
}

bool Gateway::MayBlock(const http::Request& req) const {
  bool path_known;
  const Bound* b = Find(req, &path_known);
  return b != nullptr && b->direct != nullptr && b->direct->blocking == rpcserver::Blocking::kYes;
}

void Gateway::Serve(const http::Request& req, http::ResponseWriter& w) const {
  bool path_known;
  const Bound* bound = Find(req, &path_known);
  if (!path_known) return WriteError(w, grpc::StatusCode::NOT_FOUND, "Not Found");
  if (bound == nullptr) {
    WriteJson(w, 405,
              ErrorBody(static_cast<int>(grpc::StatusCode::UNIMPLEMENTED), "Method Not Allowed"));
    return;
  }
  const Binding* b = &bound->binding;

  std::unique_ptr<pb::Message> in = NewMessage(b->method->input_type());
  if (absl::Status s = FillRequest(*b, req, in.get()); !s.ok()) return WriteError(w, s);
  absl::StatusOr<Metadata> md = MetadataFromHeaders(req.headers);
  if (!md.ok()) return WriteError(w, md.status());

  if (bound->direct != nullptr) {
    ServeDirect(*bound, req, *md, *in, w);
  } else if (b->method->server_streaming()) {
    ServeStream(*b, req, *md, *in, w);
  } else {
    ServeUnary(*b, req, *md, *in, w);
  }
}

void Gateway::ServeDirect(const Bound& b, const http::Request& req, const Metadata& md,
                          const pb::Message& in, http::ResponseWriter& w) const {
  grpc::Status status;
  std::unique_ptr<pb::Message> out;
  // What a gRPC call sees on the client side before and after the server's part: a request
  // already cancelled never reaches the server; the channel's own message bounds.
  if (req.ctx && req.ctx->IsDone()) {
    status = grpc::Status(grpc::StatusCode::CANCELLED, kCancelledMessage);
  } else if (const size_t n = in.ByteSizeLong();
             max_send_bytes_ > 0 && static_cast<int64_t>(n) > max_send_bytes_) {
    status = grpc::Status(
        grpc::StatusCode::RESOURCE_EXHAUSTED,
        absl::StrCat("Sent message larger than max (", n, " vs. ", max_send_bytes_, ")"));
  } else {
    rpcserver::DirectCaller caller;
    caller.peer = req.remote_addr.empty() ? std::string("unix:") : req.remote_addr;
    // The method sees the metadata a gRPC call of the gateway carries.
    for (const auto& [key, value] : md) {
      if (key != grpcutils::kGatewayPeerKey) caller.metadata.emplace(key, value);
    }
    caller.metadata.emplace(grpcutils::kGatewayPeerKey, caller.peer);
    out = NewMessage(b.binding.method->output_type());
    status = direct_->Call(*b.direct, caller, in, out.get());
    if (const size_t n = status.ok() ? out->ByteSizeLong() : 0;
        static_cast<int64_t>(n) > max_recv_bytes_) {
      status = grpc::Status(
          grpc::StatusCode::RESOURCE_EXHAUSTED,
          absl::StrCat("Received message larger than max (", n, " vs. ", max_recv_bytes_, ")"));
    }
  }
  UnaryAnswer a = AnswerOf(status, out.get());
  WriteJson(w, a.http_status, a.body);
}

void Gateway::ServeUnary(const Binding& b, const http::Request& req, const Metadata& md,
                         const pb::Message& in, http::ResponseWriter& w) const {
  http::StreamingResponse answer = http::DetachOrWrap(w);
  CallStarted();
  new UnaryCall(*this, b, req, md, in, std::move(answer.writer));
  answer.wait();
}

void Gateway::ServeStream(const Binding& b, const http::Request& req, const Metadata& md,
                          const pb::Message& in, http::ResponseWriter& w) const {
  http::StreamingResponse stream = http::DetachOrWrap(w);
  CallStarted();
  new StreamCall(*this, b, req, md, in, std::move(stream.writer));
  stream.wait();
}

void Gateway::CallStarted() const {
  absl::MutexLock lock(&calls_mu_);
  ++live_calls_;
}

void Gateway::CallEnded() const {
  absl::MutexLock lock(&calls_mu_);
  --live_calls_;
}

Gateway::~Gateway() {
  absl::MutexLock lock(&calls_mu_);
  calls_mu_.Await(absl::Condition(
      +[](int64_t* n) { return *n == 0; }, &live_calls_));
}

}  // namespace zintra::gateway
