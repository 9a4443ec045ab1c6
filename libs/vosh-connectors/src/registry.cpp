#include "vosh_connectors/registry.hpp"

namespace vosh_connectors {

std::vector<std::unique_ptr<vosh_core::ToolConnector>> all_connectors() {
  std::vector<std::unique_ptr<vosh_core::ToolConnector>> out;
  // One line per connector, in TOOL_TABLE order.
  return out;
}

}  // namespace vosh_connectors
