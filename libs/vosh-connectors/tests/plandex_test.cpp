/*
 * Checks how the Plandex connector adds a provider and a model to custom-models.json, chooses the
 * account whose file it writes, and reads the file back as a status. Most tests use a file-backed
 * manifest store under the temporary home, and the fixture's install helper records each receipt
 * there for later installs. The two lists can also hold the user's own entries, so the tests pin
 * which elements are replaced, which are kept and where the new one goes. Broken files are
 * expected to give errors, while missing or changed entries give statuses.
 */
#include "plandex.hpp"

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

// Of these values only the port reaches the expected file, through the base URL. The key is left
// to the variable named in `apiKeyEnvVar`.
const vosh_core::ProxyConfig kCfg{"https://up.example.test", "vk-secret_1", 7878};
const std::string kBase = "http://127.0.0.1:7878/v1";

// The file an install writes where there was none.
const std::string kWrittenNew =
    "{\n"
    "  \"models\": [\n"
    "    {\n"
    "      \"defaultMaxConvoTokens\": 150000,\n"
    "      \"maxOutputTokens\": 32000,\n"
    "      \"maxTokens\": 200000,\n"
    "      \"modelId\": \"vosh-auto\",\n"
    "      \"preferredOutputFormat\": \"xml\",\n"
    "      \"providers\": [\n"
    "        {\n"
    "          \"customProvider\": \"vosh\",\n"
    "          \"modelName\": \"vosh-auto\",\n"
    "          \"provider\": \"custom\"\n"
    "        }\n"
    "      ],\n"
    "      \"publisher\": \"custom\",\n"
    "      \"reservedOutputTokens\": 16000\n"
    "    }\n"
    "  ],\n"
    "  \"providers\": [\n"
    "    {\n"
    "      \"apiKeyEnvVar\": \"VOSH_API_KEY\",\n"
    "      \"baseUrl\": \"http://127.0.0.1:7878/v1\",\n"
    "      \"name\": \"vosh\"\n"
    "    }\n"
    "  ]\n"
    "}\n";

class PlandexTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // Opened after the base set-up, because default_paths() takes no argument and still has to
    // resolve to the temporary home. The first test checks this through the backup directory,
    // which must lie under home_.
    auto store = vosh_manifest::FileManifestStore::default_paths();
    ASSERT_TRUE(store) << store.error().display();
    store_.emplace(std::move(*store));
  }
  fs::path plandex_home() const { return home_ / ".plandex-home-v2"; }
  fs::path accounts() const { return plandex_home() / "accounts"; }

  // Installs and then stores the receipt by reading the manifest, setting one entry and writing it
  // back, so entries of other tools survive. After a failed install the test has already failed,
  // and an empty receipt is returned because ASSERT cannot be used in a function with a result.
  InstallReceipt install_recorded() {
    auto r = connector_.install(kCfg, *store_);
    EXPECT_TRUE(r) << r.error().display();
    if (!r) return {};
    auto m = store_->read().value();
    m.tools["plandex"] = *r;
    EXPECT_TRUE(store_->write(m));
    return *r;
  }
  // On an error the test has failed already, and value_or avoids reading a value that is not
  // there. The Orphaned it gives instead is a status that no caller of this helper expects.
  ToolStatus status_of(const InstallReceipt& r) {
    auto s = connector_.status(r);
    EXPECT_TRUE(s) << s.error().display();
    return s.value_or(ToolStatus::Orphaned);
  }

  // Starts unset, since plandex_home() below assumes the default directory under home_.
  EnvVar plandex_home_var_{"PLANDEX_HOME", std::nullopt};
  PlandexConnector connector_;
  // Empty until SetUp fills it, as opening the store can fail. A fatal failure in SetUp makes
  // GoogleTest skip the test body, so the bodies may dereference this without a check.
  std::optional<vosh_manifest::FileManifestStore> store_;
};

// Nothing is recorded in the manifest here: status and uninstall work from the receipt they are
// given. The path is already known before the account directory exists.
TEST_F(PlandexTest, InstallIntoMissingFileCreatesTheDefaultAccount) {
  const fs::path file = accounts() / "default" / "custom-models.json";
  EXPECT_EQ(connector_.config_paths(), std::vector<fs::path>{file});
  auto r = connector_.install(kCfg, *store_);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(slurp(file), kWrittenNew);
  EXPECT_EQ(r->tool.str(), "plandex");
  EXPECT_EQ(r->config_path, file);
  EXPECT_EQ(r->proxy_base, kBase);
  EXPECT_EQ(r->backup_dir, home_ / ".vosh" / "backups" / "plandex");
  // Stored receipts hold this digest: it must not move.
  EXPECT_EQ(r->managed_hash, "871ce36c9ec56e7f26240fe1db5d9b7f7be4160f3c6131b7d36d9914a4461a80");
  // The literal above pins the value, and this pins how it is made: a SHA-256 of the canonical
  // text, which is built from the base URL and not from the file.
  EXPECT_EQ(vosh_core::sha256_hex(PlandexConnector::managed_canonical(kBase)), r->managed_hash);
  EXPECT_EQ(status_of(*r), ToolStatus::Routed);
  ASSERT_TRUE(connector_.uninstall(*r, *store_));
  // There was no file before the install, so uninstall has to remove it and not leave an empty
  // one. Status with the old receipt is then Disconnected and no error.
  EXPECT_FALSE(exists_nofollow(file));
  EXPECT_EQ(status_of(*r), ToolStatus::Disconnected);
}

TEST_F(PlandexTest, RealisticFileKeepsEverythingElse) {
  // The one account directory is used whatever its name; files and links beside it do not count.
  const fs::path account = accounts() / "acct-7f3a";
  const fs::path file = account / "custom-models.json";
  // Two `vosh` providers stand around another provider and a bare string, beside an earlier
  // `vosh-auto` model and a `modelPacks` member that install does not write.
  const std::string existing = R"({
 "$schema": "https://plandex.ai/schemas/custom-models.schema.json",
 "providers": [
  {
   "name": "vosh",
   "baseUrl": "http://127.0.0.1:1/v1"
  },
  {
   "name": "openrouter-eu",
   "baseUrl": "https://openrouter.example.test/api/v1",
   "apiKeyEnvVar": "OPENROUTER_API_KEY"
  },
  "stray",
  {
   "name": "vosh",
   "extra": 1
  }
 ],
 "models": [
  {
   "modelId": "gpt-4.1-mini",
   "publisher": "openai",
   "maxTokens": 1047576,
   "providers": [
    {
     "provider": "openrouter-eu",
     "modelName": "openai/gpt-4.1-mini"
    }
   ]
  },
  {
   "modelId": "vosh-auto",
   "maxTokens": 1
  }
 ],
 "modelPacks": [
  {
   "name": "daily",
   "planner": "gpt-4.1-mini"
  }
 ]
})";
  put(file, existing);
  put(accounts() / "auth.json", "{}");
  // If the link were counted there would be two accounts, and the install would be refused as in
  // SeveralAccountsAreRefused.
  fs::create_directory_symlink(account, accounts() / "current");

  const InstallReceipt r = install_recorded();
  EXPECT_EQ(r.config_path, file);
  const std::string written = slurp(file);
  // Both `vosh` providers go, even the one that has only `extra`, and one new entry is put at the
  // end, so four elements become three. "stray" is no object with a name to match and stays in
  // place. The old `vosh-auto` model is replaced in the same way, its maxTokens of 1 giving way to
  // 200000. Lists keep their order, while object keys are sorted.
  EXPECT_EQ(written,
            "{\n"
            "  \"$schema\": \"https://plandex.ai/schemas/custom-models.schema.json\",\n"
            "  \"modelPacks\": [\n"
            "    {\n"
            "      \"name\": \"daily\",\n"
            "      \"planner\": \"gpt-4.1-mini\"\n"
            "    }\n"
            "  ],\n"
            "  \"models\": [\n"
            "    {\n"
            "      \"maxTokens\": 1047576,\n"
            "      \"modelId\": \"gpt-4.1-mini\",\n"
            "      \"providers\": [\n"
            "        {\n"
            "          \"modelName\": \"openai/gpt-4.1-mini\",\n"
            "          \"provider\": \"openrouter-eu\"\n"
            "        }\n"
            "      ],\n"
            "      \"publisher\": \"openai\"\n"
            "    },\n"
            "    {\n"
            "      \"defaultMaxConvoTokens\": 150000,\n"
            "      \"maxOutputTokens\": 32000,\n"
            "      \"maxTokens\": 200000,\n"
            "      \"modelId\": \"vosh-auto\",\n"
            "      \"preferredOutputFormat\": \"xml\",\n"
            "      \"providers\": [\n"
            "        {\n"
            "          \"customProvider\": \"vosh\",\n"
            "          \"modelName\": \"vosh-auto\",\n"
            "          \"provider\": \"custom\"\n"
            "        }\n"
            "      ],\n"
            "      \"publisher\": \"custom\",\n"
            "      \"reservedOutputTokens\": 16000\n"
            "    }\n"
            "  ],\n"
            "  \"providers\": [\n"
            "    {\n"
            "      \"apiKeyEnvVar\": \"OPENROUTER_API_KEY\",\n"
            "      \"baseUrl\": \"https://openrouter.example.test/api/v1\",\n"
            "      \"name\": \"openrouter-eu\"\n"
            "    },\n"
            "    \"stray\",\n"
            "    {\n"
            "      \"apiKeyEnvVar\": \"VOSH_API_KEY\",\n"
            "      \"baseUrl\": \"http://127.0.0.1:7878/v1\",\n"
            "      \"name\": \"vosh\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(status_of(r), ToolStatus::Routed);

  // A second install gives the same file and digest, and keeps the first snapshot.
  const InstallReceipt again = install_recorded();
  EXPECT_EQ(slurp(file), written);
  EXPECT_EQ(again.managed_hash, r.managed_hash);
  ASSERT_TRUE(connector_.uninstall(again, *store_));
  // The original one-space indent and key order are back. Removing the entries from the rewritten
  // JSON could not give that, so the text has to come from the snapshot.
  EXPECT_EQ(slurp(file), existing);
}

TEST_F(PlandexTest, StatusFollowsTheCanonicalFields) {
  const InstallReceipt r = install_recorded();
  const fs::path file = r.config_path;
  const json installed = json::parse(slurp(file));
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    ToolStatus want;
  };
  // The explicit reference type matters: without it the lambda would return a copy and the edits
  // would be lost. Index 0 is right because the file was made from nothing and holds one model and
  // one provider.
  auto model = [](json& d) -> json& { return d["models"][0]; };
  // Disconnected means that the provider or the model entry cannot be found. When both are there
  // but a compared field differs, the status is Drifted, and here that includes a base URL that is
  // missing altogether. 200000.0 equals 200000 as a number but is parsed as a floating-point
  // value, so the type counts as well. Fields outside the comparison, such as `publisher`, may
  // change freely.
  const Case cases[] = {
      {"publisher, key variable and inner provider edited",
       [&](json& d) {
         model(d)["publisher"] = "openai";
         d["providers"][0]["apiKeyEnvVar"] = "OTHER";
         model(d)["providers"][0]["provider"] = "openrouter";
       },
       ToolStatus::Routed},
      {"maxTokens lowered", [&](json& d) { model(d)["maxTokens"] = 100000; }, ToolStatus::Drifted},
      {"maxTokens as a fraction", [&](json& d) { model(d)["maxTokens"] = 200000.0; },
       ToolStatus::Drifted},
      {"base changed", [](json& d) { d["providers"][0]["baseUrl"] = "http://h/v1"; },
       ToolStatus::Drifted},
      {"base removed", [](json& d) { d["providers"][0].erase("baseUrl"); }, ToolStatus::Drifted},
      {"inner providers emptied", [&](json& d) { model(d)["providers"] = json::array(); },
       ToolStatus::Drifted},
      {"provider removed", [](json& d) { d["providers"] = json::array(); },
       ToolStatus::Disconnected},
      {"model removed", [](json& d) { d["models"] = json::array({"x"}); },
       ToolStatus::Disconnected},
      {"models an object", [](json& d) { d["models"] = json::object(); }, ToolStatus::Disconnected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that edits do not add up.
    json doc = installed;
    c.edit(doc);
    put(file, doc.dump(2));
    EXPECT_EQ(status_of(r), c.want);
  }
  // The limits are read as signed 64-bit integers: a huge one is no limit at all.
  json doc = installed;
  // 2^63 is 9223372036854775808, one above the largest signed 64-bit integer, so the parser can
  // hold it only as unsigned.
  model(doc)["maxTokens"] = std::uint64_t{1} << 63;
  put(file, doc.dump());
  EXPECT_EQ(status_of(r), ToolStatus::Drifted);

  // Blank text counts as a document with nothing wired, unlike the malformed text below.
  put(file, " \n");
  EXPECT_EQ(status_of(r), ToolStatus::Disconnected);
  // Faults of the file are errors of their own, not statuses.
  put(file, "{\"models\": [,]}");
  auto bad = connector_.status(r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), VoshError::Kind::Other);
  // Only the start is compared, so the test does not depend on how the JSON parser words the
  // fault.
  EXPECT_TRUE(bad.error().display().starts_with("plandex custom-models.json parse failed: "))
      << bad.error().display();
  put(file, "[]");
  EXPECT_EQ(connector_.status(r).error().display(),
            "plandex custom-models.json root is not an object");
}

// Blank files and wrongly typed lists are accepted and end up the same as a fresh install, so
// whatever those members held is dropped. Text that is not strict JSON, or whose root is no
// object, is refused with the file unchanged.
TEST_F(PlandexTest, FilesInstallOrAreRefused) {
  FakeStore store;
  const fs::path file = accounts() / "default" / "custom-models.json";
  // Members of the wrong type become arrays holding only the new entry.
  for (const char* bytes : {"  \n\t", R"({"providers": {"vosh": {}}, "models": "x"})",
                            R"({"providers": 3, "models": null})"}) {
    SCOPED_TRACE(bytes);
    put(file, bytes);
    ASSERT_TRUE(connector_.install(kCfg, store));
    EXPECT_EQ(slurp(file), kWrittenNew);
  }
  // A trailing comma and a line comment are refused like other syntax errors. Rewriting such a
  // file as plain JSON would lose the user's comment.
  const std::pair<const char*, const char*> refused[] = {
      {"{\"a\": 1,}", "plandex custom-models.json parse failed: "},
      {"// note\n{}", "plandex custom-models.json parse failed: "},
      {"[]", "plandex custom-models.json root is not an object"},
      {"\"x\"", "plandex custom-models.json root is not an object"},
  };
  for (const auto& [bytes, message] : refused) {
    SCOPED_TRACE(bytes);
    put(file, bytes);
    auto r = connector_.install(kCfg, store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VoshError::Kind::Other);
    EXPECT_TRUE(r.error().display().starts_with(message)) << r.error().display();
    EXPECT_EQ(slurp(file), bytes);
  }
  // The byte 0xff cannot occur in UTF-8. The file therefore fails as unreadable text, with kind
  // Io, and not as a parse fault, which has kind Other.
  put(file, "{\"x\": \"\xff\"}");
  auto io = connector_.install(kCfg, store);
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind(), VoshError::Kind::Io);
}

TEST_F(PlandexTest, SeveralAccountsAreRefused) {
  fs::create_directories(accounts() / "a");
  fs::create_directories(accounts() / "b");
  auto r = connector_.install(kCfg, *store_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "plandex has 2 accounts under " + vosh_core::display_path(accounts()) +
                "; cannot pick one automatically. Connect Plandex manually or sign out of extra "
                "accounts.");
  // The refusal comes before the snapshot, so not even the backup directory is made.
  EXPECT_FALSE(exists_nofollow(home_ / ".vosh" / "backups" / "plandex"));
  // With two candidates there is no single file to name, so the list is empty and holds no guess.
  EXPECT_EQ(connector_.config_paths(), std::vector<fs::path>{});
  // Still detected, pointing at the accounts directory.
  auto d = connector_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->config_path, accounts());
  EXPECT_EQ(d->name, "Plandex");
}

// Status has to go by the path in the receipt. If it worked the path out afresh, the second
// directory would make the choice ambiguous and the wired file would no longer be seen.
TEST_F(PlandexTest, StatusKeepsTheReceiptsFileWhenAnAccountAppears) {
  fs::create_directories(accounts() / "first");
  const InstallReceipt r = install_recorded();
  EXPECT_EQ(r.config_path, accounts() / "first" / "custom-models.json");
  fs::create_directories(accounts() / "second");
  EXPECT_EQ(status_of(r), ToolStatus::Routed);
}

TEST_F(PlandexTest, AccountThatAppearsLaterIsSnapshottedBeforeItIsWritten) {
  // Wired before signing in, then an account directory with its own file appears.
  install_recorded();
  const fs::path account_file = accounts() / "acct" / "custom-models.json";
  const std::string users = R"({"models": [{"modelId": "mine"}]})";
  // Takes away the first wired file with its directory, which leaves `acct` as the one account for
  // the next install to choose.
  fs::remove_all(accounts() / "default");
  put(account_file, users);
  // The manifest still holds the receipt for the old path, where there was no file at first. If
  // that backup were reused for the new path, uninstall would have nothing from which to restore
  // the user's file.
  const InstallReceipt moved = install_recorded();
  EXPECT_EQ(moved.config_path, account_file);
  EXPECT_EQ(status_of(moved), ToolStatus::Routed);
  ASSERT_TRUE(connector_.uninstall(moved, *store_));
  EXPECT_EQ(slurp(account_file), users);
}

TEST_F(PlandexTest, HomeVariableAndDetection) {
  EXPECT_EQ(connector_.detect().value(), std::nullopt);
  EXPECT_EQ(connector_.status(std::nullopt).value(), ToolStatus::Orphaned);
  const fs::path bin = home_ / "bin";
  // The program `pdx` on PATH is enough to be found; without a receipt that gives Unconfigured
  // where it was Orphaned before.
  put(bin / "pdx", "");
  path_var_.set(bin.string());
  EXPECT_EQ(connector_.status(std::nullopt).value(), ToolStatus::Unconfigured);
  // PATH is unset again, so that the hit below can come only from the directory.
  path_var_.set(std::nullopt);

  // PLANDEX_HOME is the home itself, without ".plandex-home-v2"; its existence detects the tool.
  const fs::path custom = home_ / "ph";
  plandex_home_var_.set(custom.string());
  EXPECT_EQ(connector_.detect().value(), std::nullopt);
  // The variable alone found nothing while its directory was missing. An empty directory is
  // enough, and the path then falls back to the `default` account, as in a first install.
  fs::create_directories(custom);
  auto d = connector_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->config_path, custom / "accounts" / "default" / "custom-models.json");
  auto r = connector_.install(kCfg, *store_);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->config_path, custom / "accounts" / "default" / "custom-models.json");
  plandex_home_var_.set("");
  // An empty value is taken as it stands and not as unset, so the path becomes relative. It is
  // only asked for, since an install would write into the working directory.
  EXPECT_EQ(PlandexConnector::config_path(), fs::path("accounts/default/custom-models.json"));
}

}  // namespace
