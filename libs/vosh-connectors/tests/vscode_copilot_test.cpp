/*
 * Runs the VS Code Copilot connector against real settings files in a temporary home and compares
 * whole file texts. Install returns a receipt, which status and uninstall then use to judge or
 * restore the file. Settings are edited as text, so comments, spacing and trailing commas outside
 * the changed values must survive. The tests also cover refused input, comment positions around a
 * key, the choice between the two settings files, and a file shared with the Cline connector.
 */
#include "vscode_copilot.hpp"

#include <gtest/gtest.h>

#include "cline.hpp"
#include "json_settings_support.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using vosh_core::ToolStatus;
using vosh_core::VoshError;

namespace {

// What install writes when there is nothing to preserve. The members stand in the opposite order
// to those inserted into an existing object, where modelId comes first.
constexpr const char* kBlankDocument =
    "{\n"
    "  \"github.copilot.advanced.modelEndpoint\": \"http://127.0.0.1:7878/v1\",\n"
    "  \"github.copilot.advanced.modelApiKey\": \"fwod-mkeob\",\n"
    "  \"github.copilot.advanced.modelId\": \"vosh-auto\"\n"
    "}\n";

// The store is optional because it cannot be built with the fixture: its default paths have to be
// resolved after the base SetUp has prepared the temporary home.
class VsCodeCopilotTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    store_.emplace(vosh_manifest::FileManifestStore::default_paths().value());
  }
  fs::path stable() const { return home_ / ".config" / "Code" / "User" / "settings.json"; }
  fs::path insiders() const {
    return home_ / ".config" / "Code - Insiders" / "User" / "settings.json";
  }
  // A failed install is reported here and yields an empty receipt, so the caller's later checks
  // fail without reading a missing value. The error text is evaluated only on failure, when there
  // is an error to read.
  vosh_core::InstallReceipt install_ok() {
    auto r = connector_.install(kSettingsConfig, *store_);
    EXPECT_TRUE(r) << r.error().display();
    return r.value_or(vosh_core::InstallReceipt{});
  }
  VsCodeCopilotConnector connector_;
  std::optional<vosh_manifest::FileManifestStore> store_;
};

TEST_F(VsCodeCopilotTest, MissingOrBlankFileGetsTheBlankDocument) {
  // The order is part of the contract: the stable file comes first and is the one chosen when
  // neither exists.
  EXPECT_EQ(connector_.config_paths(), (std::vector<fs::path>{stable(), insiders()}));
  auto r = install_ok();
  EXPECT_EQ(slurp(stable()), kBlankDocument);
  EXPECT_EQ(r.tool.str(), "vscode-copilot");
  EXPECT_EQ(r.config_path, stable());
  EXPECT_EQ(r.proxy_base, kLocalBase);
  EXPECT_EQ(r.backup_dir, home_ / ".vosh" / "backups" / "vscode-copilot");
  // Stored receipts hold this digest: it must not move.
  EXPECT_EQ(r.managed_hash, "0948aa414655ccd310585dd7e999a13c610da74c4cc3e4f5e76215d159ddcb3c");
  // The digest can be computed again from the base URL alone, so it does not depend on what else
  // the settings file holds.
  EXPECT_EQ(r.managed_hash, VsCodeCopilotConnector::managed_block_hash(kLocalBase));
  EXPECT_EQ(connector_.status(r).value(), ToolStatus::Routed);
  // Install created this file, so undoing it means removing the file, not leaving an empty one.
  ASSERT_TRUE(connector_.uninstall(r, *store_));
  EXPECT_FALSE(exists_nofollow(stable()));
  EXPECT_EQ(connector_.status(r).value(), ToolStatus::Disconnected);

  // White space counts as blank, including the non-ASCII U+3000, and gets the same full document
  // as a missing file.
  for (std::string blank : {" \n\t", "\u3000\n"}) {
    put(stable(), blank);
    install_ok();
    EXPECT_EQ(slurp(stable()), kBlankDocument);
  }
}

// The original has comments, trailing commas, an endpoint to replace, and a modelId nested under
// files.exclude. The nested one must stay as it is, since only members of the root object are
// settings.
TEST_F(VsCodeCopilotTest, EditsInPlaceAndKeepsComments) {
  const std::string original =
      "// VS Code user settings\n"
      "{\n"
      "    \"editor.fontSize\": 13, /* big screen */\n"
      "    \"github.copilot.enable\": {\"*\": true, \"markdown\": false,},\n"
      "    \"github.copilot.advanced.modelEndpoint\" :  \"https://old.example/v1\", // mine\n"
      "    \"files.exclude\": {\"github.copilot.advanced.modelId\": \"nested\"},\n"
      "}\n";
  put(stable(), original);
  auto r = install_ok();
  // The receipt is saved before the second install, as after a normal connect. The reconnect must
  // then keep the first backup: the uninstall at the end has to restore the original text, not the
  // wired one.
  auto m = store_->read().value();
  m.tools["vscode-copilot"] = r;
  ASSERT_TRUE(store_->write(m));
  // The two missing members go right after the opening brace, indented by two spaces whatever the
  // file uses. The endpoint keeps its place, its odd spacing and its comment; just the value
  // changes.
  const std::string wired =
      "// VS Code user settings\n"
      "{\n"
      "  \"github.copilot.advanced.modelId\": \"vosh-auto\",\n"
      "  \"github.copilot.advanced.modelApiKey\": \"fwod-mkeob\",\n"
      "    \"editor.fontSize\": 13, /* big screen */\n"
      "    \"github.copilot.enable\": {\"*\": true, \"markdown\": false,},\n"
      "    \"github.copilot.advanced.modelEndpoint\" :  \"http://127.0.0.1:7878/v1\", // mine\n"
      "    \"files.exclude\": {\"github.copilot.advanced.modelId\": \"nested\"},\n"
      "}\n";
  EXPECT_EQ(slurp(stable()), wired);
  EXPECT_EQ(connector_.status(r).value(), ToolStatus::Routed);

  // A reconnect replaces the values in place: the same text again.
  auto again = install_ok();
  EXPECT_EQ(slurp(stable()), wired);
  EXPECT_EQ(again.backup_dir, r.backup_dir);

  const StatusCase cases[] = {
      {"model and key edited",
       R"({"github.copilot.advanced.modelId": "gpt", "github.copilot.advanced.modelApiKey": "k",
           "github.copilot.advanced.modelEndpoint": "http://127.0.0.1:7878/v1"})",
       ToolStatus::Routed},
      {"escaped slash decodes",
       R"({"github.copilot.advanced.modelEndpoint": "http:\/\/127.0.0.1:7878\/v1"})",
       ToolStatus::Routed},
      {"endpoint edited", R"({"github.copilot.advanced.modelEndpoint": "http://x/v1"})",
       ToolStatus::Drifted},
      {"letter as \\u escape",
       R"({"github.copilot.advanced.modelEndpoint": "\u0068ttp://127.0.0.1:7878/v1"})",
       ToolStatus::Drifted},
      {"endpoint null", R"({"github.copilot.advanced.modelEndpoint": null})",
       ToolStatus::Disconnected},
      {"endpoint removed", R"({"github.copilot.advanced.modelId": "vosh-auto"})",
       ToolStatus::Disconnected},
      {"key as an earlier value",
       R"({"x": "github.copilot.advanced.modelEndpoint", "github.copilot.advanced.modelEndpoint": "http://127.0.0.1:7878/v1"})",
       ToolStatus::Disconnected},
      {"not JSON but readable",
       "{ // c\n \"github.copilot.advanced.modelEndpoint\": \"http://127.0.0.1:7878/v1\",,, ",
       ToolStatus::Routed},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    put(stable(), c.file);
    EXPECT_EQ(connector_.status(r).value(), c.want);
  }
  fs::remove(stable());
  EXPECT_EQ(connector_.status(r).value(), ToolStatus::Disconnected);

  // The file was deleted just above, so the original text can come only from the backup.
  ASSERT_TRUE(connector_.uninstall(again, *store_));
  EXPECT_EQ(slurp(stable()), original);
}

// Even an empty object is edited and not replaced by the blank document. Each inserted member ends
// in a comma, and the closing brace stays directly behind the last one.
TEST_F(VsCodeCopilotTest, EmptyObjectGetsInsertedMembers) {
  put(stable(), "{}");
  install_ok();
  EXPECT_EQ(slurp(stable()),
            "{\n"
            "  \"github.copilot.advanced.modelId\": \"vosh-auto\",\n"
            "  \"github.copilot.advanced.modelApiKey\": \"fwod-mkeob\",\n"
            "  \"github.copilot.advanced.modelEndpoint\": \"http://127.0.0.1:7878/v1\",}");
}

// Install must fail before it writes anything, so the file is compared with its input after each
// refusal. A brace inside a comment does not count as the root object, and a managed key with a
// value that is not a string is refused instead of overwritten.
TEST_F(VsCodeCopilotTest, RefusedShapesLeaveTheFileAlone) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"github.copilot.advanced.modelEndpoint": null})",
       R"(expected string value for "github.copilot.advanced.modelEndpoint")"},
      {R"({"github.copilot.advanced.modelApiKey": 42})",
       R"(expected string value for "github.copilot.advanced.modelApiKey")"},
      {R"({"github.copilot.advanced.modelId": {"x": 1}})",
       R"(expected string value for "github.copilot.advanced.modelId")"},
      {R"({"a": "github.copilot.advanced.modelEndpoint", "github.copilot.advanced.modelEndpoint": "x"})",
       R"(expected ':' after "github.copilot.advanced.modelEndpoint")"},
      {R"({"github.copilot.advanced.modelEndpoint": "x)",
       R"(unterminated string value for "github.copilot.advanced.modelEndpoint")"},
      {"[]", "no root '{' found in JSONC document"},
      {"42", "no root '{' found in JSONC document"},
      {"// {\n/* only comments */\n", "no root '{' found in JSONC document"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    put(stable(), text);
    auto r = connector_.install(kSettingsConfig, *store_);
    ASSERT_FALSE(r);
    // The message names the file without its directories, so the expected text does not depend on
    // the temporary home.
    EXPECT_EQ(r.error().display(), "config parse error in <settings.json>: " + message);
    EXPECT_EQ(slurp(stable()), text);
  }
  // Invalid UTF-8 fails while the file is read, before any JSONC handling, which is why the kind
  // is Io and not a parse error.
  put(stable(), "{\"x\": \"\xff\"}");
  auto bad = connector_.install(kSettingsConfig, *store_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), VoshError::Kind::Io);
}

// A comment before the endpoint key, between it and its colon, between the
// colon and the value, and after the value.
constexpr std::string_view kCommentSlots = R"(// VS Code user settings
{
  "editor.fontSize": 13,
  <BeforeKey>"github.copilot.advanced.modelEndpoint"<KeyColon>:<ColonValue> "https://old.example/v1"<AfterValue>,
  "files.exclude": {"**/.git": true,},
}
)";

// WithParamInterface adds the parameter to the existing fixture, so these cases share its home,
// connector and store.
class VsCodeCopilotCommentPlacement : public VsCodeCopilotTest,
                                      public ::testing::WithParamInterface<CommentPlacement> {};

// The helper gets the text expected to be inserted and the values that must hold afterwards. The
// endpoint is missing from the inserted text because it is already in the template and is changed
// where it stands. Uninstall must then give back the original bytes, comments included.
TEST_P(VsCodeCopilotCommentPlacement, WiresInPlaceAndDisconnectRestores) {
  const std::string& original = GetParam().text;
  put(stable(), original);
  auto r = install_ok();
  expect_wired_in_place(original, slurp(stable()),
                        "\n  \"github.copilot.advanced.modelId\": \"vosh-auto\","
                        "\n  \"github.copilot.advanced.modelApiKey\": \"fwod-mkeob\",",
                        {{"github.copilot.advanced.modelEndpoint", kLocalBase},
                         {"github.copilot.advanced.modelApiKey", "fwod-mkeob"},
                         {"github.copilot.advanced.modelId", "vosh-auto"}});
  EXPECT_EQ(connector_.status(r).value(), ToolStatus::Routed);
  ASSERT_TRUE(connector_.uninstall(r, *store_));
  EXPECT_EQ(slurp(stable()), original);
}

// The template is expanded into one case per comment placement, and the case's own name becomes
// the test name.
INSTANTIATE_TEST_SUITE_P(Placements, VsCodeCopilotCommentPlacement,
                         ::testing::ValuesIn(comment_placements(kCommentSlots)),
                         [](const auto& info) { return info.param.name; });

// Detection and installation choose by different rules: detect needs a mention of Copilot in a
// file, while install needs just an existing file.
TEST_F(VsCodeCopilotTest, DetectAndTheFileInstallChooses) {
  EXPECT_EQ(connector_.detect().value(), std::nullopt);
  put(stable(), "{\"editor.fontSize\": 12}");
  EXPECT_EQ(connector_.detect().value(), std::nullopt);
  // A mention inside a comment is enough, so detection works on the text and not on parsed
  // members.
  put(insiders(), "{\n  // github.copilot is set up by the team profile\n}\n");
  auto d = connector_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "VS Code Copilot Chat");
  EXPECT_EQ(d->config_path, insiders());
  // Install still prefers the stable file while it exists.
  EXPECT_EQ(install_ok().config_path, stable());
  // The install has put Copilot keys into the stable file, so detection now stops there and no
  // longer reaches the second file.
  EXPECT_EQ(connector_.detect().value()->config_path, stable());

  fs::remove(stable());
  FakeStore fresh;
  auto r = connector_.install(kSettingsConfig, fresh);
  ASSERT_TRUE(r) << r.error().display();
  // With the stable file gone, install uses the existing Insiders file and does not create a
  // stable one.
  EXPECT_EQ(r->config_path, insiders());
  EXPECT_FALSE(exists_nofollow(stable()));
}

// Both connectors write to the same settings file, so one must not undo the other's work.
TEST_F(VsCodeCopilotTest, SharedSettingsFileWithCline) {
  ClineConnector cline;
  FakeStore store;
  // On a comment-free file Cline's rewrite keeps the three values.
  put(stable(), R"({"editor.tabSize": 4})");
  // The object already has a member, so the inserted commas are followed by another key and the
  // text stays strict JSON that Cline accepts.
  auto copilot = connector_.install(kSettingsConfig, store);
  ASSERT_TRUE(copilot);
  ASSERT_TRUE(cline.install(kSettingsConfig, store));
  EXPECT_EQ(connector_.status(*copilot).value(), ToolStatus::Routed);

  // An insertion into "{}" leaves a trailing comma, which Cline refuses.
  put(stable(), "{}");
  ASSERT_TRUE(connector_.install(kSettingsConfig, store));
  auto refused = cline.install(kSettingsConfig, store);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VoshError::Kind::ConfigParse);
}

}  // namespace
