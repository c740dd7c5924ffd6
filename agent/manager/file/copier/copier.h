// FileCopier: the one way a stored file is placed at a destination, as its callers see it (the
// "copy" and "script" task modules, self-update). The file manager implements it: the copy
// goes through a temporary file beside the destination, with owner, group and mode set and
// size and MD5 checked before the rename, so a destination is never partial.
//
// Implementations are thread-safe.
#pragma once

#include <string>

#include "absl/status/status.h"
#include "lib/zintrasync/context.h"

namespace zintra::file {

// One copy: `src` is a file address ("zintra://..."), `dst` an absolute file path. Empty
// `user`, `group` or `mode` keep those of an existing destination (or leave the new file as
// created); `mode` is octal ("755"; special bits in the four-digit form, "4755").
struct CopyRequest {
  std::string src;
  std::string dst;
  std::string user;
  std::string group;
  std::string mode;
};

class FileCopier {
 public:
  virtual ~FileCopier() = default;
  // Runs under `ctx` (its deadline bounds the copy). Fails when the file is not available or
  // its size or MD5 differ from its address; the error text says what failed.
  virtual absl::Status Copy(const zintrasync::ContextPtr& ctx, const CopyRequest& req) = 0;
};

}  // namespace zintra::file
