// TempDir: a fresh directory for one test, removed with everything in it (read-only files and
// directories included) when the object goes.
//
// Not thread-safe; path() and Join() are const and may be read from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zintra::testutil {

class TempDir {
 public:
  // Under $TMPDIR (or /tmp); aborts the test binary when no directory can be made.
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // path() + "/" + rel.
  std::string Join(std::string_view rel) const;

 private:
  std::string path_;
};

}  // namespace zintra::testutil
