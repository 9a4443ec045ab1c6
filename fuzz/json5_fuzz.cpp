// libFuzzer target for the JSON5 reader: every text the JSON reader accepts
// must read the same as JSON5, and whatever the JSON5 reader accepts must
// render to JSON that reads back to the same value.

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "formats/json5.hpp"
#include "vosh_core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto as_json5 = vosh_connectors::json5::parse(text);
  auto as_json = vosh_core::parse_json(text);
  // The JSON reader stops at a NUL byte; JSON5 refuses one outside strings.
  const bool comparable = text.find('\0') == std::string_view::npos;
  if (comparable && as_json && (!as_json5 || *as_json5 != *as_json)) std::abort();
  if (!as_json5) return 0;
  std::string rendered;
  try {
    rendered = as_json5->dump(2);
  } catch (const std::exception&) {
    std::abort();
  }
  auto back = vosh_core::parse_json(rendered);
  if (!back || *back != *as_json5) std::abort();
  return 0;
}
