#pragma once

// JetBrains AI Assistant: the "endpoint" option of the "OpenAIClientService"
// component in every IDE's options/ai-assistant.xml, edited as text.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vosh_core/records.hpp"

namespace vosh_connectors {

// Tried in this order; the first that fits a directory name wins, so
// "PyCharmCE" must come after "PyCharm" fails on the "C".
inline constexpr std::array<std::string_view, 15> JETBRAINS_PRODUCT_PREFIXES{
    "IntelliJIdea", "IdeaIC",    "PyCharm",  "PyCharmCE", "GoLand",
    "WebStorm",     "RustRover", "RubyMine", "PhpStorm",  "CLion",
    "DataGrip",     "Rider",     "AppCode",  "DataSpell", "Aqua"};

class JetBrainsConnector final : public vosh_core::ToolConnector {
 public:
  // The product version of an IDE directory name ("GoLand2023.3.2" gives
  // "2023.3.2"); none when the name is no product directory's.
  static std::optional<std::string> product_version(std::string_view dir_name);
  // The existing ai-assistant.xml of every product directory under
  // ~/.config/JetBrains, in path order.
  static std::vector<std::filesystem::path> discover_xml_paths();
  // The file's text with the endpoint set to `base`: the value replaced,
  // the option added to the component, the component added to the
  // application, or a new document.
  static std::string splice_endpoint(std::string_view text, std::string_view base);
  // The endpoint value of a settings text; none when there is no component
  // body or no value.
  static std::optional<std::string> endpoint_of(std::string_view text);
  // sha256_hex of "endpoint={base}".
  static std::string managed_block_hash(std::string_view base);

  vosh_core::ToolId id() const override { return vosh_core::ToolId("jetbrains"); }
  std::string name() const override { return "JetBrains AI Assistant"; }
  std::vector<std::filesystem::path> config_paths() const override;
  vosh_core::Result<std::optional<vosh_core::ToolDescriptor>> detect() const override;
  vosh_core::Result<vosh_core::InstallReceipt> install(
      const vosh_core::ProxyConfig& cfg, vosh_core::ManifestStore& store) const override;
  vosh_core::Result<void> uninstall(const vosh_core::InstallReceipt& receipt,
                                    vosh_core::ManifestStore& store) const override;
  vosh_core::Result<vosh_core::ToolStatus> status(
      const std::optional<vosh_core::InstallReceipt>& receipt) const override;
  vosh_core::Result<vosh_core::ToolStatus> status_of_written(
      const std::optional<vosh_core::InstallReceipt>& receipt,
      const std::vector<std::filesystem::path>& written) const override;
};

}  // namespace vosh_connectors
