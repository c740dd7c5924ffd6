#include "lib/grpcutils/decrypt.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

#include "fmt/format.h"

namespace zintra::grpcutils {
namespace {

constexpr size_t kBlockSize = 16;
constexpr std::string_view kSaltHeader = "Salted__";

// 32 bytes of AES-256 key followed by the 16-byte IV.
using OpenSSLCreds = std::array<unsigned char, 48>;

absl::StatusOr<std::array<unsigned char, 16>> Md5(std::string_view a, std::string_view b,
                                                  std::string_view c) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<unsigned char, 16> out{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), c.data(), c.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return absl::InternalError("md5 digest fail");
  }
  return out;
}

std::string_view AsView(const std::array<unsigned char, 16>& a) {
  return std::string_view(reinterpret_cast<const char*>(a.data()), a.size());
}

absl::StatusOr<OpenSSLCreds> ExtractOpenSSLCreds(std::string_view key, std::string_view salt) {
  OpenSSLCreds creds{};
  std::string_view prev;
  std::array<unsigned char, 16> d{};
  for (size_t i = 0; i < 3; ++i) {
    absl::StatusOr<std::array<unsigned char, 16>> next = Md5(prev, key, salt);
    if (!next.ok()) return next.status();
    d = *next;
    std::copy(d.begin(), d.end(), creds.begin() + i * 16);
    prev = AsView(d);
  }
  return creds;
}

absl::StatusOr<std::string> AesCbcDecrypt(const OpenSSLCreds& creds, std::string_view in) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::string out(in.size() + kBlockSize, '\0');
  int n = 0, tail = 0;
  // Padding is checked below, with the errors our callers know.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, creds.data(), creds.data() + 32) !=
          1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(in.data()),
                        static_cast<int>(in.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) !=
          1) {
    return absl::InternalError("aes decrypt fail");
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

absl::StatusOr<std::string> Pkcs7Unpad(std::string data) {
  if (data.empty() || data.size() % kBlockSize != 0) {
    return absl::InvalidArgumentError(fmt::format("invalid data len {}", data.size()));
  }
  const unsigned char p = static_cast<unsigned char>(data.back());
  if (p == 0 || p > kBlockSize) {
    return absl::InvalidArgumentError(fmt::format("invalid padding length: {}", p));
  }
  for (size_t i = data.size() - p; i < data.size(); ++i) {
    if (static_cast<unsigned char>(data[i]) != p) {
      return absl::InvalidArgumentError("invalid padding data");
    }
  }
  // erase() rather than resize(): GCC 12 at -O3 warns (-Wrestrict) on the growing path of
  // resize() that shrinking never takes.
  data.erase(data.size() - p);
  return data;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

absl::Status IllegalBase64(size_t at) {
  return absl::InvalidArgumentError(fmt::format("illegal base64 data at input byte {}", at));
}

}  // namespace

absl::StatusOr<std::string> Decrypt(std::string_view key, std::string_view data) {
  if (data.size() < kBlockSize) {
    return absl::InvalidArgumentError("cipher data length less than aes block size");
  }
  if (data.substr(0, kSaltHeader.size()) != kSaltHeader) {
    return absl::InvalidArgumentError(
        "does not appear to have been encrypted with OpenSSL, salt header missing");
  }
  absl::StatusOr<OpenSSLCreds> creds = ExtractOpenSSLCreds(key, data.substr(8, 8));
  if (!creds.ok()) return creds.status();
  if (data.size() % kBlockSize != 0) {
    return absl::InvalidArgumentError(
        fmt::format("bad blocksize({}), aes.BlockSize = {}", data.size(), kBlockSize));
  }
  absl::StatusOr<std::string> plain = AesCbcDecrypt(*creds, data.substr(kBlockSize));
  if (!plain.ok()) return plain.status();
  return Pkcs7Unpad(*std::move(plain));
}

absl::StatusOr<std::string> Base64StdDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quantum = 0;
  int have = 0;     // sextets in the current quantum
  int padding = 0;  // '=' seen so far
  size_t last = 0;  // index of the last significant byte
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    last = i;
    if (padding > 0) {
      // Only the second '=' of "xx==" may follow a '='.
      if (c != '=' || have + padding != 3) return IllegalBase64(i);
      ++padding;
      continue;
    }
    if (c == '=') {
      if (have < 2) return IllegalBase64(i);
      ++padding;
      continue;
    }
    const int v = Base64Value(c);
    if (v < 0) return IllegalBase64(i);
    quantum = (quantum << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(quantum >> 16));
      out.push_back(static_cast<char>(quantum >> 8));
      out.push_back(static_cast<char>(quantum));
      quantum = 0;
      have = 0;
    }
  }
  if (padding > 0) {
    if (have + padding != 4) return IllegalBase64(last + 1);
    if (have == 2) {
      out.push_back(static_cast<char>(quantum >> 4));
    } else {
      out.push_back(static_cast<char>(quantum >> 10));
      out.push_back(static_cast<char>(quantum >> 2));
    }
  } else if (have != 0) {
    return IllegalBase64(text.size());
  }
  return out;
}

absl::StatusOr<std::string> DecryptBase64(std::string_view key, std::string_view text) {
  absl::StatusOr<std::string> data = Base64StdDecode(text);
  if (!data.ok()) return data.status();
  return Decrypt(key, *data);
}

}  // namespace zintra::grpcutils
