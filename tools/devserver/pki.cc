#include "tools/devserver/pki.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "absl/strings/str_cat.h"
#include "lib/utils/status_macros.h"

namespace zintra::devserver {
namespace {

namespace fs = std::filesystem;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

absl::Status SslError(const std::string& what) {
  return absl::InternalError(absl::StrCat(what, " fail"));
}

absl::Status AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return SslError(absl::StrCat("make certificate extension ", value));
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1 ? absl::OkStatus() : SslError("add certificate extension");
}

struct Issued {
  KeyPtr key;
  CertPtr cert;
};

// A P-256 key and a certificate for `cn`, signed by `issuer` (self-signed when null).
absl::StatusOr<Issued> Issue(const std::string& cn, const Issued* issuer, const char* san,
                             long days) {
  Issued out;
  out.key.reset(EVP_EC_gen("P-256"));
  if (!out.key) return SslError("generate key");
  out.cert.reset(X509_new());
  X509* x = out.cert.get();
  if (x == nullptr || X509_set_version(x, 2) != 1) return SslError("new certificate");
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) == nullptr) {
    return SslError("certificate serial");
  }
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), days * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name) != 1 ||
      X509_set_pubkey(x, out.key.get()) != 1) {
    return SslError("certificate name");
  }
  X509* signer_cert = issuer ? issuer->cert.get() : x;
  if (issuer == nullptr) {
    ZINTRA_RETURN_IF_ERROR(AddExt(x, signer_cert, NID_basic_constraints, "critical,CA:TRUE"));
    ZINTRA_RETURN_IF_ERROR(AddExt(x, signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign"));
  } else {
    ZINTRA_RETURN_IF_ERROR(AddExt(x, signer_cert, NID_basic_constraints, "CA:FALSE"));
    ZINTRA_RETURN_IF_ERROR(
        AddExt(x, signer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment"));
    ZINTRA_RETURN_IF_ERROR(AddExt(x, signer_cert, NID_ext_key_usage, "serverAuth,clientAuth"));
    ZINTRA_RETURN_IF_ERROR(AddExt(x, signer_cert, NID_subject_alt_name, san));
  }
  EVP_PKEY* signer_key = issuer ? issuer->key.get() : out.key.get();
  if (X509_sign(x, signer_key, EVP_sha256()) == 0) return SslError("sign certificate");
  return out;
}

absl::StatusOr<std::string> BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  if (n < 0) return SslError("read pem");
  return std::string(data, static_cast<size_t>(n));
}

absl::StatusOr<std::string> CertPem(X509* x) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x) != 1) return SslError("write certificate");
  return BioText(bio.get());
}

absl::StatusOr<std::string> KeyPem(EVP_PKEY* k) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return SslError("write key");
  }
  return BioText(bio.get());
}

// Writes `data` to `path` with `mode`, also when the file exists with other permissions.
absl::Status WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return absl::InternalError(absl::StrCat("open ", path, " fail: ", strerror(errno)));
  bool ok = fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = close(fd) == 0 && ok;
  if (!ok) return absl::InternalError(absl::StrCat("write ", path, " fail: ", strerror(errno)));
  return absl::OkStatus();
}

absl::Status MakePrivateDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return absl::InternalError(absl::StrCat("create dir ", dir, " fail: ", ec.message()));
  if (chmod(dir.c_str(), 0700) != 0) {
    return absl::InternalError(absl::StrCat("chmod ", dir, " fail: ", strerror(errno)));
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return absl::NotFoundError(absl::StrCat("read ", path, " fail"));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

absl::StatusOr<Pki> EnsurePki(const std::string& state_dir) {
  Pki pki;
  const std::string dir = state_dir + "/pki";
  pki.ca_pem = dir + "/ca.pem";
  pki.server_pem = dir + "/server.pem";
  pki.server_key = dir + "/server.key";
  pki.agent_dir = state_dir + "/agent-keys";
  const std::vector<std::string> all = {pki.ca_pem,
                                        pki.server_pem,
                                        pki.server_key,
                                        pki.agent_dir + "/ca.pem",
                                        pki.agent_dir + "/agent.pem",
                                        pki.agent_dir + "/agent.key"};
  bool complete = true;
  for (const std::string& f : all) complete = complete && fs::is_regular_file(f);
  if (complete) return pki;

  ZINTRA_RETURN_IF_ERROR(MakePrivateDir(dir));
  ZINTRA_RETURN_IF_ERROR(MakePrivateDir(pki.agent_dir));
  ZINTRA_ASSIGN_OR_RETURN(Issued ca, Issue("zintra devserver ca", nullptr, nullptr, 3650));
  ZINTRA_ASSIGN_OR_RETURN(
      Issued server, Issue(kServerName, &ca, "DNS:zintra-center,DNS:localhost,IP:127.0.0.1", 825));
  ZINTRA_ASSIGN_OR_RETURN(Issued agent, Issue("zintra-agent", &ca, "DNS:zintra-agent", 825));

  ZINTRA_ASSIGN_OR_RETURN(std::string ca_pem, CertPem(ca.cert.get()));
  ZINTRA_ASSIGN_OR_RETURN(std::string ca_key, KeyPem(ca.key.get()));
  ZINTRA_ASSIGN_OR_RETURN(std::string server_pem, CertPem(server.cert.get()));
  ZINTRA_ASSIGN_OR_RETURN(std::string server_key, KeyPem(server.key.get()));
  ZINTRA_ASSIGN_OR_RETURN(std::string agent_pem, CertPem(agent.cert.get()));
  ZINTRA_ASSIGN_OR_RETURN(std::string agent_key, KeyPem(agent.key.get()));
  ZINTRA_RETURN_IF_ERROR(WriteFile(pki.ca_pem, ca_pem, 0644));
  ZINTRA_RETURN_IF_ERROR(WriteFile(dir + "/ca.key", ca_key, 0600));
  ZINTRA_RETURN_IF_ERROR(WriteFile(pki.server_pem, server_pem, 0644));
  ZINTRA_RETURN_IF_ERROR(WriteFile(pki.server_key, server_key, 0600));
  ZINTRA_RETURN_IF_ERROR(WriteFile(pki.agent_dir + "/ca.pem", ca_pem, 0644));
  ZINTRA_RETURN_IF_ERROR(WriteFile(pki.agent_dir + "/agent.pem", agent_pem, 0644));
  ZINTRA_RETURN_IF_ERROR(WriteFile(pki.agent_dir + "/agent.key", agent_key, 0600));
  pki.created = true;
  return pki;
}

absl::Status CopyAgentKeys(const Pki& pki, const std::string& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) ZINTRA_RETURN_IF_ERROR(MakePrivateDir(dir));
  for (const auto& [name, mode] :
       {std::pair<const char*, mode_t>{"ca.pem", 0644}, {"agent.pem", 0644}, {"agent.key", 0600}}) {
    ZINTRA_ASSIGN_OR_RETURN(std::string data, ReadFile(pki.agent_dir + "/" + name));
    ZINTRA_RETURN_IF_ERROR(WriteFile(dir + "/" + name, data, mode));
  }
  return absl::OkStatus();
}

}  // namespace zintra::devserver
