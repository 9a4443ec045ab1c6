#pragma once

// A text scanner for the small XML settings files of IDE plug-ins. Nothing
// is parsed: elements and attributes are found by their literal text, so a
// splice at the returned offsets leaves every other byte of the file as it
// was.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vosh_connectors::xml_text {

// A byte range [first, second) of a text.
using Span = std::pair<std::size_t, std::size_t>;

// The value of attribute `attr` in a tag's text (what lies between the tag
// name and its closing ">"): the first occurrence of `attr` that stands at
// the start or after ASCII white space and is followed by optional white
// space, "=", optional white space and a quote. The value runs to the next
// quote of the same kind, or to the end of the tag text when there is none.
std::optional<Span> attr_value_span(std::string_view tag, std::string_view attr);

// Whether the tag's "name" attribute holds exactly `expected`.
bool attr_value_equals(std::string_view tag, std::string_view expected);

// The body of the first `<{element} ...>` whose name attribute is `name`:
// from the byte after its ">" to the first `</{element}>` after it. None when
// no such tag exists, when the first one is self-closing, or when it is never
// closed. Tags after the first one with the right name are not examined.
std::optional<Span> find_named_element_body(std::string_view text, std::string_view element,
                                            std::string_view name);

// Within `body`, the value of attribute `attr` of the first `<{element} ...>`
// whose name attribute is `name`. That tag decides: without `attr` there is
// no span, and later tags are not examined.
std::optional<Span> find_named_attr_value(std::string_view body, std::string_view element,
                                          std::string_view name, std::string_view attr);

// The leading (Unicode) white space of the first line of `body` that is not
// blank and begins with white space; `fallback` when no line qualifies.
// Lines end at "\n"; a "\r" before it is dropped.
std::string body_indent(std::string_view body, std::string_view fallback);

}  // namespace vosh_connectors::xml_text
