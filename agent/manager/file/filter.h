// The sync pass's filter: on a node marked secure, the sources of some applications are left
// alone by the sync pass (neither queued, touched nor removed; readers still fetch them on
// demand).
//
// Read from the final configuration: "tarvelam" item "node" {"is_security": "Y"} marks the
// node; "daxfilter" item "app_filter" lists application names; each "dax" item is an
// application {"app", "cur_src", "opt_src"}. The set holds the non-empty "cur_src" and
// "opt_src" of every listed application. Any read error, an item that is not valid JSON, or a
// value of the wrong type gives no filter at all, as does a node not marked "Y".
//
// Thread-safe as far as `config` is.
#pragma once

#include <set>
#include <string>

#include "agent/manager/file/manager.h"

namespace zintra::file {

std::set<std::string> GetFilterFiles(ConfigSource& config);

}  // namespace zintra::file
