/*
 * Parses the JSON text of three requests and one reply into their structs. Each public function
 * supplies a record name for error messages and a lambda that ties member names to struct members;
 * read_text does the parsing and filling.
 */
#include "vosh_core/ipc.hpp"

#include <array>

namespace vosh_core::ipc {

namespace {

template <class T, class Fields>
JsonResult<T> read_text(std::string_view text, std::string_view record, Fields make_fields) {
  VOSH_TRY(doc, JsonDocument::parse(text));
  T value;
  // The fields refer to members of value, so value must exist first and stay in place until the
  // record is read. On an error the half-filled value is dropped.
  const auto fields = make_fields(value);
  VOSH_TRY_VOID(read_json_record(doc, doc.root(), record, fields));
  return value;
}

constexpr auto kOptional = JsonPresence::Optional;

}  // namespace

JsonResult<SetKeyRequest> read_set_key_request(std::string_view text) {
  return read_text<SetKeyRequest>(text, "SetKeyRequest", [](SetKeyRequest& v) {
    return std::array{json_field("api_key", v.api_key)};
  });
}

JsonResult<ConnectBatchRequest> read_connect_batch_request(std::string_view text) {
  return read_text<ConnectBatchRequest>(text, "ConnectBatchRequest", [](ConnectBatchRequest& v) {
    return std::array{json_field("tool_ids", v.tool_ids)};
  });
}

JsonResult<RoutingPreviewRequest> read_routing_preview_request(std::string_view text) {
  return read_text<RoutingPreviewRequest>(
      text, "RoutingPreviewRequest", [](RoutingPreviewRequest& v) {
        // Only prompt is required. The two optional members may be missing or null, and both cases
        // leave them empty.
        return std::array{json_field("prompt", v.prompt),
                          json_field("system_prompt", v.system_prompt, kOptional),
                          json_field("tier_hint", v.tier_hint, kOptional)};
      });
}

JsonResult<RoutingPreview> read_routing_preview(std::string_view text) {
  return read_text<RoutingPreview>(text, "RoutingPreview", [](RoutingPreview& v) {
    // These names mirror the RoutingPreview writer, so a rename has to be made in both.
    return std::array{json_field("would_route_to_tier", v.would_route_to_tier),
                      json_field("would_route_to_model", v.would_route_to_model),
                      json_field("classifier_category", v.classifier_category, kOptional),
                      json_field("classifier_confidence", v.classifier_confidence, kOptional),
                      json_field("estimated_cost_usd", v.estimated_cost_usd, kOptional),
                      json_field("rationale", v.rationale),
                      json_field("fallback_used", v.fallback_used)};
  });
}

}  // namespace vosh_core::ipc
