/*
 * Locates byte ranges in XML text by plain substring search, so a caller can splice there. Both
 * named lookups step from tag to tag with next_tag, test each tag's name attribute and let the
 * first match decide; attr_value_span reads the quotes inside one tag's text. Its offsets count
 * from the start of that tag text, while the lookups return offsets into the text they were given.
 */
#include "formats/xml_text.hpp"

#include "vosh_connectors/util.hpp"

namespace vosh_connectors::xml_text {

namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The tag text of the next `<{element}` at or after `from`: the bytes
// between the element name and the first ">" after it, and the offset just
// past that ">".
struct Tag {
  std::size_t start;  // first byte after "<{element}"
  std::size_t close;  // offset of the ">"
};
// An opening with no ">" after it gives nullopt, which also ends the callers' loops.
std::optional<Tag> next_tag(std::string_view text, std::string_view element, std::size_t from) {
  const std::string open = "<" + std::string(element);
  const std::size_t at = text.find(open, from);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + open.size();
  const std::size_t close = text.find('>', start);
  if (close == std::string_view::npos) return std::nullopt;
  return Tag{start, close};
}

}  // namespace

std::optional<Span> attr_value_span(std::string_view tag, std::string_view attr) {
  const std::size_t n = tag.size();
  // The bound is a sum because n - attr.size() would wrap around when the tag is shorter than
  // attr.
  for (std::size_t i = 0; i + attr.size() <= n; ++i) {
    // Keeps "name" from matching inside a longer attribute: in ` classname="a" name="b"` offset 6
    // is skipped, offset 15 matches and the span is {21, 22}.
    if (i != 0 && !is_ascii_space(tag[i - 1])) continue;
    if (tag.compare(i, attr.size(), attr) != 0 || i + attr.size() >= n) continue;
    std::size_t j = i + attr.size();
    while (j < n && is_ascii_space(tag[j])) ++j;
    if (j >= n || tag[j] != '=') continue;
    ++j;
    if (j >= n) continue;
    while (j < n && is_ascii_space(tag[j])) ++j;
    if (j >= n || (tag[j] != '"' && tag[j] != '\'')) continue;
    const char quote = tag[j];
    const std::size_t begin = j + 1;
    std::size_t end = tag.find(quote, begin);
    if (end == std::string_view::npos) end = n;
    return Span{begin, end};
  }
  return std::nullopt;
}

bool attr_value_equals(std::string_view tag, std::string_view expected) {
  auto span = attr_value_span(tag, "name");
  // A tag without a name attribute never matches, even when expected is empty; name="" does.
  if (!span) return false;
  return tag.substr(span->first, span->second - span->first) == expected;
}

std::optional<Span> find_named_element_body(std::string_view text, std::string_view element,
                                            std::string_view name) {
  std::size_t from = 0;
  while (auto tag = next_tag(text, element, from)) {
    const std::string_view tag_text = text.substr(tag->start, tag->close - tag->start);
    if (!attr_value_equals(tag_text, name)) {
      from = tag->close + 1;
      continue;
    }
    // Must come before the search for the closing tag, which would otherwise run on and take the
    // end of a later element.
    if (trim_unicode_space(tag_text).ends_with('/')) return std::nullopt;
    const std::size_t body = tag->close + 1;
    const std::size_t end = text.find("</" + std::string(element) + ">", body);
    if (end == std::string_view::npos) return std::nullopt;
    return Span{body, end};
  }
  return std::nullopt;
}

std::optional<Span> find_named_attr_value(std::string_view body, std::string_view element,
                                          std::string_view name, std::string_view attr) {
  std::size_t from = 0;
  while (auto tag = next_tag(body, element, from)) {
    const std::string_view tag_text = body.substr(tag->start, tag->close - tag->start);
    if (!attr_value_equals(tag_text, name)) {
      from = tag->close + 1;
      continue;
    }
    auto span = attr_value_span(tag_text, attr);
    if (!span) return std::nullopt;
    // Shifts the span from tag text to body: in `<option name="a" value="x"/>` the tag text starts
    // at 7, so {17, 18} becomes {24, 25}.
    return Span{tag->start + span->first, tag->start + span->second};
  }
  return std::nullopt;
}

std::string body_indent(std::string_view body, std::string_view fallback) {
  std::size_t pos = 0;
  // pos equals body.size() after a final newline; that pass sees an empty line and ends the loop.
  while (pos <= body.size()) {
    std::size_t nl = body.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    std::string_view line = body.substr(pos, last ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = trim_unicode_space(line);
    if (!trimmed.empty()) {
      // The subtraction needs trimmed to be a view into line, not a copy. For "\n    <a/>\n" lead
      // is 4, so four spaces are returned.
      const auto lead = static_cast<std::size_t>(trimmed.data() - line.data());
      if (lead > 0) return std::string(line.substr(0, lead));
    }
    if (last) break;
    pos = nl + 1;
  }
  return std::string(fallback);
}

}  // namespace vosh_connectors::xml_text
