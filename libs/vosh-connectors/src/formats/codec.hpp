#pragma once

// Strict standard base64 and percent-encoding, for settings files that
// store a document as one encoded text.

#include <expected>
#include <string>
#include <string_view>

namespace vosh_connectors::codec {

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);

// Refuses a length that is not a multiple of four (so missing padding), a
// byte outside the alphabet, "=" anywhere but the last one or two places,
// and unused low bits of the last symbol that are not zero. The error is a
// short description of the first fault.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// Keeps ASCII letters, digits and - _ . ! ~ * ' ( ); writes every other byte
// as "%XX" with upper-case hexadecimal digits.
std::string percent_encode(std::string_view bytes);

// "%" with two hexadecimal digits (either case) becomes that byte; any other
// "%" stays, and so does "+". The result is raw bytes.
std::string percent_decode(std::string_view text);

// The offset of the first byte that does not start a valid UTF-8 sequence;
// npos when all of `bytes` is valid.
std::size_t invalid_utf8_offset(std::string_view bytes);

}  // namespace vosh_connectors::codec
