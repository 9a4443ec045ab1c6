/*
 * Builds the list of tool connectors, one new object per class included here. The caller owns the
 * list and can hand it on, for example to preflight_snapshot, which visits the connectors in this
 * order. A new connector needs both its include and its line in the function, at the place that
 * matches the table.
 */
#include "vosh_connectors/registry.hpp"

#include "aider.hpp"
#include "claude_code.hpp"
#include "cline.hpp"
#include "codex.hpp"
#include "continue_.hpp"
#include "crush.hpp"
#include "cursor.hpp"
#include "droid.hpp"
#include "gemini.hpp"
#include "goose.hpp"
#include "hermes.hpp"
#include "jetbrains.hpp"
#include "kimi.hpp"
#include "llm.hpp"
#include "mcp_generic.hpp"
#include "mistral_vibe.hpp"
#include "mods.hpp"
#include "openclaw.hpp"
#include "opencode.hpp"
#include "openhands.hpp"
#include "pi.hpp"
#include "plandex.hpp"
#include "qwen.hpp"
#include "roo_code.hpp"
#include "tabby.hpp"
#include "vscode_copilot.hpp"
#include "wayland.hpp"
#include "zed.hpp"

namespace vosh_connectors {

// Nothing is cached, so two calls give separate objects. No pointer in the list is null, because
// make_unique throws when memory runs out; the preflight code relies on that and calls through
// each pointer unchecked.
std::vector<std::unique_ptr<vosh_core::ToolConnector>> all_connectors() {
  // The entries are pushed one at a time because an initializer list would have to copy its
  // elements, and unique_ptr cannot be copied.
  std::vector<std::unique_ptr<vosh_core::ToolConnector>> out;
  // One line per connector, in TOOL_TABLE order.
  out.push_back(std::make_unique<CodexConnector>());
  out.push_back(std::make_unique<CursorConnector>());
  out.push_back(std::make_unique<ClineConnector>());
  out.push_back(std::make_unique<ContinueConnector>());
  out.push_back(std::make_unique<AiderConnector>());
  out.push_back(std::make_unique<ClaudeCodeConnector>());
  out.push_back(std::make_unique<OpencodeConnector>());
  out.push_back(std::make_unique<CrushConnector>());
  out.push_back(std::make_unique<QwenConnector>());
  out.push_back(std::make_unique<KimiConnector>());
  out.push_back(std::make_unique<HermesConnector>());
  out.push_back(std::make_unique<GeminiConnector>());
  out.push_back(std::make_unique<WaylandConnector>());
  out.push_back(std::make_unique<McpGenericConnector>());
  out.push_back(std::make_unique<OpenClawConnector>());
  out.push_back(std::make_unique<RooCodeConnector>());
  out.push_back(std::make_unique<ZedConnector>());
  out.push_back(std::make_unique<JetBrainsConnector>());
  out.push_back(std::make_unique<VsCodeCopilotConnector>());
  out.push_back(std::make_unique<PiConnector>());
  out.push_back(std::make_unique<DroidConnector>());
  out.push_back(std::make_unique<MistralVibeConnector>());
  out.push_back(std::make_unique<GooseConnector>());
  out.push_back(std::make_unique<OpenHandsConnector>());
  out.push_back(std::make_unique<ModsConnector>());
  out.push_back(std::make_unique<LlmConnector>());
  out.push_back(std::make_unique<PlandexConnector>());
  out.push_back(std::make_unique<TabbyConnector>());
  return out;
}

}  // namespace vosh_connectors
