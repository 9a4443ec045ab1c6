#pragma once

#include <optional>
#include <string>

namespace vosh_core {

// What a lead byte from 0x80 up asks of the bytes after it: how many
// continuation bytes follow, and the range the first of them lies in (the
// others lie in 0x80-0xBF), which rules out overlong forms, surrogates and
// code points past U+10FFFF. None for a byte that starts no character.
struct Utf8Lead {
  unsigned char more;
  unsigned char lo;
  unsigned char hi;
};

constexpr std::optional<Utf8Lead> utf8_lead(unsigned char b) {
  using u8 = unsigned char;
  if (b >= 0xC2 && b <= 0xDF) return Utf8Lead{1, 0x80, 0xBF};
  if (b >= 0xE0 && b <= 0xEF)
    return Utf8Lead{2, u8(b == 0xE0 ? 0xA0 : 0x80), u8(b == 0xED ? 0x9F : 0xBF)};
  if (b >= 0xF0 && b <= 0xF4)
    return Utf8Lead{3, u8(b == 0xF0 ? 0x90 : 0x80), u8(b == 0xF4 ? 0x8F : 0xBF)};
  return std::nullopt;
}

// Appends the UTF-8 form of code point `cp` (at most U+10FFFF; the caller
// has checked it) to `out`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace vosh_core
