// Idle TLS connections without record buffers: the executable defines OpenSSL's SSL_CTX_new
// (tls_buffers.cc), so gRPC's libraries, which call it through the dynamic linker, get contexts
// with SSL_MODE_RELEASE_BUFFERS set. See tls_buffers.cc for why and for what it costs.
//
// Thread-safe.
#pragma once

namespace zintra::agentmain {

// How many TLS contexts were made with buffer release set since the process started: every
// context gRPC made here, unless the link lost the interposition.
int TlsContextsReleasingBuffers();

}  // namespace zintra::agentmain
