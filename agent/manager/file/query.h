// Wiring of a FileManager into the process: settings from the configuration record, its
// gauges, and its diagnostic queries. The composition root calls these; nothing here keeps an
// instance of its own.
//
// Thread-safety: call from the main thread during start-up, before any server starts.
#pragma once

#include <cstddef>
#include <string>

#include "agent/conf/conf.h"
#include "agent/manager/file/manager.h"

namespace zintra::file {

// The file.* keys; root_dirs: every file.root_dirs entry in order ("~..." unchanged, others
// made absolute against c.root_dir with GetAbsPath), then c.root_dir + "/var". Negative counts
// and waits count as 0, a fetch_worker below 1 as 1.
Settings SettingsFromConf(const conf::ConfYaml& c);

// The help text of "file_fetch_queue": "Length of fetch queue, max=<size>".
std::string FetchQueueHelp(size_t fetch_queue_size);

// Creates the gauges "file_fetch_queue" and "file_fetching" (once per process).
Gauges NewGauges(const Settings& settings);

// Registers "/file/fetching" ("get file in fetching") and "/file/root-dirs" ("get all file root
// dirs") on `m`, which must outlive the query servers.
void RegisterQueries(FileManager& m);

}  // namespace zintra::file
