#include "mcp_generic.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector_support.hpp"
#include "vosh_core/fs.hpp"
#include "wiring_support.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using vosh_core::InstallReceipt;
using vosh_core::ProxyConfig;
using vosh_core::ToolStatus;
using vosh_core::VoshError;

namespace {

class McpGenericTest : public TempHome {
 protected:
  // These four paths appear in config_paths in the order claude, zed, cursor, chatgpt. The order
  // matters: the first existing file becomes config_path and later ones go to extra_paths.
  fs::path claude() const {
    return home_ / "Library" / "Application Support" / "Claude" / "claude_desktop_config.json";
  }
  fs::path zed() const { return home_ / ".config" / "zed" / "settings.json"; }
  fs::path cursor() const { return home_ / ".cursor" / "mcp.json"; }
  fs::path chatgpt() const { return home_ / ".config" / "chatgpt-mcp" / "config.json"; }

  const ProxyConfig cfg_{"https://hosted.example.test//", "vk-0123456789abcdefghij", 7878};
  McpGenericConnector connector_;
};

constexpr std::string_view kUrl = "https://hosted.example.test/mcp";

TEST_F(McpGenericTest, NoClientFile) {
  EXPECT_EQ(connector_.config_paths(),
            (std::vector<fs::path>{claude(), zed(), cursor(), chatgpt()}));
  // Finding nothing is a successful result that holds nullopt, not an error.
  EXPECT_EQ(connector_.detect().value(), std::nullopt);
  EXPECT_EQ(connector_.status(std::nullopt), ToolStatus::Orphaned);
  FakeStore store;
  auto r = connector_.install(cfg_, store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "no MCP client config files found; install a supported MCP client first");
  // Install gives up before it asks for a snapshot, so a failed attempt leaves nothing to restore.
  EXPECT_TRUE(store.snapshots_taken.empty());
  // With no client files present, uninstall succeeds even for a default-constructed receipt.
  EXPECT_TRUE(connector_.uninstall(InstallReceipt{}, store));
}

TEST_F(McpGenericTest, OnlyCursor) {
  // A file with only white space still counts as an installed client. Install treats it as an
  // empty document, and uninstall has to bring back the same three bytes.
  put(cursor(), "  \n");
  auto d = connector_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id.str(), "mcp-generic");
  EXPECT_EQ(d->name, "MCP Generic");
  EXPECT_EQ(d->version, std::nullopt);
  EXPECT_EQ(d->config_path, cursor());
  EXPECT_TRUE(d->extra_paths.empty());
  // Without a receipt the answer depends on detection: a client file gives Unconfigured, while no
  // file at all gives Orphaned.
  EXPECT_EQ(connector_.status(std::nullopt), ToolStatus::Unconfigured);

  auto store = store_in(home_);
  const InstallReceipt r = install_recorded(connector_, store, cfg_);
  EXPECT_EQ(r.tool.str(), "mcp-generic");
  EXPECT_EQ(r.config_path, cursor());
  EXPECT_EQ(r.proxy_base, kUrl);
  // The digest covers the URL alone. The token is left out, so replacing the token later does not
  // count as drift.
  EXPECT_EQ(r.managed_hash,
            vosh_core::sha256_hex("vosh-router.url=https://hosted.example.test/mcp"));
  EXPECT_EQ(r.managed_hash, McpGenericConnector::managed_block_hash(kUrl));
  EXPECT_EQ(r.backup_dir, home_ / ".vosh" / "backups" / "mcp-generic");
  // Keys come out sorted with a two-space indent and a final newline, so the whole file can be
  // compared as text.
  EXPECT_EQ(slurp(cursor()),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"vosh-router\": {\n"
            "      \"auth\": {\n"
            "        \"token\": \"vk-0123456789abcdefghij\",\n"
            "        \"type\": \"bearer\"\n"
            "      },\n"
            "      \"url\": \"https://hosted.example.test/mcp\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(status_of(connector_, r), ToolStatus::Routed);
  uninstall_recorded(connector_, store, r);
  EXPECT_EQ(slurp(cursor()), "  \n");
}

TEST_F(McpGenericTest, EveryExistingClientIsWiredAndRestored) {
  // The file already has a "vosh-router" entry with an "extra" member. Install replaces that entry
  // as a whole, so "extra" must vanish, while "files" and "theme" must survive.
  const std::string claude_text =
      R"({"mcpServers": {"files": {"command": "mcp-files", "args": ["/"]},
          "vosh-router": {"url": "http://old", "extra": true}}, "theme": "dark"})";
  const std::string zed_text = R"({"theme": "One", "context_servers": {"git": {"command": "g"}}})";
  put(claude(), claude_text);
  put(zed(), zed_text);
  put(chatgpt(), "");
  auto d = connector_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->config_path, claude());
  // There is no Cursor file in this test, so it is skipped and not listed as an extra path.
  EXPECT_EQ(d->extra_paths, (std::vector<fs::path>{zed(), chatgpt()}));

  auto store = store_in(home_);
  const InstallReceipt r = install_recorded(connector_, store, cfg_);
  EXPECT_EQ(r.config_path, claude());
  EXPECT_EQ(slurp(claude()),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"files\": {\n"
            "      \"args\": [\n"
            "        \"/\"\n"
            "      ],\n"
            "      \"command\": \"mcp-files\"\n"
            "    },\n"
            "    \"vosh-router\": {\n"
            "      \"auth\": {\n"
            "        \"token\": \"vk-0123456789abcdefghij\",\n"
            "        \"type\": \"bearer\"\n"
            "      },\n"
            "      \"url\": \"https://hosted.example.test/mcp\"\n"
            "    }\n"
            "  },\n"
            "  \"theme\": \"dark\"\n"
            "}\n");
  auto zed_doc = nlohmann::json::parse(slurp(zed()));
  EXPECT_EQ(zed_doc["context_servers"]["git"]["command"], "g");
  EXPECT_EQ(zed_doc["context_servers"]["vosh-router"]["url"], kUrl);
  EXPECT_EQ(zed_doc["theme"], "One");
  // Zed keeps its servers under "context_servers". An "mcpServers" key here would mean that the
  // wrong client's layout was used.
  EXPECT_FALSE(zed_doc.contains("mcpServers"));
  EXPECT_EQ(nlohmann::json::parse(slurp(chatgpt()))["mcpServers"]["vosh-router"]["url"], kUrl);

  // Status reads only the receipt's file, with that client's servers key.
  struct Step {
    const char* name;
    std::string text;
    ToolStatus want;
  };
  // A string URL equal to the installed one gives Routed and a different string gives Drifted.
  // Without a string URL under this client's own key the result is Disconnected, and that includes
  // text that does not parse, which is not reported as an error.
  const Step steps[] = {
      {"token changed",
       R"({"mcpServers": {"vosh-router": {"url": "https://hosted.example.test/mcp", "auth": {}}}})",
       ToolStatus::Routed},
      {"url changed", R"({"mcpServers": {"vosh-router": {"url": "https://x/mcp"}}})",
       ToolStatus::Drifted},
      {"server removed", R"({"mcpServers": {}})", ToolStatus::Disconnected},
      {"url not a string", R"({"mcpServers": {"vosh-router": {"url": 1}}})",
       ToolStatus::Disconnected},
      {"other client's key",
       R"({"context_servers": {"vosh-router": {"url": "https://hosted.example.test/mcp"}}})",
       ToolStatus::Disconnected},
      {"unparsable", "{ // no\n}", ToolStatus::Disconnected},
      {"empty", "", ToolStatus::Disconnected},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    put(claude(), s.text);
    EXPECT_EQ(status_of(connector_, r), s.want);
  }
  // The last step left the Claude file blank, so Routed can only come from the Zed file that this
  // copied receipt names.
  InstallReceipt on_zed = r;
  on_zed.config_path = zed();
  EXPECT_EQ(status_of(connector_, on_zed), ToolStatus::Routed);
  fs::remove(claude());
  EXPECT_EQ(status_of(connector_, r), ToolStatus::Disconnected);

  // A reconnect takes no snapshot and keeps the receipt's directory.
  put(claude(), claude_text);
  // The Zed and ChatGPT files are still wired from the first install at this point. Were they
  // snapshotted again, uninstall would bring back the wired text and the comparisons below would
  // fail.
  const InstallReceipt again = install_recorded(connector_, store, cfg_);
  EXPECT_EQ(again.backup_dir, r.backup_dir);
  uninstall_recorded(connector_, store, again);
  EXPECT_EQ(slurp(claude()), claude_text);
  EXPECT_EQ(slurp(zed()), zed_text);
  EXPECT_EQ(slurp(chatgpt()), "");
}

TEST_F(McpGenericTest, RefusedClientFiles) {
  // The second member is the expected message. Where it is empty, only the error type and path are
  // checked, and the parser's wording is left open.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"mcpServers": []})", "`mcpServers` must be a JSON object"},
      {R"(["mcpServers"])", "MCP config root must be a JSON object"},
      {"{\"mcpServers\": {},}", ""},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    // Claude comes before Cursor in the client order, so this file has already been rewritten by
    // the time the Cursor file is refused.
    put(claude(), "{}");
    put(cursor(), text);
    FakeStore store;
    auto r = connector_.install(cfg_, store);
    ASSERT_FALSE(r);
    const auto* e = r.error().get<VoshError::ConfigParse>();
    ASSERT_NE(e, nullptr) << r.error().debug();
    EXPECT_EQ(e->path, cursor());
    if (!message.empty()) {
      EXPECT_EQ(e->message, message);
    }
    EXPECT_EQ(slurp(cursor()), text);
    // The client written before it is put back, so the next install
    // snapshots the user's file rather than a half-wired one.
    EXPECT_EQ(slurp(claude()), "{}");
  }
}

TEST_F(McpGenericTest, UninstallRemovesTheEntryWhereThereIsNoSnapshot) {
  put(cursor(), "{}");
  auto store = store_in(home_);
  const InstallReceipt r = install_recorded(connector_, store, cfg_);
  // A wiring older than the record of its writes.
  fs::remove(store.written_path());

  // Clients added after the install have no snapshot under this tool.
  const std::string late =
      R"({"mcpServers": {"vosh-router": {"url": "x"}, "other": {"url": "y"}}, "z": 1})";
  put(chatgpt(), late);
  ::chmod(chatgpt().c_str(), 0640);
  put(claude(), "{ /* not plain JSON */ }");
  uninstall_recorded(connector_, store, r);
  EXPECT_EQ(slurp(cursor()), "{}");
  EXPECT_EQ(slurp(chatgpt()),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"other\": {\n"
            "      \"url\": \"y\"\n"
            "    }\n"
            "  },\n"
            "  \"z\": 1\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(chatgpt().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(slurp(claude()), "{ /* not plain JSON */ }");
}

}  // namespace
