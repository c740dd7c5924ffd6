/*
 * Computes MD5 digests with OpenSSL's EVP interface, either over chunks passed in by the caller or
 * over a whole file read in blocks of 64 KiB.
 */
#include "lib/zintrafile/md5.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zintra::zintrafile {

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr);
}

Md5::~Md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Md5::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Md5::HexDigest() const {
  // Finalise a copy, so that the running digest can go on.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(ctx_));
  // EVP_MAX_MD_SIZE fits every EVP digest; for MD5, n becomes 16, which gives 32 hex digits.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(copy, out, &n);
  EVP_MD_CTX_free(copy);
  std::string hex;
  hex.reserve(2 * n);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: the byte 0x3f becomes "3", then "f".
    hex.push_back(kDigits[out[i] >> 4]);
    hex.push_back(kDigits[out[i] & 0xf]);
  }
  return hex;
}

std::string Md5OfFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Empty means failure only, since a readable file of zero bytes still yields 32 digits.
  if (fd < 0) return "";
  Md5 md5;
  std::string buf(1 << 16, '\0');
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return "";
    }
    if (n == 0) break;
    // Hash just the n bytes read: after a short read the rest of buf holds older data.
    md5.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return md5.HexDigest();
}

}  // namespace zintra::zintrafile
