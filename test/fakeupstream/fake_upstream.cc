#include "test/fakeupstream/fake_upstream.h"

#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server_builder.h"
#include "lib/grpcutils/creds.h"
#include "test/fakeupstream/impl.h"
#include "test/fakeupstream/streams.h"

namespace zintra::fakeupstream {

absl::StatusOr<std::unique_ptr<FakeUpstream>> FakeUpstream::Start(Options options) {
  std::shared_ptr<grpc::ServerCredentials> creds;
  if (options.insecure) {
    creds = grpc::InsecureServerCredentials();
  } else {
    grpcutils::CredsConf conf;
    conf.is_server = true;
    conf.ca_path = options.ca_path;
    conf.cert_path = options.cert_path;
    conf.key_path = options.key_path;
    absl::StatusOr<grpcutils::GrpcCreds> c = grpcutils::GetGrpcCreds(conf);
    if (!c.ok()) return c.status();
    creds = c->server;
  }
  // Has to exist before the builder runs, which is given raw pointers to its services and to port.
  // Moving the unique_ptr later leaves those addresses unchanged.
  auto impl = std::make_unique<Impl>();
  grpc::ServerBuilder builder;
  builder.AddListeningPort(options.address, creds, &impl->port);
  builder.RegisterService(impl->agent_service.get());
  builder.RegisterService(impl->config_service.get());
  builder.RegisterService(impl->event_service.get());
  builder.RegisterService(impl->file_service.get());
  builder.RegisterService(impl->task_service.get());
  impl->server = builder.BuildAndStart();
  // A listening address that could not be bound leaves the port at 0, so both results are checked.
  // With the default address port 0 asks for a free port, and the real number is known only after
  // BuildAndStart().
  if (impl->server == nullptr || impl->port == 0) {
    return absl::UnavailableError("start fake upstream on " + options.address + " fail");
  }
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<FakeUpstream>(new FakeUpstream(std::move(impl)));
}

FakeUpstream::FakeUpstream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeUpstream::~FakeUpstream() { Shutdown(); }

void FakeUpstream::Shutdown() { impl_->Shutdown(); }

int FakeUpstream::port() const { return impl_->port; }

std::string FakeUpstream::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void FakeUpstream::SetAssignIDs(std::vector<std::string> ids) {
  absl::MutexLock l(&impl_->mu);
  impl_->ids = std::move(ids);
}

void FakeUpstream::SetServers(std::vector<std::string> servers) {
  absl::MutexLock l(&impl_->mu);
  impl_->servers = std::move(servers);
}

// Every call replaces the stored status, so RefusePing(true) without one goes back to the default
// refusal and not to the one set before.
void FakeUpstream::RefusePing(bool refuse, grpc::Status status) {
  absl::MutexLock l(&impl_->mu);
  impl_->refuse_ping = refuse;
  impl_->refuse_status = std::move(status);
}

void FakeUpstream::SetConfigVersion(remote::ConfigVersion version) {
  absl::MutexLock l(&impl_->mu);
  impl_->default_version = std::move(version);
}

void FakeUpstream::SetConfigVersion(const std::string& agent_id, remote::ConfigVersion version) {
  absl::MutexLock l(&impl_->mu);
  impl_->versions[agent_id] = std::move(version);
}

void FakeUpstream::SetConfigIndex(const std::string& version_md5, remote::ConfigIndex index) {
  absl::MutexLock l(&impl_->mu);
  impl_->indexes[version_md5] = std::move(index);
}

void FakeUpstream::AddConfigItem(remote::ConfigItem item) {
  absl::MutexLock l(&impl_->mu);
  impl_->items[item.md5()] = std::move(item);
}

void FakeUpstream::SetConfig(remote::ConfigVersion version,
                             const std::vector<remote::ConfigItem>& items) {
  // One lock covers all three parts, so a client cannot see the new version before its index and
  // items are there.
  absl::MutexLock l(&impl_->mu);
  remote::ConfigIndex index;
  for (const remote::ConfigItem& item : items) {
    index.add_md5s(item.md5());
    impl_->items[item.md5()] = item;
  }
  // Must come before the next line, which moves the version away along with its digest.
  impl_->indexes[version.md5()] = std::move(index);
  impl_->default_version = std::move(version);
}

void FakeUpstream::AddFile(const std::string& path, FileSpec spec) {
  absl::MutexLock l(&impl_->mu);
  impl_->files[path] = std::move(spec);
}

void FakeUpstream::ResumeStalledFiles() {
  std::vector<std::pair<Stream*, Step>> steps;
  {
    absl::MutexLock l(&impl_->mu);
    for (Stream* s : impl_->streams) {
      if (auto* file = dynamic_cast<FileCall*>(s); file != nullptr) {
        file->ResumeLocked();
        if (Step step = file->PumpLocked(); step != Step::kNone) steps.emplace_back(file, step);
      }
    }
  }
  // As in Shutdown: a stream with an operation to start stays alive until it is started.
  for (auto& [stream, step] : steps) stream->Run(step);
}

void FakeUpstream::PushTask(remote::TaskRequest task, const std::string& pull_id) {
  PullCall* target = nullptr;
  Step step = Step::kNone;
  {
    absl::MutexLock l(&impl_->mu);
    for (PullCall* p : impl_->pulls) {
      if (pull_id.empty() || p->id() == pull_id) {
        target = p;
        break;
      }
    }
    if (target == nullptr) {
      impl_->pending_tasks.push_back({std::move(task), pull_id});
      return;
    }
    target->QueueLocked({std::move(task), pull_id});
    step = target->PumpLocked();
  }
  // With no step to take the stream may be deleted once the lock is released.
  if (step != Step::kNone) target->Run(step);
}

std::vector<remote::TaskRequest> FakeUpstream::DeliveredTasks() const {
  absl::MutexLock l(&impl_->mu);
  return impl_->delivered;
}

int FakeUpstream::OpenPullStreams() const {
  absl::MutexLock l(&impl_->mu);
  return static_cast<int>(impl_->pulls.size());
}

bool FakeUpstream::WaitForPullStreams(int n, absl::Duration timeout) const {
  absl::MutexLock l(&impl_->mu);
  // The condition is evaluated with the mutex held, which the static analysis cannot see inside a
  // lambda. AwaitWithTimeout() releases the mutex while it sleeps and returns the final value of
  // the condition, so n <= 0 succeeds at once.
  auto enough = [this, n]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    return static_cast<int>(impl_->pulls.size()) >= n;
  };
  return impl_->mu.AwaitWithTimeout(absl::Condition(&enough), timeout);
}

void FakeUpstream::EndPullStreams(grpc::Status status) {
  std::vector<std::pair<PullCall*, Step>> steps;
  {
    absl::MutexLock l(&impl_->mu);
    const std::list<PullCall*> pulls = impl_->pulls;  // ending removes them from the list
    for (PullCall* p : pulls) {
      if (Step step = p->EndAndPumpLocked(status); step != Step::kNone) steps.emplace_back(p, step);
    }
  }
  // As in Shutdown: only a stream with an operation to start is sure to be alive here.
  for (auto& [p, step] : steps) p->Run(step);
}

void FakeUpstream::InjectError(const std::string& method, grpc::Status status, int times) {
  if (times == 0) return;
  absl::MutexLock l(&impl_->mu);
  // Any negative count is stored as -1, so -5 also means without end. Zero has returned above and
  // leaves no entry.
  impl_->injections[method].push_back({std::move(status), times < 0 ? -1 : times});
}

void FakeUpstream::ClearErrors(const std::string& method) {
  absl::MutexLock l(&impl_->mu);
  if (method.empty()) {
    impl_->injections.clear();
  } else {
    impl_->injections.erase(method);
  }
}

void FakeUpstream::Hold(const std::string& method, bool hold) {
  std::vector<std::pair<HeldCall*, grpc::Status>> release;
  {
    absl::MutexLock l(&impl_->mu);
    if (hold) {
      impl_->held_methods.insert(method);
      return;
    }
    // Lifting the hold and collecting the waiting calls happen under one lock, so no call can join
    // the hold in between and be left behind.
    impl_->held_methods.erase(method);
    for (auto it = impl_->held.begin(); it != impl_->held.end();) {
      if ((*it)->method == method) {
        // The answer is taken at release, under the lock, so it is worked out from the state at
        // that moment. Removing the call from the list in the same step keeps a second release
        // from finishing it again.
        release.emplace_back(*it, (*it)->answer());
        it = impl_->held.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [call, status] : release) call->Finish(status);
}

int FakeUpstream::HeldCalls(const std::string& method) const {
  absl::MutexLock l(&impl_->mu);
  int n = 0;
  for (const HeldCall* c : impl_->held) n += c->method == method ? 1 : 0;
  return n;
}

std::vector<Call> FakeUpstream::Calls(const std::string& method) const {
  absl::MutexLock l(&impl_->mu);
  std::vector<Call> out;
  for (const Call& c : impl_->calls) {
    if (method.empty() || c.method == method) out.push_back(c);
  }
  return out;
}

int FakeUpstream::CallCount(const std::string& method) const {
  absl::MutexLock l(&impl_->mu);
  // Looks up the exact name, so an empty one is no wildcard here as it is in Calls(). Using find()
  // keeps a query from adding an entry.
  auto it = impl_->counts.find(method);
  return it == impl_->counts.end() ? 0 : it->second;
}

bool FakeUpstream::WaitForCalls(const std::string& method, int n, absl::Duration timeout) const {
  absl::MutexLock l(&impl_->mu);
  auto enough = [this, &method, n]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    auto it = impl_->counts.find(method);
    return it != impl_->counts.end() && it->second >= n;
  };
  return impl_->mu.AwaitWithTimeout(absl::Condition(&enough), timeout);
}

void FakeUpstream::SetCallObserver(std::function<void(const Call&)> observer) {
  absl::MutexLock l(&impl_->mu);
  impl_->observer = std::move(observer);
}

void FakeUpstream::SetIDAssigner(std::function<std::string(const remote::AgentIP&)> assign) {
  absl::MutexLock l(&impl_->mu);
  impl_->id_assigner = std::move(assign);
}

void FakeUpstream::ClearCalls() {
  absl::MutexLock l(&impl_->mu);
  // Both records are cleared together so that they agree. Later waits count from zero:
  // WaitForCalls() with n = 2 then needs two new calls.
  impl_->calls.clear();
  impl_->counts.clear();
}

}  // namespace zintra::fakeupstream
