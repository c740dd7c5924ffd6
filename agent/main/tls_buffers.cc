// Every TLS connection gRPC makes holds an OpenSSL object with a read and a write record buffer
// of about 17 KiB each for as long as the connection lives, busy or idle. A proxy keeps
// thousands of mostly idle child connections, so these buffers were a large share of what one
// child costs it. OpenSSL drops both buffers whenever they are empty if the context has
// SSL_MODE_RELEASE_BUFFERS, and allocates them again for the next record; gRPC 1.51 makes its
// contexts itself and offers no setting for the mode.
//
// The executable therefore defines SSL_CTX_new, which gRPC's libraries call through the
// dynamic linker (the executable's definition comes first in the lookup order, as
// gpr_cpu_num_cores does in grpc_cpus.cc). It forwards to OpenSSL's own SSL_CTX_new and sets
// the mode on the new context; every SSL object made from it inherits the mode. This applies
// to every context of the process (the remote server's, the upstream channel's, any other
// gRPC TLS), and is correct for all of them: the mode changes when memory is held, not what
// is sent or received. Its cost is one allocation and release of a buffer per burst of
// records, which is cheap only while glibc keeps those pages (the fixed malloc thresholds of
// utils::KeepMessageBuffers, lib/utils/allocator.h): without them the proxy's file relay took
// more page faults and CPU.
//
// Measured with fleetsim, 10,000 children: 32 KiB less allocated and 12 to 25 KiB less
// resident per connected child (the buffers are never touched in full, so resident memory
// falls less than the heap).
#include "agent/main/tls_buffers.h"

#include <dlfcn.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

using SslCtxNewFn = SSL_CTX* (*)(const SSL_METHOD*);

std::atomic<int> contexts_releasing{0};

// OpenSSL's SSL_CTX_new: the next definition after the executable's, of the version gRPC's
// libraries were linked against.
SslCtxNewFn OpenSslCtxNew() {
  void* fn = dlvsym(RTLD_NEXT, "SSL_CTX_new", "OPENSSL_3.0.0");
  if (fn == nullptr) fn = dlsym(RTLD_NEXT, "SSL_CTX_new");
  if (fn == nullptr) {
    // Not reachable while libssl is loaded, and gRPC's libraries load it.
    fprintf(stderr, "SSL_CTX_new: OpenSSL's definition not found: %s\n", dlerror());
    abort();
  }
  return reinterpret_cast<SslCtxNewFn>(fn);
}

}  // namespace

extern "C" SSL_CTX* SSL_CTX_new(const SSL_METHOD* method) {
  static const SslCtxNewFn next = OpenSslCtxNew();
  SSL_CTX* ctx = next(method);
  if (ctx != nullptr) {
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    contexts_releasing.fetch_add(1, std::memory_order_relaxed);
  }
  return ctx;
}

namespace zintra::agentmain {

int TlsContextsReleasingBuffers() { return contexts_releasing.load(std::memory_order_relaxed); }

}  // namespace zintra::agentmain
