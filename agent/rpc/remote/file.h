// FileServer: the proxy's File service. File.Get streams a stored file from the file
// manager's reader, a copy still being downloaded included (read as it grows), through one
// buffer per stream, in messages of RelayMessageSize() bytes (see there).
//
// Each message first asks the process-wide bandwidth limiter; a refusal costs one pause of
// file.read_wait_ms, after which the message goes anyway. A reader that has caught up with a
// growing file also pauses file.read_wait_ms. Pauses are timer entries on the worker pool and
// reads run on the pool, so an open stream holds no thread, and a gRPC thread never waits
// on the disk.
//
// Thread-safe; holds no state of its own. `env` and `files` must outlive the service; the
// service must outlive the gRPC server, and the worker pool must stop only after the server
// has shut down (every stream has ended by then).
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/rpc/remote/common.h"
#include "agent/rpc/remote/deps.h"
#include "pb/remote/file.grpc.pb.h"

namespace zintra::remoterpc {

// Bytes of file data in one File.Get message. The receiver takes chunks of any size (up to
// its message limit, 4 MiB by default), so the proxy need not send file.chunk_size pieces:
// at the default of 4 KiB the per-message cost (a worker-pool hop, a write, a TLS record
// and an HTTP/2 frame each) holds a relay to a few tens of MB/s. Messages are therefore
// kRelayMessage bytes, but
//   - never fewer than `chunk_size` (file.chunk_size);
//   - with a bandwidth limit (`limit_bits_per_second` > 0), at most a sixteenth of a
//     second's worth at that rate, so that a refused message (which goes anyway after a
//     pause) overshoots the limit by little;
//   - with a send limit (`max_send_bytes` > 0, rpc.remote.max_send_size), small enough that
//     the message with its framing fits it.
inline constexpr size_t kRelayMessage = 1024 * 1024;
size_t RelayMessageSize(size_t chunk_size, int64_t limit_bits_per_second, int64_t max_send_bytes);

class FileServer final : public ::remote::File::CallbackService {
 public:
  FileServer(const HandlerEnv& env, FileSource& files) : env_(env), files_(files) {}

  grpc::ServerWriteReactor<::remote::FileContent>* Get(grpc::CallbackServerContext* ctx,
                                                       const ::remote::FilePath* req) override;

 private:
  const HandlerEnv& env_;
  FileSource& files_;
};

}  // namespace zintra::remoterpc
