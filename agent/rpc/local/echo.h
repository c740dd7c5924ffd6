// Cutting caller input that an error text or a log line repeats: an answer's message travels
// back in the call's trailing metadata, whose size is limited (the HTTP gateway refuses a
// large one), and a log line should not carry a megabyte of whatever a caller sent.
//
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zintra::local {

// How much of an input an error text keeps.
inline constexpr size_t kEchoPrefix = 64;

// `input` when it is at most kEchoPrefix bytes; otherwise its first kEchoPrefix bytes, shortened
// to the last whole UTF-8 character, followed by "...".
inline std::string EchoCut(std::string_view input) {
  if (input.size() <= kEchoPrefix) return std::string(input);
  size_t n = kEchoPrefix;
  // Never end inside a multi-byte character: back up over continuation bytes (10xxxxxx), at
  // most the three that a character can have.
  while (n > kEchoPrefix - 3 && (static_cast<unsigned char>(input[n]) & 0xC0) == 0x80) --n;
  return std::string(input.substr(0, n)) + "...";
}

}  // namespace zintra::local
