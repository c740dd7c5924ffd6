// Fuzzes the connection classifier and the SETTINGS-ack stripper with arbitrary client bytes
// fed in arbitrary pieces: no crash, no hang, and the bytes handed on are the bytes read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/http/classifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the piece size and when the server "sends" its SETTINGS.
  const size_t piece = 1 + (data[0] & 0x3f);
  const bool answer_settings = (data[0] & 0x40) != 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  zintra::http::ConnClassifier classifier(4096);
  size_t fed = 0;
  zintra::http::ConnKind kind = zintra::http::ConnKind::kUnknown;
  while (kind == zintra::http::ConnKind::kUnknown && fed < in.size()) {
    std::string_view chunk = in.substr(fed, piece);
    fed += chunk.size();
    kind = classifier.Feed(chunk);
    if (answer_settings && classifier.WantServerSettings()) classifier.ServerSettingsSent();
  }
  std::string out = classifier.TakeBytes();
  // Nothing but one 9-byte SETTINGS ack may be cut, and only after SETTINGS went out.
  if (out.size() != fed && !(answer_settings && out.size() + 9 == fed)) abort();

  zintra::http::SettingsAckStripper stripper;
  std::string stripped;
  for (size_t i = 0; i < in.size(); i += piece) stripper.Filter(in.substr(i, piece), &stripped);
  // Up to 8 bytes of an unfinished frame header may be held back.
  const size_t cut = stripper.done() ? 9 : 0;
  if (stripped.size() + cut > in.size() || in.size() - stripped.size() - cut >= 9) abort();
  return 0;
}
