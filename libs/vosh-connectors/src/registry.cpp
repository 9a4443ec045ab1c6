#include "vosh_connectors/registry.hpp"

#include "aider.hpp"
#include "claude_code.hpp"
#include "codex.hpp"
#include "gemini.hpp"
#include "goose.hpp"
#include "hermes.hpp"
#include "kimi.hpp"
#include "llm.hpp"
#include "mistral_vibe.hpp"
#include "mods.hpp"
#include "openhands.hpp"
#include "tabby.hpp"

namespace vosh_connectors {

std::vector<std::unique_ptr<vosh_core::ToolConnector>> all_connectors() {
  std::vector<std::unique_ptr<vosh_core::ToolConnector>> out;
  // One line per connector, in TOOL_TABLE order.
  out.push_back(std::make_unique<CodexConnector>());
  out.push_back(std::make_unique<AiderConnector>());
  out.push_back(std::make_unique<ClaudeCodeConnector>());
  out.push_back(std::make_unique<KimiConnector>());
  out.push_back(std::make_unique<HermesConnector>());
  out.push_back(std::make_unique<GeminiConnector>());
  out.push_back(std::make_unique<MistralVibeConnector>());
  out.push_back(std::make_unique<GooseConnector>());
  out.push_back(std::make_unique<OpenHandsConnector>());
  out.push_back(std::make_unique<ModsConnector>());
  out.push_back(std::make_unique<LlmConnector>());
  out.push_back(std::make_unique<TabbyConnector>());
  return out;
}

}  // namespace vosh_connectors
