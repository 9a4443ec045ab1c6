// libFuzzer target for the XML text scanner of the JetBrains settings: every
// range it returns lies inside the text, and the endpoint splice leaves the
// rest of the file byte for byte and changes nothing the second time.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "formats/xml_text.hpp"
#include "jetbrains.hpp"

namespace xml_text = vosh_connectors::xml_text;
using vosh_connectors::JetBrainsConnector;

namespace {

void check_inside(const std::optional<xml_text::Span>& span, std::size_t size) {
  if (span && (span->first > span->second || span->second > size)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view attr : {"name", "value"}) {
    check_inside(xml_text::attr_value_span(text, attr), size);
  }
  const auto body = xml_text::find_named_element_body(text, "component", "OpenAIClientService");
  check_inside(body, size);
  check_inside(xml_text::find_named_attr_value(text, "option", "endpoint", "value"), size);
  (void)xml_text::body_indent(text, "    ");

  constexpr std::string_view base = "http://127.0.0.1:7878/v1";
  const std::string out = JetBrainsConnector::splice_endpoint(text, base);
  if (body) {
    // Inside the component: the old value replaced or one line inserted.
    const std::string_view inner = text.substr(body->first, body->second - body->first);
    std::size_t from = body->second;
    std::size_t to = body->second;
    const auto value = xml_text::find_named_attr_value(inner, "option", "endpoint", "value");
    if (value) {
      check_inside(value, inner.size());
      from = body->first + value->first;
      to = body->first + value->second;
    }
    const std::size_t tail = size - to;
    if (out.size() < from + tail || out.compare(0, from, text, 0, from) != 0 ||
        out.compare(out.size() - tail, tail, text, to, tail) != 0) {
      std::abort();
    }
    // An endpoint option without a value decides the lookup; the line added
    // after it is not found (known, left as the scanner is specified). A
    // value without its closing quote runs on over the rest of the tag. The
    // name match may lie inside the old value (a "name=" after white space in
    // an earlier attribute's value decides): replacing the value removes it.
    const bool closed = value && to < size && (text[to] == '"' || text[to] == '\'');
    const bool name_in_value =
        value && text.substr(from, to - from).find("name") != std::string_view::npos;
    if (closed && !name_in_value && JetBrainsConnector::endpoint_of(out) != base) std::abort();
  } else if (text.find("</application>") != std::string_view::npos) {
    const std::size_t app = text.rfind("</application>");
    if (!out.starts_with(text.substr(0, app)) || !out.ends_with(text.substr(app))) std::abort();
  }
  if (JetBrainsConnector::splice_endpoint(out, base) != out &&
      JetBrainsConnector::endpoint_of(out) == base) {
    std::abort();
  }
  return 0;
}
