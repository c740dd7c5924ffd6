#include "agent/rpc/local/event.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "agent/lib/agentid/agentid.h"
#include "agent/lib/agentttl/agentttl.h"
#include "agent/rpc/local/echo.h"
#include "lib/grpcutils/addr.h"
#include "lib/grpcutils/error.h"
#include "lib/rpcserver/unary.h"
#include "lib/utils/utils.h"
#include "nlohmann/json.hpp"

namespace zintra::local {
namespace {

grpc::Status PlainError(std::string msg) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, std::move(msg));
}

// The parser's message names the token it stopped at ("...; last read: '<token>'"), which may
// be most of the data; the token is cut.
std::string CutParseError(std::string_view what) {
  constexpr std::string_view kLastRead = "last read: '";
  const size_t at = what.find(kLastRead);
  if (at == std::string_view::npos) return std::string(what);
  const size_t token = at + kLastRead.size();
  std::string_view rest = what.substr(token);
  if (rest.ends_with('\'')) rest.remove_suffix(1);
  return std::string(what.substr(0, token)) + EchoCut(rest) + "'";
}

// Checks a JSON text without building it; the parser's message, or empty when valid.
std::string JsonError(const std::string& text) {
  struct Checker : nlohmann::json_sax<nlohmann::json> {
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
      error = CutParseError(e.what());
      return false;
    }
    std::string error;
  } checker;
  nlohmann::json::sax_parse(text, &checker);
  return checker.error;
}

}  // namespace

// One Subscribe stream. Runs on gRPC callback threads and, for Pump(), on the event manager's
// delivering thread (with the queue's notify lock held). At most one write is in flight;
// the events wait in the subscription queue meanwhile.
class eventServer::SubscribeReactor : public grpc::ServerWriteReactor<::local::SubMsg> {
 public:
  SubscribeReactor(eventServer* owner, std::string addr, std::string key, std::string topic)
      : owner_(owner), addr_(std::move(addr)), key_(std::move(key)), topic_(std::move(topic)) {
    queue_ = owner_->events_.AddSubscribe(key_, topic_);
    notify_id_ = queue_->AddNotify([this] { Pump(); });
    // Tells the caller the subscription is in place before the first event.
    StartSendInitialMetadata();
    Pump();
  }

  void OnWriteDone(bool ok) override {
    bool finish;
    {
      absl::MutexLock lock(&mu_);
      writing_ = false;
      finish = ended_;
    }
    if (finish) return Finish(grpc::Status::OK);  // End() left the Finish to this write
    if (!ok) {
      // The stream is gone (the write fails only then); end the subscription now rather than
      // keep taking events for nobody.
      owner_->log_.Error("send event data to client fail",
                         {{"addr", addr_}, {"error", "stream closed"}});
      return End();
    }
    Pump();
  }

  void OnCancel() override { End(); }

  void OnDone() override {
    eventServer* owner = owner_;
    delete this;
    owner->StreamEnded();
  }

 private:
  void Pump() {
    {
      absl::MutexLock lock(&mu_);
      if (writing_ || ended_) return;
      std::optional<::local::SubMsg> msg = queue_->TryTake();
      if (!msg.has_value()) return;
      msg_ = std::move(*msg);
      writing_ = true;
    }
    StartWrite(&msg_);
  }

  // Ends the subscription once: no more events are taken, the queue is released, and the call
  // is finished (by the write in flight, if there is one).
  void End() {
    bool writing;
    {
      absl::MutexLock lock(&mu_);
      if (ended_) return;
      ended_ = true;
      writing = writing_;
    }
    queue_->RemoveNotify(notify_id_);
    owner_->log_.Info("client sub over", {{"addr", addr_}});
    owner_->events_.DelSubscribe(key_, topic_);
    if (!writing) Finish(grpc::Status::OK);
  }

  eventServer* const owner_;  // not owned; outlives its streams
  const std::string addr_;
  const std::string key_;
  const std::string topic_;
  std::shared_ptr<event::SubQueue> queue_;
  uint64_t notify_id_ = 0;

  absl::Mutex mu_;  // guards writing_ and ended_
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
  bool ended_ ABSL_GUARDED_BY(mu_) = false;
  ::local::SubMsg msg_;  // the message being written; only its writer touches it
};

namespace {

// A stream refused before it started.
class RefusedReactor : public grpc::ServerWriteReactor<::local::SubMsg> {
 public:
  RefusedReactor(const grpc::Status& status, std::function<void()> on_done)
      : on_done_(std::move(on_done)) {
    Finish(status);
  }
  void OnDone() override {
    std::function<void()> on_done = std::move(on_done_);
    delete this;
    on_done();
  }

 private:
  std::function<void()> on_done_;
};

}  // namespace

eventServer::~eventServer() {
  absl::MutexLock lock(&streams_mu_);
  streams_mu_.Await(absl::Condition(
      +[](int64_t* n) { return *n == 0; }, &live_streams_));
}

void eventServer::StreamEnded() {
  absl::MutexLock lock(&streams_mu_);
  --live_streams_;
}

grpc::ServerWriteReactor<::local::SubMsg>* eventServer::Subscribe(grpc::CallbackServerContext* ctx,
                                                                  const ::local::Topic* req) {
  {
    absl::MutexLock lock(&streams_mu_);
    ++live_streams_;
  }
  if (req->topic().empty()) {
    return new RefusedReactor(grpcutils::GrpcNormalError("miss topic arg"),
                              [this] { StreamEnded(); });
  }
  absl::StatusOr<std::string> addr = grpcutils::GetClientAddr(ctx);
  if (!addr.ok()) {
    return new RefusedReactor(grpcutils::GrpcNormalError(std::string(addr.status().message())),
                              [this] { StreamEnded(); });
  }
  log_.Info("recv event Subscribe", {{"addr", *addr}, {"topic", EchoCut(req->topic())}});
  std::string key = absl::StrCat(*addr, "#", next_serial_.fetch_add(1));
  return new SubscribeReactor(this, *addr, std::move(key), req->topic());
}

grpc::ServerUnaryReactor* eventServer::Push(grpc::CallbackServerContext* ctx,
                                            const ::local::PushMsg* req, ::local::PushMsgRep*) {
  return rpcserver::Unary(ctx, [&] { return PushOne(rpcserver::Caller(*ctx), *req); });
}

std::vector<rpcserver::UnaryMethod> eventServer::UnaryMethods() {
  return {rpcserver::MakeUnaryMethod<::local::PushMsg, ::local::PushMsgRep>(
      "/local.Event/Push", rpcserver::Blocking::kNo,
      [this](const rpcserver::Caller& caller, const ::local::PushMsg& req, ::local::PushMsgRep*) {
        return PushOne(caller, req);
      })};
}

absl::Status eventServer::CheckBodySize(uint64_t body_bytes) const {
  const uint64_t max_data = events_.settings().max_data_size;
  if (max_data == 0) return absl::OkStatus();
  const uint64_t bound = BodyBound(max_data);
  if (body_bytes <= bound) return absl::OkStatus();
  return absl::InvalidArgumentError(
      absl::StrCat("event data too large: the body has ", body_bytes, " bytes, the limit is ",
                   max_data, " bytes of data (a body of at most ", bound, " bytes)"));
}

grpc::Status eventServer::PushOne(const rpcserver::Caller& caller, const ::local::PushMsg& req) {
  absl::StatusOr<int64_t> ttl = agentttl::LoopCheckMetadata(caller.client_metadata(), max_ttl_);
  if (!ttl.ok()) return grpcutils::ToGrpcStatus(ttl.status());

  std::string id = agentid::GetID();
  if (id.empty()) return PlainError("agent id not set, event push disabled");

  const std::string topic(absl::StripAsciiWhitespace(req.topic()));
  if (topic.empty()) return PlainError("topic can not be empty");
  if (topic == event::kAllTopics) return PlainError("topic can not be *");

  const size_t max_data = events_.settings().max_data_size;
  if (max_data != 0 && req.data().size() > max_data) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        absl::StrCat("event data too large: ", req.data().size(),
                                     " bytes, the limit is ", max_data, " bytes"));
  }
  if (!req.data().empty()) {
    if (std::string err = JsonError(req.data()); !err.empty()) {
      return PlainError(absl::StrCat("event data is not a valid json str: ", err));
    }
  }

  remote::EventMsg msg;
  msg.set_id(std::move(id));
  msg.set_topic(req.topic());
  msg.set_data(req.data());
  msg.set_time(utils::GetCurTimeStr());
  std::vector<remote::EventMsg> msgs;
  msgs.push_back(std::move(msg));
  events_.PushMsgToServer(std::move(msgs), *ttl);
  return grpc::Status::OK;
}

}  // namespace zintra::local
