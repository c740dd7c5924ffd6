// What the development server shows as it happens: one record per notable call of an agent
// (a result, a feedback, a status, an event, a connection, a configuration or file request)
// or per task sent, as a JSON object with "kind" and "time", and its one-or-more-line form for
// a person.
//
// Plain functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "nlohmann/json.hpp"
#include "test/fakeupstream/fake_upstream.h"

namespace zintra::devserver {

// The records a recorded call gives (none for calls not worth showing). A batch call, such as
// Task.Return, gives one record per entry.
std::vector<nlohmann::json> RecordsOfCall(const fakeupstream::Call& call);

// A record for a person: "HH:MM:SS kind  details", further lines indented.
std::string FormatRecord(const nlohmann::json& record);

// The current time as records carry it (RFC 3339, local time, with seconds).
std::string RecordTime();

// An upstream data field (bytes) for showing: parsed JSON when it is JSON, the text otherwise.
nlohmann::json DataValue(const std::string& data);

}  // namespace zintra::devserver
