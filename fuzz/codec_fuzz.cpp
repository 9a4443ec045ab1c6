// libFuzzer target for the codecs of encoded settings: strict base64 and
// percent-encoding round trip, base64 accepts only the one text that encodes
// its bytes, and the UTF-8 check agrees with the core one.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/codec.hpp"
#include "vosh_core/error.hpp"
#include "wayland.hpp"

namespace codec = vosh_connectors::codec;

namespace {

bool is_hex_upper(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string b64 = codec::base64_encode(bytes);
  if (b64.size() != (size + 2) / 3 * 4) std::abort();
  auto back = codec::base64_decode(b64);
  if (!back || *back != bytes) std::abort();
  // Strict: a text that decodes is the encoding of what it decodes to, so
  // bad padding, stray symbols and unused bits set are all refused.
  if (auto decoded = codec::base64_decode(bytes);
      decoded && codec::base64_encode(*decoded) != bytes) {
    std::abort();
  }

  const std::string pct = codec::percent_encode(bytes);
  for (std::size_t i = 0; i < pct.size(); ++i) {
    if (pct[i] != '%') continue;
    if (i + 2 >= pct.size() || !is_hex_upper(pct[i + 1]) || !is_hex_upper(pct[i + 2])) std::abort();
  }
  if (codec::percent_decode(pct) != bytes) std::abort();
  if (bytes.find('%') == std::string_view::npos && codec::percent_decode(bytes) != bytes) {
    std::abort();
  }

  const std::size_t bad = codec::invalid_utf8_offset(bytes);
  if ((bad == std::string_view::npos) != vosh_core::is_valid_utf8(bytes)) std::abort();
  if (bad != std::string_view::npos &&
      (bad >= size || codec::invalid_utf8_offset(bytes.substr(0, bad)) != std::string_view::npos)) {
    std::abort();
  }

  // The Wayland settings blob: any UTF-8 text comes back from its blob.
  if (bad == std::string_view::npos) {
    auto text = vosh_connectors::WaylandConnector::decode_blob(
        vosh_connectors::WaylandConnector::encode_blob(bytes));
    if (!text || *text != bytes) std::abort();
  }
  (void)vosh_connectors::WaylandConnector::decode_blob(bytes);
  return 0;
}
