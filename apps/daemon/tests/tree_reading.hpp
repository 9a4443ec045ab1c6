#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "usage.hpp"
#include "vosh_core/json.hpp"

namespace vosh_daemon {

// The reading the requested-model scanner replaces: parse the whole body as a
// tree, then look. The scanner must give the same answer for every input.
inline std::optional<std::string> tier_by_tree(std::string_view body) {
  auto parsed = vosh_core::parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto it = parsed->find("model");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  auto model = it->get<std::string>();
  if (model.empty() || model.size() > MODEL_NAME_LIMIT) return std::nullopt;
  return model;
}

}  // namespace vosh_daemon
