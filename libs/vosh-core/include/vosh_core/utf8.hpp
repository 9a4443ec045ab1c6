#pragma once

#include <string>

namespace vosh_core {

// Appends the UTF-8 form of code point `cp` (at most U+10FFFF; the caller
// has checked it) to `out`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace vosh_core
