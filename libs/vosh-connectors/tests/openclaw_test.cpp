/*
 * Follows the OpenClaw connector from choosing its config path to uninstalling. Install reads
 * JSON5, sets one provider and the primary model, and writes standard JSON. The receipt holds a
 * digest of a few chosen fields, and status compares the file's present fields with it. A repeated
 * install has to find the earlier receipt in the manifest, so the fixture records it there after
 * installing. Tests that look only at written text or at errors can pass a FakeStore instead.
 */
#include "openclaw.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector_support.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_manifest/store.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using nlohmann::json;
using vosh_core::InstallReceipt;
using vosh_core::ToolStatus;
using vosh_core::VoshError;

namespace {

const vosh_core::ProxyConfig kCfg{"https://up.example.test", "vk-secret_1", 7878};
const std::string kBase = "http://127.0.0.1:7878/v1";

// The file an install writes where there was none.
const std::string kWrittenNew =
    "{\n"
    "  \"agents\": {\n"
    "    \"defaults\": {\n"
    "      \"model\": {\n"
    "        \"primary\": \"vosh/vosh-auto\"\n"
    "      }\n"
    "    }\n"
    "  },\n"
    "  \"models\": {\n"
    "    \"providers\": {\n"
    "      \"vosh\": {\n"
    "        \"api\": \"openai-completions\",\n"
    "        \"apiKey\": \"fwod-mkeob\",\n"
    "        \"baseUrl\": \"http://127.0.0.1:7878/v1\",\n"
    "        \"models\": [\n"
    "          {\n"
    "            \"contextWindow\": 200000,\n"
    "            \"id\": \"vosh-auto\",\n"
    "            \"maxTokens\": 8192,\n"
    "            \"name\": \"Vosh Stirrow\"\n"
    "          },\n"
    "          {\n"
    "            \"contextWindow\": 200000,\n"
    "            \"id\": \"vosh-fast\",\n"
    "            \"maxTokens\": 8192,\n"
    "            \"name\": \"Vosh Zipwell\"\n"
    "          },\n"
    "          {\n"
    "            \"contextWindow\": 200000,\n"
    "            \"id\": \"vosh-standard\",\n"
    "            \"maxTokens\": 8192,\n"
    "            \"name\": \"Vosh Tarrabel\"\n"
    "          },\n"
    "          {\n"
    "            \"contextWindow\": 200000,\n"
    "            \"id\": \"vosh-reasoning\",\n"
    "            \"maxTokens\": 8192,\n"
    "            \"name\": \"Vosh Pondrel\"\n"
    "          }\n"
    "        ]\n"
    "      }\n"
    "    }\n"
    "  }\n"
    "}\n";

class OpenClawTest : public TempHome {
 protected:
  // The store is opened after the base set-up, so that its default paths fall inside the temporary
  // home; the backup directory checked below lies under home_. It is held in an optional because
  // it cannot be built before then.
  void SetUp() override {
    TempHome::SetUp();
    auto store = vosh_manifest::FileManifestStore::default_paths();
    ASSERT_TRUE(store) << store.error().display();
    store_.emplace(std::move(*store));
  }
  fs::path config() const { return home_ / ".openclaw" / "openclaw.json"; }

  // Installs and then writes the receipt into the manifest, where the next install can find it and
  // keep the first backup directory. If the install fails, the failure is reported and an empty
  // receipt is returned, so callers go on with default values.
  InstallReceipt install_recorded() {
    auto r = connector_.install(kCfg, *store_);
    EXPECT_TRUE(r) << r.error().display();
    if (!r) return {};
    // The manifest is read, changed and written back, so entries of other tools would be kept.
    auto m = store_->read().value();
    m.tools["openclaw"] = *r;
    EXPECT_TRUE(store_->write(m));
    return *r;
  }
  // An error is reported as a failure and then turned into Orphaned. No caller of this helper
  // expects that value, so an error cannot pass for a correct status.
  ToolStatus status_of(const InstallReceipt& r) {
    auto s = connector_.status(r);
    EXPECT_TRUE(s) << s.error().display();
    return s.value_or(ToolStatus::Orphaned);
  }

  // These three start out unset. Otherwise a value from the developer's own shell could lead the
  // tests to a config outside the temporary home.
  EnvVar config_var_{"OPENCLAW_CONFIG_PATH", std::nullopt};
  EnvVar state_var_{"OPENCLAW_STATE_DIR", std::nullopt};
  EnvVar home_var2_{"OPENCLAW_HOME", std::nullopt};
  OpenClawConnector connector_;
  std::optional<vosh_manifest::FileManifestStore> store_;
};

TEST_F(OpenClawTest, PathRules) {
  struct Case {
    std::optional<std::string> config, state, home;
    fs::path want;
  };
  // The config variable wins and is used as the full path. Next comes the state directory, to
  // which "openclaw.json" is added, then the home variable, to which ".openclaw/openclaw.json" is
  // added, and last the user's home. With "/s" and "/h" both set, the result is
  // "/s/openclaw.json".
  const Case cases[] = {
      {"/c/x.json5", "/s", "/h", "/c/x.json5"},
      {std::nullopt, "/s", "/h", "/s/openclaw.json"},
      {std::nullopt, std::nullopt, "/h", "/h/.openclaw/openclaw.json"},
      {std::nullopt, std::nullopt, std::nullopt, home_ / ".openclaw" / "openclaw.json"},
      // Empty values are set values.
      {"", "/s", std::nullopt, ""},
      {std::nullopt, "", "/h", "openclaw.json"},
      {std::nullopt, std::nullopt, "", ".openclaw/openclaw.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.string());
    // All three are assigned on each pass, including the unset ones, so nothing carries over from
    // the case before.
    config_var_.set(c.config);
    state_var_.set(c.state);
    home_var2_.set(c.home);
    EXPECT_EQ(OpenClawConnector::config_path(), c.want);
    EXPECT_EQ(connector_.config_paths(), std::vector<fs::path>{c.want});
  }
}

TEST_F(OpenClawTest, InstallIntoMissingFileAndUninstallRemovesIt) {
  // The receipt is not recorded in the manifest here. Uninstall has to manage with the receipt it
  // is given and the store.
  auto r = connector_.install(kCfg, *store_);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(slurp(config()), kWrittenNew);
  EXPECT_EQ(r->tool.str(), "openclaw");
  EXPECT_EQ(r->config_path, config());
  EXPECT_EQ(r->proxy_base, kBase);
  EXPECT_EQ(r->backup_dir, home_ / ".vosh" / "backups" / "openclaw");
  // Stored receipts hold this digest: it must not move.
  EXPECT_EQ(r->managed_hash, "35e203360dc416f6105a301ee7c1db31b532b9f7cb07976c0dec7bfe0e8ed20a");
  // Ties the digest to the canonical text. If the fixed digest above stops matching while this
  // still holds, it is the canonical text or the hash function that has changed, not the way
  // install uses them.
  EXPECT_EQ(vosh_core::sha256_hex(OpenClawConnector::managed_canonical(kBase)), r->managed_hash);
  EXPECT_EQ(status_of(*r), ToolStatus::Routed);
  ASSERT_TRUE(connector_.uninstall(*r, *store_));
  EXPECT_FALSE(exists_nofollow(config()));
  // The file is gone after uninstall, and an old receipt then reads as Disconnected, not as an
  // error.
  EXPECT_EQ(status_of(*r), ToolStatus::Disconnected);
}

TEST_F(OpenClawTest, Json5FileBecomesStandardJsonAndComesBack) {
  // Uses forms that plain JSON forbids: comments, bare keys, single quotes, trailing commas, a
  // hexadecimal number and a fraction without a leading digit. After install 0x4 has to read 4 and
  // .5 has to read 0.5. The "vosh" provider has a "headers" member that must not survive, while
  // the "fallbacks" beside the primary model must.
  const std::string existing = R"(// OpenClaw settings
{
  gateway: { port: 18789, mode: 'local', },
  agents: {
    defaults: {
      workspace: "~/.openclaw/workspace",
      model: { primary: 'anthropic/claude-opus-4', fallbacks: ['openai/gpt-5',], },
      maxConcurrent: 0x4,
    },
  },
  /* providers the user set up */
  models: {
    mode: 'merge',
    providers: {
      ollama: { baseUrl: 'http://127.0.0.1:11434/v1', api: 'openai-completions', models: [], },
      vosh: { baseUrl: 'old', headers: { 'X-Team': 'core' } },
    },
  },
  temperature: .5,
}
)";
  put(config(), existing);
  const InstallReceipt r = install_recorded();
  // Comments and JSON5 forms are gone, every value is kept, "vosh" is replaced whole.
  EXPECT_EQ(slurp(config()),
            "{\n"
            "  \"agents\": {\n"
            "    \"defaults\": {\n"
            "      \"maxConcurrent\": 4,\n"
            "      \"model\": {\n"
            "        \"fallbacks\": [\n"
            "          \"openai/gpt-5\"\n"
            "        ],\n"
            "        \"primary\": \"vosh/vosh-auto\"\n"
            "      },\n"
            "      \"workspace\": \"~/.openclaw/workspace\"\n"
            "    }\n"
            "  },\n"
            "  \"gateway\": {\n"
            "    \"mode\": \"local\",\n"
            "    \"port\": 18789\n"
            "  },\n"
            "  \"models\": {\n"
            "    \"mode\": \"merge\",\n"
            "    \"providers\": {\n"
            "      \"ollama\": {\n"
            "        \"api\": \"openai-completions\",\n"
            "        \"baseUrl\": \"http://127.0.0.1:11434/v1\",\n"
            "        \"models\": []\n"
            "      },\n"
            "      \"vosh\": {\n"
            "        \"api\": \"openai-completions\",\n"
            "        \"apiKey\": \"fwod-mkeob\",\n"
            "        \"baseUrl\": \"http://127.0.0.1:7878/v1\",\n"
            "        \"models\": [\n"
            "          {\n"
            "            \"contextWindow\": 200000,\n"
            "            \"id\": \"vosh-auto\",\n"
            "            \"maxTokens\": 8192,\n"
            "            \"name\": \"Vosh Stirrow\"\n"
            "          },\n"
            "          {\n"
            "            \"contextWindow\": 200000,\n"
            "            \"id\": \"vosh-fast\",\n"
            "            \"maxTokens\": 8192,\n"
            "            \"name\": \"Vosh Zipwell\"\n"
            "          },\n"
            "          {\n"
            "            \"contextWindow\": 200000,\n"
            "            \"id\": \"vosh-standard\",\n"
            "            \"maxTokens\": 8192,\n"
            "            \"name\": \"Vosh Tarrabel\"\n"
            "          },\n"
            "          {\n"
            "            \"contextWindow\": 200000,\n"
            "            \"id\": \"vosh-reasoning\",\n"
            "            \"maxTokens\": 8192,\n"
            "            \"name\": \"Vosh Pondrel\"\n"
            "          }\n"
            "        ]\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"temperature\": 0.5\n"
            "}\n");
  // json::accept takes no comments or trailing commas by default, so this shows that the result is
  // standard JSON.
  EXPECT_TRUE(json::accept(slurp(config())));
  EXPECT_EQ(status_of(r), ToolStatus::Routed);
  // A reconnect reuses the first snapshot, so uninstall brings back the JSON5 text.
  const InstallReceipt again = install_recorded();
  EXPECT_EQ(again.backup_dir, r.backup_dir);
  ASSERT_TRUE(connector_.uninstall(again, *store_));
  EXPECT_EQ(slurp(config()), existing);
}

TEST_F(OpenClawTest, ANegativeZeroKeepsItsSign) {
  // An integer type has no negative zero, so reading -0 as a plain integer would lose the sign.
  // The sign has to survive for both -0 and -0.0, while +0 becomes a plain 0.
  put(config(), "{ temperature: -0, seed: +0, top_p: -0.0 }");
  install_recorded();
  const std::string written = slurp(config());
  // The comma and newline are part of the pattern, so "-0.0" cannot pass for "-0". Keys are
  // written in sorted order, which puts "top_p" last and explains why its pattern has no comma.
  EXPECT_NE(written.find("\"temperature\": -0,\n"), std::string::npos) << written;
  EXPECT_NE(written.find("\"seed\": 0,\n"), std::string::npos) << written;
  EXPECT_NE(written.find("\"top_p\": -0.0\n"), std::string::npos) << written;
}

TEST_F(OpenClawTest, MembersOfTheWrongTypeAreReplaced) {
  FakeStore store;
  // "models" is an array and "model" a string, where install needs objects. Both are replaced, not
  // reported as errors, and the unrelated "keep" stays.
  put(config(), R"({models: [1], agents: {defaults: {model: 'gpt'}}, keep: true})");
  ASSERT_TRUE(connector_.install(kCfg, store));
  const json doc = json::parse(slurp(config()));
  EXPECT_EQ(doc["agents"],
            json::parse(R"({"defaults": {"model": {"primary": "vosh/vosh-auto"}}})"));
  // A size of one shows that nothing from the old array was carried into the new object.
  EXPECT_EQ(doc["models"].size(), 1u);
  EXPECT_EQ(doc["models"]["providers"].size(), 1u);
  EXPECT_EQ(doc["keep"], true);

  // A file with only white space must give the same text as a missing one.
  put(config(), " \n\t");
  ASSERT_TRUE(connector_.install(kCfg, store));
  EXPECT_EQ(slurp(config()), kWrittenNew);
}

TEST_F(OpenClawTest, StatusFollowsTheCanonicalFields) {
  const InstallReceipt r = install_recorded();
  const json installed = json::parse(slurp(config()));
  struct Case {
    const char* name;
    // Each edit gets a fresh copy of the installed document, so the cases cannot affect one
    // another.
    std::function<void(json&)> edit;
    ToolStatus want;
  };
  // The return type has to be written out. A lambda with a deduced type would return a copy, and
  // the edits below would never reach the document.
  auto vosh = [](json& d) -> json& { return d["models"]["providers"]["vosh"]; };
  // The compared fields are the provider's api and baseUrl, the model ids in their order, and the
  // primary model. Names, limits and the API key are ignored, and so is a model without an id.
  // Swapping the first two models is drift although the set of ids is the same. A "vosh" member of
  // the wrong type is still present and counts as Drifted; only when it is gone, or "providers" is
  // not an object, is the result Disconnected.
  const Case cases[] = {
      {"key, names and limits edited",
       [&](json& d) {
         vosh(d)["apiKey"] = "sk-other";
         vosh(d)["models"][0]["name"] = "Mine";
         vosh(d)["models"][1]["contextWindow"] = 1;
         vosh(d)["models"][2]["maxTokens"] = 1;
       },
       ToolStatus::Routed},
      {"model without an id added",
       [&](json& d) {
         vosh(d)["models"].push_back({{"name", "x"}});
       },
       ToolStatus::Routed},
      {"tier removed", [&](json& d) { vosh(d)["models"].erase(3); }, ToolStatus::Drifted},
      {"tiers reordered", [&](json& d) { std::swap(vosh(d)["models"][0], vosh(d)["models"][1]); },
       ToolStatus::Drifted},
      {"primary changed", [](json& d) { d["agents"]["defaults"]["model"]["primary"] = "x/y"; },
       ToolStatus::Drifted},
      {"primary removed", [](json& d) { d["agents"] = json::object(); }, ToolStatus::Drifted},
      {"api edited", [&](json& d) { vosh(d)["api"] = "openai-responses"; }, ToolStatus::Drifted},
      {"base edited", [&](json& d) { vosh(d)["baseUrl"] = "http://127.0.0.1:1/v1"; },
       ToolStatus::Drifted},
      {"vosh a string", [&](json& d) { vosh(d) = "x"; }, ToolStatus::Drifted},
      {"vosh deleted", [](json& d) { d["models"]["providers"].erase("vosh"); },
       ToolStatus::Disconnected},
      {"providers an array", [](json& d) { d["models"]["providers"] = json::array(); },
       ToolStatus::Disconnected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = installed;
    c.edit(doc);
    put(config(), doc.dump(2));
    EXPECT_EQ(status_of(r), c.want);
  }
  // The tool's own JSON5 edits are read as such.
  put(config(),
      "// edited by hand\n{models: {providers: {vosh: {api: 'openai-completions', "
      "baseUrl: 'http://127.0.0.1:7878/v1', models: [{id: 'vosh-auto'}, {id: "
      "'vosh-fast'}, {id: 'vosh-standard'}, {id: 'vosh-reasoning',},],},},},\n"
      "agents: {defaults: {model: {primary: 'vosh/vosh-auto'}}}}");
  // This text has no API key, names or limits, and its members are in another order, but the
  // compared fields all match.
  EXPECT_EQ(status_of(r), ToolStatus::Routed);
  // A blank file holds no provider, so it is Disconnected and not a parse error.
  put(config(), "\n");
  EXPECT_EQ(status_of(r), ToolStatus::Disconnected);
}

TEST_F(OpenClawTest, ReadFaultsAreErrors) {
  FakeStore store;
  // This install goes through the real store and only supplies a valid receipt for the status
  // calls. The installs in the loop are expected to fail and use the fake one.
  const InstallReceipt r = install_recorded();
  struct Case {
    const char* bytes;
    const char* message;
  };
  // Positions count from one: in "{a: }" the closing brace is the fifth character, hence column 5.
  // The last two texts are valid JSON5, but their root is not an object, which has a message of
  // its own.
  const Case cases[] = {
      {"{a: }", "openclaw config JSON5 parse failed: unexpected character '}' at line 1 column 5"},
      {"{a: NaN}",
       "openclaw config JSON5 parse failed: NaN and Infinity have no JSON form at "
       "line 1 column 5"},
      {"[]", "openclaw config root is not a JSON object"},
      {"'text'", "openclaw config root is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    put(config(), c.bytes);
    auto i = connector_.install(kCfg, store);
    ASSERT_FALSE(i);
    EXPECT_EQ(i.error().kind(), VoshError::Kind::Other);
    EXPECT_EQ(i.error().display(), c.message);
    // The file is checked after the failed install, since a refusal must not alter it.
    EXPECT_EQ(slurp(config()), c.bytes);
    auto s = connector_.status(r);
    ASSERT_FALSE(s);
    // Status fails with the same message as install, so both describe a broken file in the same
    // way. It must not fall back to Disconnected here.
    EXPECT_EQ(s.error().display(), c.message);
  }
  // The byte 0xff cannot occur in UTF-8. This counts as a fault in reading the file, so the kind
  // is Io and not the Other used for parse errors.
  put(config(), "{a: '\xff'}");
  EXPECT_EQ(connector_.install(kCfg, store).error().kind(), VoshError::Kind::Io);
  EXPECT_EQ(connector_.status(r).error().kind(), VoshError::Kind::Io);
}

TEST_F(OpenClawTest, Detection) {
  EXPECT_EQ(connector_.detect().value(), std::nullopt);
  EXPECT_EQ(connector_.status(std::nullopt).value(), ToolStatus::Orphaned);
  const fs::path bin = home_ / "bin";
  put(bin / "openclaw", "");
  // The program on the search path is enough for detection, even though the config file does not
  // exist yet.
  path_var_.set(bin.string());
  auto d = connector_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id.str(), "openclaw");
  EXPECT_EQ(d->name, "OpenClaw");
  EXPECT_EQ(d->config_path, config());
  // Takes the program away again, so that the remaining checks depend on the config file alone.
  path_var_.set(std::nullopt);
  state_var_.set((home_ / "state").string());
  // A state directory that is named but has no file in it does not count as an installation.
  EXPECT_EQ(connector_.detect().value(), std::nullopt);
  put(home_ / "state" / "openclaw.json", "{}");
  // Once the file exists at the redirected path, detection succeeds, and without a receipt that
  // means Unconfigured.
  EXPECT_EQ(connector_.status(std::nullopt).value(), ToolStatus::Unconfigured);
}

}  // namespace
