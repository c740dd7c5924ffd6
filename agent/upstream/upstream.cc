#include "agent/upstream/upstream.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "agent/lib/agentid/agentid.h"
#include "grpcpp/client_context.h"
#include "grpcpp/create_channel.h"
#include "lib/grpcutils/context.h"
#include "lib/grpcutils/error.h"
#include "lib/utils/status_macros.h"
#include "lib/utils/timer.h"
#include "pb/remote/agent.grpc.pb.h"

namespace zintra::upstream {
namespace {

// Deadline of the Ping that proves a new connection, and of GetServer.
constexpr absl::Duration kCallTimeout = absl::Seconds(5);

AddressConf AddressConfOf(const UpstreamConf& conf, const UpstreamHooks& hooks) {
  return AddressConf{conf.local_dns, conf.dns_timeout, conf.remote_address, hooks.resolve,
                     hooks.cancel ? &hooks.cancel->Done() : nullptr};
}

// gRPC target of a dialable address; the scheme keeps gRPC's own resolver out of the way.
std::string Target(const std::string& address) {
  return absl::StrCat(address.starts_with("[") ? "ipv6:" : "ipv4:", address);
}

int ToMillis(absl::Duration d) {
  // Channel arguments are ints, so long durations stop at INT32_MAX, and zero or anything below a
  // millisecond becomes 1.
  return static_cast<int>(std::clamp<int64_t>(absl::ToInt64Milliseconds(d), 1, INT32_MAX));
}

// Keeps the status code and puts what directly before the message, so what must bring its own
// separator, as in "init tls config fail: ".
absl::Status Wrap(const absl::Status& s, absl::string_view what) {
  return absl::Status(s.code(), absl::StrCat(what, s.message()));
}

// With TLS 1.3 a server that refuses the client certificate does so after the client has
// finished its handshake, and gRPC only reports the closed link. Say what it usually means.
absl::Status PingError(const grpc::Status& st) {
  absl::Status s = grpcutils::ToAbslStatus(st);
  // Matches gRPC's message text, since the code alone doesn't tell this case from an unreachable
  // host. Only the message is extended; the code stays the same.
  if (st.error_code() == grpc::StatusCode::UNAVAILABLE &&
      (absl::StrContains(st.error_message(), "Socket closed") ||
       absl::StrContains(st.error_message(), "Connection reset"))) {
    return absl::Status(s.code(),
                        absl::StrCat(s.message(),
                                     " (the peer closed the link after the TLS handshake: it may "
                                     "not trust this agent's certificate)"));
  }
  return s;
}

}  // namespace

absl::StatusOr<std::unique_ptr<AgentUpstream>> AgentUpstream::Create(UpstreamConf conf,
                                                                     UpstreamHooks hooks,
                                                                     const logger::Logger& log) {
  if (!hooks.get_id) hooks.get_id = agentid::GetID;
  const AddressConf ac = AddressConfOf(conf, hooks);
  auto [default_addr, default_err] = NewServerAddress(conf.server, ac, log);
  if (!default_err.ok()) log.Error("init default upstream addr fail", {{"error", default_err}});
  auto [last_addr, last_err] = NewServerAddress(conf.last_server, ac, log);
  if (!last_err.ok()) return Wrap(last_err, "init last addr fail: ");
  auto [redirect_addr, redirect_err] = NewServerAddress(conf.redirect, ac, log);
  if (!redirect_err.ok()) return Wrap(redirect_err, "init empty redirect addr fail: ");

  std::unique_ptr<AgentUpstream> up(
      new AgentUpstream(std::move(conf), std::move(hooks), log, std::move(default_addr),
                        std::move(redirect_addr), std::move(last_addr)));
  if (absl::Status s = up->UpdateConn(); !s.ok()) {
    log.Warn("create first conn to server fail, try later", {{"error", s}});
  }
  return up;
}

AgentUpstream::AgentUpstream(UpstreamConf conf, UpstreamHooks hooks, const logger::Logger& log,
                             std::unique_ptr<ServerAddress> default_addr,
                             std::unique_ptr<ServerAddress> redirect_addr,
                             std::unique_ptr<ServerAddress> last_addr)
    : conf_(std::move(conf)),
      hooks_(std::move(hooks)),
      log_(log),
      default_addr_(std::move(default_addr)),
      redirect_addr_(std::move(redirect_addr)),
      last_addr_(std::move(last_addr)) {
  SetHistoryGauge(0);
  SetFailGauge(0);
}

// The closer threads must be joined before closers_ is destroyed, since destroying a joinable
// std::thread terminates the process.
AgentUpstream::~AgentUpstream() { ClearConn(); }

// On success the connection's user count stays raised by GetServerConn, and it needs a matching
// UserDone when the call is over.
absl::StatusOr<ConnUse> AgentUpstream::GetConn() {
  ZINTRA_ASSIGN_OR_RETURN(std::shared_ptr<ServerConn> sc, GetServerConn());
  if (sc->Disabled()) {  // lost a race with the FailAdd that disabled it
    // Gives back the user that GetServerConn added; otherwise the connection would go on counting
    // a user that never finishes.
    sc->UserDone();
    return absl::UnavailableError("conn is disabled");
  }
  // The channel shares the ServerConn's reference count (which owns the channel): one counter
  // to raise instead of two.
  std::shared_ptr<grpc::Channel> channel(sc, sc->conn().get());
  return ConnUse{std::move(sc), std::move(channel)};
}

absl::StatusOr<std::shared_ptr<ServerConn>> AgentUpstream::GetServerConn() {
  ReaderLock l(&conn_lock_);
  if (conn_ == nullptr) return absl::UnavailableError("no avaliable connection");
  if (conn_->Disabled()) return absl::UnavailableError("current connection is disabled");
  // Counted while the reader lock is held: updateConn can't swap conn_ in between, so the close
  // that follows a swap already sees this user.
  conn_->AddUser();
  return conn_;
}

absl::StatusOr<std::shared_ptr<ServerConn>> AgentUpstream::PeekConn() const {
  ReaderLock l(&conn_lock_);
  if (conn_ == nullptr) return absl::UnavailableError("no avaliable connection");
  if (conn_->Disabled()) return absl::UnavailableError("current connection is disabled");
  return conn_;
}

absl::StatusOr<std::shared_ptr<ServerConn>> AgentUpstream::NewServerConn(
    const std::string& address) {
  absl::StatusOr<grpcutils::GrpcCreds> creds = grpcutils::GetGrpcCreds(conf_.creds);
  if (!creds.ok()) return Wrap(creds.status(), "init tls config fail: ");
  log_.Info("newServerConn try to connect", {{"address", address}});

  grpc::ChannelArguments args = grpcutils::ClientChannelArgs(conf_.creds);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, ToMillis(conf_.keepalive_interval));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, ToMillis(conf_.keepalive_timeout));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);  // keep pinging an idle link
  // gRPC shares subchannels between channels with equal arguments; every ServerConn must own
  // its TCP connection so that closing one never cuts another.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto tracker = std::make_shared<CallTracker>();
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> icpts;
  icpts.push_back(NewCallTrackerInterceptor(tracker));
  std::shared_ptr<grpc::Channel> channel = grpc::experimental::CreateCustomChannelWithInterceptors(
      Target(address), creds->channel, args, std::move(icpts));
  if (channel == nullptr) {
    absl::Status s = absl::UnavailableError("create channel fail");
    log_.Warn("newServerConn connect fail", {{"address", address}, {"error", s}});
    return s;
  }

  grpc::ClientContext cc;
  cc.set_deadline(absl::ToChronoTime(absl::Now() + kCallTimeout));
  zintrasync::Context::CallbackRegistration bound;
  if (hooks_.cancel) bound = grpcutils::BindContext(hooks_.cancel, &cc);
  remote::AgentID req;
  req.set_id(hooks_.get_id());
  remote::PingRep rep;
  grpc::Status st = remote::Agent::NewStub(channel)->Ping(&cc, req, &rep);
  if (!st.ok()) {
    absl::Status s = PingError(st);
    log_.Warn("newServerConn ping fail", {{"address", address}, {"error", s}});
    return s;  // the channel goes with its last reference, here
  }
  log_.Info("newServerConn get a new connection", {{"address", address}});
  return std::make_shared<ServerConn>(address, std::move(channel), conf_.max_fail,
                                      std::move(tracker));
}

void AgentUpstream::AddFailAddr(const std::string& address) {
  size_t n = 0;
  {
    absl::MutexLock l(&fail_lock_);
    last_fail_addrs_[address] = hooks_.clock->Now();
    n = last_fail_addrs_.size();
  }
  SetFailGauge(n);
}

std::vector<std::string> AgentUpstream::MergeFailAddrs(const std::vector<std::string>& addrs,
                                                       bool keep_empty) {
  if (addrs.empty()) return {};
  std::vector<std::string> left;
  {
    absl::ReaderMutexLock l(&fail_lock_);
    for (const std::string& a : addrs) {
      if (!last_fail_addrs_.contains(a)) left.push_back(a);
    }
  }
  if (!left.empty() || keep_empty) return left;
  // Every candidate failed recently: forget the failures rather than stop trying.
  {
    absl::MutexLock l(&fail_lock_);
    last_fail_addrs_.clear();
  }
  SetFailGauge(0);
  return addrs;
}

absl::StatusOr<std::shared_ptr<ServerConn>> AgentUpstream::CreateConn() {
  for (const std::string& addr : MergeFailAddrs(redirect_addr_->GetAddrs(), true)) {
    if (Cancelled()) return absl::CancelledError("context canceled");
    absl::StatusOr<std::shared_ptr<ServerConn>> sc = NewServerConn(addr);
    if (sc.ok()) return sc;
    AddFailAddr(addr);
    log_.Error("connect server fail", {{"address", addr}, {"error", sc.status()}});
  }

  (void)default_addr_->Parse();  // a failed parse keeps the last good addresses
  std::vector<std::string> all = default_addr_->GetAddrs();
  std::vector<std::string> last = last_addr_->GetAddrs();
  all.insert(all.end(), last.begin(), last.end());

  std::shared_ptr<ServerConn> chosen;
  remote::ServerAddr reply;
  for (const std::string& addr : MergeFailAddrs(all, false)) {
    if (Cancelled()) return absl::CancelledError("context canceled");
    absl::StatusOr<std::shared_ptr<ServerConn>> sc = NewServerConn(addr);
    if (!sc.ok()) {
      AddFailAddr(addr);
      log_.Error("connect server fail", {{"address", addr}, {"error", sc.status()}});
      continue;
    }
    log_.Debug("connect server success", {{"address", addr}});
    grpc::ClientContext cc;
    cc.set_deadline(absl::ToChronoTime(absl::Now() + kCallTimeout));
    zintrasync::Context::CallbackRegistration bound;
    if (hooks_.cancel) bound = grpcutils::BindContext(hooks_.cancel, &cc);
    remote::AgentID req;
    req.set_id(hooks_.get_id());
    grpc::Status st = remote::Agent::NewStub((*sc)->conn())->GetServer(&cc, req, &reply);
    if (!st.ok()) {
      log_.Error("GetServer request error",
                 {{"address", addr}, {"error", grpcutils::ToAbslStatus(st)}});
      (*sc)->Close(conf_.close_timeout);  // no user yet: closes at once
      continue;
    }
    std::vector<std::string> servers(reply.server().begin(), reply.server().end());
    log_.Debug("get redirect server success", {{"address", servers}});
    chosen = *std::move(sc);
    break;
  }
  if (chosen == nullptr) {
    return absl::UnavailableError(
        absl::StrCat("connect all server fail: [", absl::StrJoin(all, " "), "]"));
  }
  if (reply.server().empty()) return chosen;

  auto [redirect, err] =
      NewServerAddress(std::vector<std::string>(reply.server().begin(), reply.server().end()),
                       AddressConfOf(conf_, hooks_), log_);
  if (!err.ok()) {
    log_.Error("parse redirect server fail", {{"error", err}});
    return chosen;
  }
  const std::vector<std::string> targets = redirect->GetAddrs();
  if (std::find(targets.begin(), targets.end(), chosen->Address()) != targets.end()) {
    return chosen;  // the peer sent us to itself
  }
  for (const std::string& addr : targets) {
    absl::StatusOr<std::shared_ptr<ServerConn>> sc = NewServerConn(addr);
    if (sc.ok()) {
      chosen->Close(conf_.close_timeout);
      return sc;
    }
    AddFailAddr(addr);
    log_.Error("connect server fail", {{"address", addr}, {"error", sc.status()}});
  }
  return chosen;
}

bool AgentUpstream::Cancelled() const { return hooks_.cancel && hooks_.cancel->IsDone(); }

absl::Status AgentUpstream::UpdateConn() {
  std::shared_ptr<ServerConn> old;
  {
    ReaderLock l(&conn_lock_);
    old = conn_;
  }
  if (old != nullptr && old->Disabled()) AddFailAddr(old->Address());

  ZINTRA_ASSIGN_OR_RETURN(std::shared_ptr<ServerConn> fresh, CreateConn());
  const absl::Time replaced = hooks_.clock->Now();
  log_.Info("upstream set new connection", {{"address", fresh->Address()}});
  {
    WriterLock l(&conn_lock_);
    conn_ = fresh;
  }
  if (old != nullptr) {
    if (old->Disabled() && old->Address() != fresh->Address()) AddFailAddr(old->Address());
    log_.Info("upstream close old connection", {{"address", old->Address()}});
    StartClose(old);
    size_t n = 0;
    {
      absl::MutexLock l(&his_lock_);
      his_conns_.emplace(replaced, std::move(old));
      n = his_conns_.size();
    }
    SetHistoryGauge(n);
  }
  CleanMaxHisConn();
  return absl::OkStatus();
}

void AgentUpstream::StartClose(std::shared_ptr<ServerConn> old) {
  JoinClosers(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  absl::MutexLock l(&closers_lock_);
  closers_.push_back(
      Closer{std::thread([old = std::move(old), done, timeout = conf_.close_timeout] {
               old->Close(timeout);
               done->store(true);
             }),
             done});
}

void AgentUpstream::JoinClosers(bool all) {
  std::list<Closer> finished;
  {
    absl::MutexLock l(&closers_lock_);
    for (auto it = closers_.begin(); it != closers_.end();) {
      auto next = std::next(it);
      if (all || it->done->load()) finished.splice(finished.end(), closers_, it);
      it = next;
    }
  }
  for (Closer& c : finished) c.thread.join();
}

void AgentUpstream::CleanMaxHisConn() {
  std::shared_ptr<ServerConn> oldest;
  size_t n = 0;
  {
    absl::MutexLock l(&his_lock_);
    if (his_conns_.size() > static_cast<size_t>(std::max<int64_t>(conf_.max_history_conn, 0))) {
      oldest = std::move(his_conns_.begin()->second);
      his_conns_.erase(his_conns_.begin());
    }
    n = his_conns_.size();
  }
  if (oldest == nullptr) return;
  oldest->ForceClose();
  SetHistoryGauge(n);
}

absl::Status AgentUpstream::AutoChangeConn(const zintrasync::ContextPtr& ctx) {
  while (true) {
    if (hooks_.clock->WaitFor(conf_.conn_retry_wait, {&ctx->Done()}) == 0) {
      log_.Info("autoChangeConn exit with parent cancel");
      return absl::OkStatus();
    }
    absl::StatusOr<std::shared_ptr<ServerConn>> sc = GetServerConn();
    if (!sc.ok()) {
      log_.Info("autoChangeConn start to create new conn");
      if (absl::Status s = UpdateConn(); !s.ok()) {
        log_.Error("autoChangeConn create conn fail, wait for retry", {{"error", s}});
      }
      continue;
    }
    (*sc)->UserDone();
    log_.Info("autoChangeConn is waiting for current connection change now");
    if (zintrasync::WaitAny(absl::InfiniteDuration(), {&ctx->Done(), &(*sc)->NotifyDisabled()}) ==
        0) {
      log_.Info("autoChangeConn exit with parent cancel");
      return absl::OkStatus();
    }
    log_.Info("autoChangeConn get conn disabled signal");
  }
}

void AgentUpstream::CleanHistoryConn() {
  {
    const absl::Time limit = hooks_.clock->Now() - conf_.his_conn_max_age;
    CleanMaxHisConn();
    std::vector<std::shared_ptr<ServerConn>> expired;
    size_t n = 0;
    {
      absl::MutexLock l(&his_lock_);
      for (auto it = his_conns_.begin(); it != his_conns_.end();) {
        if (it->second->Closed()) {
          it = his_conns_.erase(it);
        } else if (it->first < limit) {
          expired.push_back(std::move(it->second));
          it = his_conns_.erase(it);
        } else {
          ++it;
        }
      }
      n = his_conns_.size();
    }
    for (const auto& sc : expired) sc->ForceClose();
    SetHistoryGauge(n);
    {
      absl::MutexLock l(&fail_lock_);
      std::erase_if(last_fail_addrs_, [&](const auto& kv) { return kv.second < limit; });
      n = last_fail_addrs_.size();
    }
    SetFailGauge(n);
  }
}

absl::Status AgentUpstream::Run(const zintrasync::ContextPtr& ctx) {
  log_.Info("run upstream module");
  // The cleaner only closes retired connections, which does not wait on the network: the
  // clock's timer runs it. The change worker keeps this thread.
  utils::Timer::Handle cleaner =
      hooks_.clock->timer().Every(conf_.his_conn_clean_interval, [this] { CleanHistoryConn(); });
  (void)AutoChangeConn(ctx);  // ends without error
  cleaner.Cancel();
  log_.Info("cleanHistoryConn exit with parent cancel");
  return absl::OkStatus();
}

void AgentUpstream::ClearConn() {
  std::vector<std::shared_ptr<ServerConn>> history;
  {
    absl::MutexLock l(&his_lock_);
    for (auto& [t, sc] : his_conns_) history.push_back(std::move(sc));
    his_conns_.clear();
  }
  SetHistoryGauge(0);
  for (const auto& sc : history) {
    if (!sc->Closed()) sc->ForceClose();
  }
  std::shared_ptr<ServerConn> current;
  {
    WriterLock l(&conn_lock_);
    current = conn_;
  }
  if (current != nullptr && !current->Closed()) current->ForceClose();
  JoinClosers(true);
}

void AgentUpstream::SetHistoryGauge(size_t n) const {
  if (hooks_.set_history) hooks_.set_history(static_cast<double>(n));
}

void AgentUpstream::SetFailGauge(size_t n) const {
  if (hooks_.set_fail) hooks_.set_fail(static_cast<double>(n));
}

}  // namespace zintra::upstream
