// FileServer: the proxy's File service. File.Get streams a stored file from the file
// manager's reader, a copy still being downloaded included (read as it grows), in chunks of
// file.chunk_size bytes through one buffer per stream.
//
// Each chunk first asks the process-wide bandwidth limiter; a refusal costs one pause of
// file.read_wait_ms, after which the chunk goes anyway. A reader that has caught up with a
// growing file also pauses file.read_wait_ms. Pauses are timer entries on the worker pool and
// reads run on the pool, so an open stream holds no thread, and a gRPC thread never waits
// on the disk.
//
// Thread-safe; holds no state of its own. `env` and `files` must outlive the service; the
// service must outlive the gRPC server, and the worker pool must stop only after the server
// has shut down (every stream has ended by then).
#pragma once

#include "agent/rpc/remote/common.h"
#include "agent/rpc/remote/deps.h"
#include "pb/remote/file.grpc.pb.h"

namespace zintra::remoterpc {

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
