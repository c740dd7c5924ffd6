// ZintraReader: reads a stored file that another worker may still be writing.
//
// Read() delivers at most the expected size (from the address). When it has caught up with the
// writer it returns 0 bytes and OK, and the caller waits (file.read_wait_ms) and reads again;
// the 11th consecutive empty read fails, so a writer may stall about ten waits before its
// readers give up. At the expected size Read() returns the end-of-file status (IsEOF).
//
// Not thread-safe: one reader at a time (several readers may follow one file, each with its own
// ZintraReader).
#pragma once

#include <cstddef>
#include <cstdint>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "lib/zintrafile/beneath.h"
#include "lib/zintrasync/context.h"

namespace zintra::zintrafile {

// Empty reads in a row that are still answered with 0 bytes and OK.
inline constexpr int kMaxZeroCount = 10;

// The status Read() gives at the end of the file.
absl::Status EOFStatus();
bool IsEOF(const absl::Status& s);

class ZintraReader {
 public:
  // Reads `fd` (opened for reading) expecting `size` bytes, until `ctx` ends.
  ZintraReader(UniqueFd fd, int64_t size, zintrasync::ContextPtr ctx);
  ZintraReader(const ZintraReader&) = delete;
  ZintraReader& operator=(const ZintraReader&) = delete;

  // Bytes read into `buf`, 0 when the writer has not caught up, or an error: EOFStatus() at the
  // expected size, "read canceled or timeout: %v", "read zero count greater than 10", or the
  // read error.
  absl::StatusOr<size_t> Read(absl::Span<char> buf);
  absl::Status Close() { return fd_.Reset(); }

  int64_t size() const { return size_; }
  int64_t readed() const { return readed_; }

 private:
  UniqueFd fd_;
  const int64_t size_;
  int64_t readed_ = 0;
  int zero_count_ = 0;
  const zintrasync::ContextPtr ctx_;
};

}  // namespace zintra::zintrafile
