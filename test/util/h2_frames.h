// Hand-built HTTP/2 bytes for tests that speak to a server below any client library: one frame
// (9-byte header plus payload), an HPACK-encoded header block and a single literal field.
//
// Stateless; thread-safe.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zintra::testutil {

inline std::string H2Frame(uint8_t type, uint8_t flags, uint32_t stream,
                           const std::string& payload) {
  std::string f;
  for (int shift : {16, 8, 0}) f.push_back(static_cast<char>(payload.size() >> shift));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>(stream >> shift));
  return f + payload;
}

// One HPACK literal header field with a new name, without Huffman coding; `index`: with
// incremental indexing (the field enters the decoder's dynamic table, where index 62 then names
// it), otherwise without indexing.
inline std::string HpackLiteral(const std::string& name, const std::string& value, bool index) {
  std::string out(1, index ? '\x40' : '\x00');
  for (const std::string* s : {&name, &value}) {
    size_t n = s->size();  // a 7-bit prefix, then 7 bits a byte
    if (n < 127) {
      out.push_back(static_cast<char>(n));
    } else {
      out.push_back('\x7f');
      for (n -= 127; n >= 128; n >>= 7) out.push_back(static_cast<char>((n & 0x7f) | 0x80));
      out.push_back(static_cast<char>(n));
    }
    out += *s;
  }
  return out;
}

// The header block of `headers` as a fresh HPACK encoder writes it.
inline std::string HpackBlock(const std::vector<std::pair<std::string, std::string>>& headers) {
  nghttp2_hd_deflater* deflater = nullptr;
  nghttp2_hd_deflate_new(&deflater, 4096);
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : headers) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  std::string out(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()), '\0');
  ssize_t n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                    nva.data(), nva.size());
  nghttp2_hd_deflate_del(deflater);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

}  // namespace zintra::testutil
