#include "agent/manager/task/module/shell.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "agent/manager/task/module/process.h"

namespace zintra::module {

std::string Arg(const remote::TaskRequest& req, const std::string& key) {
  auto it = req.args().find(key);
  return it == req.args().end() ? std::string() : it->second;
}

absl::StatusOr<int64_t> IntArg(const remote::TaskRequest& req, const std::string& key) {
  const std::string text = Arg(req, key);
  if (text.empty()) return 0;
  return ParseInt64(text);
}

remote::TaskResult Failure(std::string err) {
  remote::TaskResult res;
  res.set_rc(1);
  res.set_err(std::move(err));
  return res;
}

ShellModule::ShellModule(const Settings& settings, const logger::Logger& log)
    : settings_(settings), log_(log) {}

absl::StatusOr<ShellArgs> ShellModule::ParseArgs(const remote::TaskRequest& req) {
  ShellArgs args;
  args.cmd = Arg(req, "cmd");
  args.user = Arg(req, "user");
  args.dir = Arg(req, "dir");
  absl::StatusOr<int64_t> timeout = IntArg(req, "timeout");
  if (!timeout.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat("parse timeout argument fail: ", timeout.status().message()));
  }
  args.timeout = *timeout;
  if (args.cmd.empty()) return absl::InvalidArgumentError("cmd argument required");

  absl::StatusOr<Account> self = CurrentAccount();
  if (!self.ok()) {
    return absl::InternalError(absl::StrCat("lookup current user fail: ", self.status().message()));
  }
  std::string home = self->home;
  if (!args.user.empty()) {
    absl::StatusOr<Account> other = LookupAccount(args.user);
    if (!other.ok()) {
      return absl::InvalidArgumentError(
          absl::StrCat("lookup user ", args.user, " fail: ", other.status().message()));
    }
    if (other->name == self->name) args.user.clear();
    home = other->home;
  }
  if (args.dir.empty()) args.dir = home;
  return args;
}

remote::TaskResult ShellModule::Run(const zintrasync::ContextPtr& ctx,
                                    const remote::TaskRequest& req) {
  absl::StatusOr<ShellArgs> args = ParseArgs(req);
  if (!args.ok()) return Failure(std::string(args.status().message()));

  // The deadline context ends with `ctx` too; it is released when `run_ctx` goes.
  zintrasync::ContextPtr run_ctx =
      args->timeout > 0 ? zintrasync::Context::WithTimeout(ctx, absl::Seconds(args->timeout)) : ctx;

  ProcessSpec spec;
  if (args->user.empty()) {
    spec.program = "/bin/sh";
    spec.args = {"-c", args->cmd};
  } else {
    absl::StatusOr<std::string> su = FindProgram("su", settings_.env.search_path);
    if (!su.ok()) return Failure(std::string(su.status().message()));
    spec.program = *std::move(su);
    spec.args = {args->user, "--session-command", args->cmd};
  }
  spec.env = settings_.env.env;
  spec.dir = args->dir;
  spec.max_output = settings_.max_output_size;
  spec.kill_grace = settings_.kill_grace;
  spec.on_kill = [this](pid_t pid, const absl::Status& why) {
    log_.Info("task is canced, start to kill process",
              {{"pid", static_cast<long>(pid)}, {"ctx error", std::string(why.message())}});
  };

  absl::StatusOr<ProcessOutcome> outcome = RunProcess(run_ctx, spec);
  if (!outcome.ok()) return Failure(std::string(outcome.status().message()));

  remote::TaskResult res;
  switch (outcome->end) {
    case ProcessOutcome::End::kExited:
      res.set_rc(outcome->code);
      break;
    case ProcessOutcome::End::kSignaled:
      res.set_rc(-1);
      break;
    case ProcessOutcome::End::kWaitFailed:
      res.set_rc(1);
      break;
  }
  if (res.rc() != 0 && run_ctx->IsDone()) {
    outcome->err +=
        absl::IsDeadlineExceeded(run_ctx->Err()) ? "(task is timeout)" : "(task is canceled)";
  }
  res.set_out(std::move(outcome->out));
  res.set_err(std::move(outcome->err));
  return res;
}

}  // namespace zintra::module
