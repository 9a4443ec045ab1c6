// libFuzzer target for the YAML reader and writer: whatever the reader
// accepts, the writer renders; that text reads back to the same value (kinds,
// tags, texts and types), and writing it again gives the same text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/yaml_writer.hpp"

namespace yaml = vosh_connectors::yaml;
using yaml::Value;

namespace {

bool same_data(const Value& a, const Value& b) {
  if (a.kind() != b.kind() || a.tag() != b.tag() || a.text() != b.text()) return false;
  if (a.as_string() != b.as_string()) return false;
  if (a.items().size() != b.items().size() || a.entries().size() != b.entries().size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.items().size(); ++i) {
    if (!same_data(a.items()[i], b.items()[i])) return false;
  }
  for (std::size_t i = 0; i < a.entries().size(); ++i) {
    if (!same_data(a.entries()[i].first, b.entries()[i].first) ||
        !same_data(a.entries()[i].second, b.entries()[i].second)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = yaml::parse(text);
  if (!first) return 0;
  auto rendered = yaml::render(*first);
  if (!rendered) std::abort();
  auto second = yaml::parse(*rendered);
  if (!second || !same_data(*first, *second)) std::abort();
  auto again = yaml::render(*second);
  if (!again || *again != *rendered) std::abort();
  return 0;
}
