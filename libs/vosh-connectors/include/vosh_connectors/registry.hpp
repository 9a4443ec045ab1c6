#pragma once

// The one list of every outside tool the daemon can wire.

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "vosh_core/records.hpp"

namespace vosh_connectors {

struct ToolRow {
  std::string_view id;
  std::string_view name;
};

// Every tool in registry order with its display name.
inline constexpr std::array<ToolRow, 28> TOOL_TABLE{{
    {"codex", "Codex CLI"},
    {"cursor", "Cursor"},
    {"cline", "Cline"},
    {"continue", "Continue.dev"},
    {"aider", "Aider"},
    {"claude-code", "Claude Code"},
    {"opencode", "OpenCode"},
    {"crush", "Crush"},
    {"qwen", "Qwen Code"},
    {"kimi", "Kimi Code"},
    {"hermes", "Hermes"},
    {"gemini", "Gemini CLI"},
    {"wayland", "Wayland"},
    {"mcp-generic", "MCP Generic"},
    {"openclaw", "OpenClaw"},
    {"roo-code", "Roo Code"},
    {"zed", "Zed"},
    {"jetbrains", "JetBrains AI Assistant"},
    {"vscode-copilot", "VS Code Copilot Chat"},
    {"pi", "Pi"},
    {"droid", "Factory Droid"},
    {"mistral-vibe", "Mistral Vibe"},
    {"goose", "Goose"},
    {"openhands", "OpenHands"},
    {"mods", "Mods"},
    {"llm", "llm"},
    {"plandex", "Plandex"},
    {"tabby", "Tabby"},
}};

// A fresh list of the connectors, in the order of TOOL_TABLE. Does no I/O
// and cannot fail.
std::vector<std::unique_ptr<vosh_core::ToolConnector>> all_connectors();

}  // namespace vosh_connectors
