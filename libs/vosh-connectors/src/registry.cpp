#include "vosh_connectors/registry.hpp"

#include "codex.hpp"

namespace vosh_connectors {

std::vector<std::unique_ptr<vosh_core::ToolConnector>> all_connectors() {
  std::vector<std::unique_ptr<vosh_core::ToolConnector>> out;
  // One line per connector, in TOOL_TABLE order.
  out.push_back(std::make_unique<CodexConnector>());
  return out;
}

}  // namespace vosh_connectors
