/*
 * Builds mutual TLS credentials for gRPC from a certificate, a private key and CA certificates,
 * each read from a file or taken from configured text. Each input goes through the same steps:
 * read, decrypt if a key is configured, parse with OpenSSL, and write out again as PEM, so gRPC
 * receives only blocks that parsed. The own pair is checked before the CA material is read, and
 * the first failure ends the call. Helpers share OpenSSL's per-thread error queue, which has to be
 * drained after a failure so that a later message does not report an old cause.
 */
#include "lib/grpcutils/creds.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/security/server_credentials.h"
#include "lib/grpcutils/decrypt.h"
#include "lib/utils/status_macros.h"

namespace zintra::grpcutils {
namespace {

// Key material is overwritten before its buffers are released.
struct SecretString {
  std::string s;
  SecretString() = default;
  explicit SecretString(std::string v) : s(std::move(v)) {}
  // Copying is disabled so that key material is not duplicated by accident; it moves in as a
  // std::string.
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  SecretString& operator=(std::string v) {
    // The old bytes are overwritten first, because the move may release or reuse their buffer.
    Wipe();
    s = std::move(v);
    return *this;
  }
  ~SecretString() { Wipe(); }
  void Wipe() {
    // OPENSSL_cleanse is used because a plain memset before release may be optimized away.
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
  }
};

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// The newest OpenSSL error of this thread as text, clearing the queue (it is thread-local and
// must not leak into later TLS work on the same thread).
std::string TakeOpenSSLError() {
  unsigned long code = 0;
  // ERR_get_error removes the oldest entry first, so the last nonzero code is the newest.
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(last, buf, sizeof(buf));
  return buf;
}

// Reads the whole file. A missing file with non-empty `fallback` yields the fallback.
absl::StatusOr<std::string> ReadWithFallback(const std::string& path, const std::string& fallback) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved at once, since later calls may change it.
    const int err = errno;
    // Only a missing file selects the fallback: an unreadable one (EACCES) is an error even with
    // fallback text. An empty path also gives ENOENT, so configured text works without a path.
    if (err == ENOENT && !fallback.empty()) return fallback;
    return absl::UnknownError(absl::StrCat("open ", path, ": ", ErrnoText(err)));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n == 0) break;
    if (n < 0) {
      const int err = errno;
      // A signal interrupted the read before any data arrived, so it is simply retried.
      if (err == EINTR) continue;
      close(fd);
      OPENSSL_cleanse(buf, sizeof(buf));
      return absl::UnknownError(absl::StrCat("read ", path, ": ", ErrnoText(err)));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  OPENSSL_cleanse(buf, sizeof(buf));
  return data;
}

// Replaces `data` by its decryption with `key` where that succeeds; plain material stays.
void MaybeDecrypt(const std::string& key, SecretString* data) {
  if (key.empty()) return;
  // A failed decryption is not reported here; the PEM checks that follow decide whether the
  // unchanged text is usable. Certificate, key and CA can therefore each be plain or encrypted
  // independently.
  absl::StatusOr<std::string> plain = DecryptBase64(key, data->s);
  if (plain.ok()) *data = std::move(*plain);
}

// One decoded block: `name` is the label from its BEGIN line, `der` the binary content. PEM
// headers are dropped.
struct PemBlock {
  std::string name;
  std::string der;
};

// Every PEM block of `data`, in order; stops at the first block that does not decode.
std::vector<PemBlock> ReadPemBlocks(const std::string& data) {
  std::vector<PemBlock> blocks;
  // The BIO reads directly from `data` without copying, so `data` must outlive it.
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (bio == nullptr) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) break;
    blocks.push_back({name, std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The block may be a private key, so its buffer is overwritten as it is freed.
    OPENSSL_clear_free(der, static_cast<size_t>(len));
  }
  ERR_clear_error();  // the end of input is reported as an error
  return blocks;
}

X509Ptr ParseCert(const std::string& der) {
  // d2i_X509 advances the pointer it is given, hence the local `p`. A null result leaves its cause
  // in the error queue for the caller to take or clear.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

absl::StatusOr<std::string> CertToPem(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (out == nullptr || PEM_write_bio_X509(out.get(), cert) != 1) {
    return absl::InternalError(absl::StrCat("encode certificate: ", TakeOpenSSLError()));
  }
  char* p = nullptr;
  const long n = BIO_get_mem_data(out.get(), &p);
  // The bytes belong to the BIO, so they are copied before `out` is destroyed.
  return std::string(p, static_cast<size_t>(n));
}

absl::StatusOr<std::string> KeyToPem(EVP_PKEY* key) {
  // This BIO type keeps its buffer in OpenSSL's secure heap when one is set up. The null cipher
  // below means the PEM is written unencrypted.
  BioPtr out(BIO_new(BIO_s_secmem()));
  if (out == nullptr ||
      PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return absl::InternalError(absl::StrCat("encode private key: ", TakeOpenSSLError()));
  }
  char* p = nullptr;
  const long n = BIO_get_mem_data(out.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

absl::Status KeyPairError(absl::string_view cause) {
  return absl::InvalidArgumentError(absl::StrCat("load x509 key pair fail: ", cause));
}

// Validates the own certificate chain and private key; on success replaces both by a clean
// PEM encoding of exactly what was checked.
absl::Status CheckKeyPair(SecretString* cert_pem, SecretString* key_pem) {
  std::string chain;
  X509Ptr leaf;
  for (const PemBlock& b : ReadPemBlocks(cert_pem->s)) {
    if (b.name != "CERTIFICATE") continue;
    X509Ptr cert = ParseCert(b.der);
    if (cert == nullptr) {
      return KeyPairError(absl::StrCat("parse certificate: ", TakeOpenSSLError()));
    }
    ZINTRA_ASSIGN_OR_RETURN(std::string pem, CertToPem(cert.get()));
    chain += pem;
    // The first certificate is the leaf that the key must match; later ones only extend the chain.
    // The move comes after encoding because it empties `cert`.
    if (leaf == nullptr) leaf = std::move(cert);
  }
  if (leaf == nullptr) return KeyPairError("no certificate found in pem data");

  PkeyPtr key;
  bool found = false;
  std::vector<PemBlock> blocks = ReadPemBlocks(key_pem->s);
  for (PemBlock& b : blocks) {
    // Accepts "PRIVATE KEY" as well as "RSA PRIVATE KEY" or "EC PRIVATE KEY", while "EC
    // PARAMETERS" is skipped. The first match is the only key considered.
    if (b.name != "PRIVATE KEY" && !absl::EndsWith(b.name, " PRIVATE KEY")) continue;
    found = true;
    // This label also passes the suffix test above, so it is refused here with a clear cause.
    if (b.name == "ENCRYPTED PRIVATE KEY") return KeyPairError("private key is encrypted");
    const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
    key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(b.der.size())));
    if (key == nullptr) {
      return KeyPairError(absl::StrCat("parse private key: ", TakeOpenSSLError()));
    }
    break;
  }
  // The parsed key holds its own copy, so the DER bytes can go before the match check.
  for (PemBlock& b : blocks) OPENSSL_cleanse(b.der.data(), b.der.size());
  if (!found) return KeyPairError("no private key found in key data");
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return KeyPairError("private key does not match public key");
  }
  // Both outputs are assigned only after this last fallible step, so an error leaves the caller's
  // pair unchanged.
  ZINTRA_ASSIGN_OR_RETURN(std::string key_out, KeyToPem(key.get()));
  *cert_pem = std::move(chain);
  *key_pem = std::move(key_out);
  return absl::OkStatus();
}

// Every certificate of the CA material that parses, as clean PEM; an error when none does.
absl::StatusOr<std::string> BuildCaPool(const std::string& ca_pem) {
  std::string pool;
  for (const PemBlock& b : ReadPemBlocks(ca_pem)) {
    if (b.name != "CERTIFICATE") continue;
    X509Ptr cert = ParseCert(b.der);
    if (cert == nullptr) {
      ERR_clear_error();
      // Unlike in the own chain, a bad certificate is skipped: of three blocks with one malformed,
      // two enter the pool.
      continue;
    }
    ZINTRA_ASSIGN_OR_RETURN(std::string pem, CertToPem(cert.get()));
    pool += pem;
  }
  if (pool.empty()) return absl::InvalidArgumentError("append certs from pem fail");
  return pool;
}

}  // namespace

absl::StatusOr<GrpcCreds> GetGrpcCreds(const CredsConf& conf) {
  // Errors left by earlier work on this thread would otherwise appear as the cause of a failure
  // here.
  ERR_clear_error();
  SecretString cert;
  SecretString key;
  {
    absl::StatusOr<std::string> r = ReadWithFallback(conf.cert_path, conf.cert_data);
    if (!r.ok()) {
      return absl::UnknownError(
          absl::StrCat("read pem file ", conf.cert_path, " fail: ", r.status().message()));
    }
    cert = std::move(*r);
  }
  {
    absl::StatusOr<std::string> r = ReadWithFallback(conf.key_path, conf.key_data);
    if (!r.ok()) {
      return absl::UnknownError(
          absl::StrCat("read key file ", conf.key_path, " fail: ", r.status().message()));
    }
    key = std::move(*r);
  }
  MaybeDecrypt(conf.key, &cert);
  MaybeDecrypt(conf.key, &key);
  ZINTRA_RETURN_IF_ERROR(CheckKeyPair(&cert, &key));

  std::string ca_pool;
  {
    absl::StatusOr<std::string> r = ReadWithFallback(conf.ca_path, conf.ca_data);
    if (!r.ok()) {
      return absl::UnknownError(absl::StrCat("read ca file fail: ", r.status().message()));
    }
    // Scoped to this block, so the raw CA text is wiped before credentials are built; only
    // `ca_pool` remains.
    SecretString ca(std::move(*r));
    MaybeDecrypt(conf.key, &ca);
    ZINTRA_ASSIGN_OR_RETURN(ca_pool, BuildCaPool(ca.s));
  }

  GrpcCreds creds;
  if (conf.is_server) {
    grpc::SslServerCredentialsOptions opts(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    opts.pem_root_certs = ca_pool;
    // The pair takes the private key first, then the certificate chain.
    opts.pem_key_cert_pairs.push_back({key.s, cert.s});
    creds.server = grpc::SslServerCredentials(opts);
    // `opts` holds its own copy of the key, which SecretString does not cover, so it is
    // overwritten once the credentials exist.
    OPENSSL_cleanse(opts.pem_key_cert_pairs[0].private_key.data(),
                    opts.pem_key_cert_pairs[0].private_key.size());
  } else {
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = ca_pool;
    opts.pem_private_key = key.s;
    opts.pem_cert_chain = cert.s;
    creds.channel = grpc::SslCredentials(opts);
    OPENSSL_cleanse(opts.pem_private_key.data(), opts.pem_private_key.size());
  }
  // Each branch sets just one member, so both are null only when the chosen factory returned
  // nothing.
  if (creds.channel == nullptr && creds.server == nullptr) {
    return absl::InternalError("create tls credentials fail");
  }
  return creds;
}

grpc::ChannelArguments ClientChannelArgs(const CredsConf& conf) {
  grpc::ChannelArguments args;
  // The server certificate is then checked against this name instead of the dialled host, which
  // helps when dialling by IP address.
  if (!conf.name.empty()) args.SetSslTargetNameOverride(conf.name);
  return args;
}

}  // namespace zintra::grpcutils
