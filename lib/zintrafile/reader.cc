/*
 * Reads a file up to a size known in advance, while the file may still be growing. Each Read()
 * first settles the end of file, then the context, then the descriptor, and only then calls
 * read(2). The byte count and the count of empty reads carry over between calls and decide between
 * data, "nothing yet" and an error.
 */
#include "lib/zintrafile/reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace zintra::zintrafile {

absl::Status EOFStatus() { return absl::OutOfRangeError("EOF"); }

// Code and message must both match, so another out-of-range error is not taken for the end.
bool IsEOF(const absl::Status& s) {
  return s.code() == absl::StatusCode::kOutOfRange && s.message() == "EOF";
}

ZintraReader::ZintraReader(UniqueFd fd, int64_t size, zintrasync::ContextPtr ctx)
    : fd_(std::move(fd)), size_(size), ctx_(std::move(ctx)) {}

absl::StatusOr<size_t> ZintraReader::Read(absl::Span<char> buf) {
  // Tested before the context, so a fully read file reports EOF even after cancellation.
  if (readed_ == size_) return EOFStatus();
  if (readed_ > size_) {
    return absl::InternalError("readed size greater than file size, impossible");
  }
  if (ctx_->IsDone()) {
    return absl::Status(ctx_->Err().code(),
                        absl::StrCat("read canceled or timeout: ", ctx_->Err().message()));
  }
  if (!fd_.valid()) return absl::FailedPreconditionError("read on a closed file");
  // Never past the expected size, even when a faulty writer grows the file beyond it.
  const size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(size_ - readed_));
  ssize_t n;
  do {
    n = ::read(fd_.get(), buf.data(), want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ErrnoStatus(errno, "read");
  if (n > 0) {
    readed_ += n;
    zero_count_ = 0;
    return static_cast<size_t>(n);
  }
  if (want == 0) return size_t{0};  // an empty buffer reads nothing without counting
  // Only arriving bytes reset the count, so after the limit further empty reads keep failing.
  if (++zero_count_ <= kMaxZeroCount) return size_t{0};
  return absl::DeadlineExceededError(
      absl::StrFormat("read zero count greater than %d", kMaxZeroCount));
}

}  // namespace zintra::zintrafile
