// Decryption of data in the salted format of the `openssl enc` command (AES-256-CBC, key and
// IV derived with EVP_BytesToKey over MD5, one iteration): how encrypted TLS key files are
// stored.
//
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace zintra::grpcutils {

// Decrypts "Salted__" + 8-byte salt + ciphertext with passphrase `key`; strips PKCS#7
// padding.
absl::StatusOr<std::string> Decrypt(std::string_view key, std::string_view data);

// Decodes `text` as standard base64 with padding (line breaks are skipped), then Decrypt.
absl::StatusOr<std::string> DecryptBase64(std::string_view key, std::string_view text);

// Standard base64 with padding; '\r' and '\n' are skipped. Error: "illegal base64 data at
// input byte %d".
absl::StatusOr<std::string> Base64StdDecode(std::string_view text);

}  // namespace zintra::grpcutils
