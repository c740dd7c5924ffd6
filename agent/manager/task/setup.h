// Start-up helpers for the composition root: the task manager's settings from the
// configuration record, the history directory, the six gauges and the five queries.
//
//   ZINTRA_RETURN_IF_ERROR(task::MakeHistoryDir(dir));
//   auto mgr = std::make_unique<task::TaskManager>(up, runner, history, routes,
//       task::SettingsFromConf(conf::Get()), log, agentid::GetID,
//       task::NewGauges(conf::Get().task.queue_size));
//   task::RegisterQueries(*mgr);
//
// Call from the main thread at start-up, before the servers start.
#pragma once

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "agent/conf/conf.h"
#include "agent/manager/task/manager.h"

namespace zintra::task {

// task.* keys and upstream.conn_retry_wait. Negative sizes count as 0; the periodic waits
// (feedback_interval, return_delay, metric_interval, conn_retry_wait) are at least one
// second, so that a zero in the file cannot turn a worker into a busy loop.
Settings SettingsFromConf(const conf::ConfYaml& c);

// Creates `dir` with missing parents, mode 0755; "create history task dir fail: %v".
absl::Status MakeHistoryDir(const std::string& dir);

// The gauges "task_result_cache", "task_feedback_cache", "task_recv_queue",
// "task_send_queue", "task_exec_queue" and "task_agent"; `queue_size` goes into the help
// texts. Call once per process.
Gauges NewGauges(int64_t queue_size);

// Registers "/task", "/task/running", "/task/agents", "/task/result-cache" and
// "/task/feedback-cache" answered by `mgr`, which must outlive the query server.
void RegisterQueries(TaskManager& mgr);

}  // namespace zintra::task
