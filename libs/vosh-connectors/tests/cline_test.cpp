#include "cline.hpp"

#include <gtest/gtest.h>

#include "json_settings_support.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using vosh_core::ToolStatus;

namespace {

class ClineTest : public TempHome {
 protected:
  fs::path settings() const { return home_ / ".config" / "Code" / "User" / "settings.json"; }
  ClineConnector connector_;
};

TEST_F(ClineTest, Lifecycle) {
  RewriteSpec spec;
  spec.settings = settings();
  spec.canonical =
      "cline.apiProvider=openai;cline.openAiBaseUrl=http://127.0.0.1:7878/v1;"
      "cline.openAiModelId=vosh-auto";
  spec.written_new =
      "{\n"
      "  \"cline.apiProvider\": \"openai\",\n"
      "  \"cline.openAiApiKey\": \"fwod-mkeob\",\n"
      "  \"cline.openAiBaseUrl\": \"http://127.0.0.1:7878/v1\",\n"
      "  \"cline.openAiModelId\": \"vosh-auto\"\n"
      "}\n";
  // Two managed keys already hold other values, one of them a number where a string belongs, and
  // cline.openAiApiKey is absent. The copilot key holds the proxy address too but is not ours, so
  // it has to survive.
  spec.existing = R"({
    "workbench.colorTheme": "Default Dark+",
    "editor.fontSize": 14,
    "files.exclude": {"**/.git": true},
    "cline.apiProvider": "anthropic",
    "cline.openAiModelId": 3,
    "github.copilot.advanced.modelEndpoint": "http://127.0.0.1:7878/v1"
}
)";
  spec.written_over =
      "{\n"
      "  \"cline.apiProvider\": \"openai\",\n"
      "  \"cline.openAiApiKey\": \"fwod-mkeob\",\n"
      "  \"cline.openAiBaseUrl\": \"http://127.0.0.1:7878/v1\",\n"
      "  \"cline.openAiModelId\": \"vosh-auto\",\n"
      "  \"editor.fontSize\": 14,\n"
      "  \"files.exclude\": {\n"
      "    \"**/.git\": true\n"
      "  },\n"
      "  \"github.copilot.advanced.modelEndpoint\": \"http://127.0.0.1:7878/v1\",\n"
      "  \"workbench.colorTheme\": \"Default Dark+\"\n"
      "}\n";
  // Only the base URL decides. A string equal to the proxy address is Routed even when the other
  // three managed keys differ, a different or empty string is Drifted, and null or a missing key
  // is Disconnected.
  spec.status_cases = {
      {"other members edited",
       R"({"cline.openAiBaseUrl": "http://127.0.0.1:7878/v1", "cline.apiProvider": "x",
           "cline.openAiApiKey": "k", "cline.openAiModelId": "m"})",
       ToolStatus::Routed},
      {"other base", R"({"cline.openAiBaseUrl": "http://127.0.0.1:9/v1"})", ToolStatus::Drifted},
      {"empty base", R"({"cline.openAiBaseUrl": ""})", ToolStatus::Drifted},
      {"null base", R"({"cline.openAiBaseUrl": null})", ToolStatus::Disconnected},
      {"base removed", R"({"cline.apiProvider": "openai"})", ToolStatus::Disconnected},
  };
  spec.root_error = "settings.json root must be an object";
  spec.on_blank = std::nullopt;
  check_rewrite_lifecycle(connector_, spec, home_);
  // Stored receipts hold this digest: it must not move.
  EXPECT_EQ(ClineConnector::managed_block_hash(kLocalBase),
            "5baeff50cd75e4077fc1565bcf53ccbea90628ffb67080bacec0bf80d60dea58");
}

TEST_F(ClineTest, DetectAndPaths) {
  // Any VS Code settings file counts; PATH is not consulted.
  const fs::path bin = home_ / "bin";
  put(bin / "cline", "");
  path_var_.set(bin.string());
  EXPECT_EQ(connector_.detect().value(), std::nullopt);
  put(settings(), "{}");
  auto d = connector_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id.str(), "cline");
  EXPECT_EQ(d->name, "Cline");
  EXPECT_EQ(d->config_path, settings());
  EXPECT_EQ(d->version, std::nullopt);
  EXPECT_TRUE(d->extra_paths.empty());
  EXPECT_EQ(connector_.config_paths(), std::vector<fs::path>{settings()});

  // An absolute XDG_CONFIG_HOME moves the file; a relative one is ignored.
  xdg_var_.set((home_ / "xdg").string());
  EXPECT_EQ(connector_.config_paths(),
            std::vector<fs::path>{home_ / "xdg" / "Code" / "User" / "settings.json"});
  // Ignoring the relative value brings back the default under HOME. It also shows that the paths
  // are worked out on each call, not when connector_ is built.
  xdg_var_.set("rel/xdg");
  EXPECT_EQ(connector_.config_paths(), std::vector<fs::path>{settings()});
}

}  // namespace
