// libFuzzer target for the typed JSON record reader: it accepts exactly what
// the JSON reader accepts (depth limit included) and reads the same values;
// text the JSON reader refuses is a syntax fault; a manifest read, written
// and read again is the same.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vosh_core/ipc.hpp"
#include "vosh_core/json.hpp"
#include "vosh_core/records.hpp"

using nlohmann::json;
using vosh_core::JsonFault;
using vosh_core::JsonNode;

namespace {

// The node as a DOM value; a repeated member keeps its last value, as in the DOM.
json to_dom(const JsonNode& n) {
  switch (n.type) {
    case JsonNode::Type::Null:
      return nullptr;
    case JsonNode::Type::Bool:
      return n.boolean;
    case JsonNode::Type::Integer:
      return n.integer;
    case JsonNode::Type::Unsigned:
      return n.uinteger;
    case JsonNode::Type::Float:
      return n.number;
    case JsonNode::Type::String:
      return n.string;
    case JsonNode::Type::Array: {
      json out = json::array();
      for (const auto& item : n.items) out.push_back(to_dom(item));
      return out;
    }
    case JsonNode::Type::Object: {
      json out = json::object();
      for (std::size_t i = 0; i < n.keys.size(); ++i) out[n.keys[i]] = to_dom(n.items[i]);
      return out;
    }
  }
  return nullptr;
}

// Text the JSON reader refuses is a syntax fault. (Well-formed JSON may be
// one too: extra elements of an array form are "trailing characters".)
template <class R>
void check_fault(const vosh_core::JsonResult<R>& r, bool json_ok) {
  if (!r && !json_ok && r.error().fault != JsonFault::Syntax) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto dom = vosh_core::parse_json(text);
  auto doc = vosh_core::JsonDocument::parse(text);
  if (dom.has_value() != doc.has_value()) std::abort();
  if (doc && to_dom(doc->root()) != *dom) std::abort();

  auto key = vosh_core::ipc::read_set_key_request(text);
  check_fault(key, dom.has_value());
  if (key) {
    const json& root = *dom;
    const json& field = root.is_object() ? root.at("api_key") : root.at(0);
    if (field != key->api_key) std::abort();
  }
  check_fault(vosh_core::ipc::read_connect_batch_request(text), dom.has_value());
  check_fault(vosh_core::ipc::read_routing_preview_request(text), dom.has_value());
  check_fault(vosh_core::ipc::read_routing_preview(text), dom.has_value());

  if (auto manifest = vosh_core::manifest_from_json(text)) {
    auto written = vosh_core::manifest_to_json(*manifest);
    if (!written) return 0;  // a path that is not UTF-8 is refused, not written
    auto again = vosh_core::manifest_from_json(*written);
    if (!again) std::abort();
    auto rewritten = vosh_core::manifest_to_json(*again);
    if (!rewritten || *rewritten != *written) std::abort();
  }
  (void)vosh_core::receipt_from_json(text);
  return 0;
}
