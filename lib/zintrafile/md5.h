// Md5: the running MD5 of a byte stream, as the file addresses carry it (lower-case hex).
//
// Not thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zintra::zintrafile {

class Md5 {
 public:
  Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  ~Md5();

  void Update(std::string_view data);
  // The digest of everything added so far, as 32 lower-case hexadecimal digits.
  std::string HexDigest() const;

 private:
  void* ctx_;  // EVP_MD_CTX, owned
};

// The MD5 of the file at `path` (opened without following a final link); empty when it cannot
// be read.
std::string Md5OfFile(const std::string& path);

}  // namespace zintra::zintrafile
