/*
 * Tests a connector that spreads its wiring over two files: a JSON provider document holding the
 * router's address, and two root keys in config.yaml that select that provider and its model. The
 * text tests check the generated document, its hash and the line-based YAML edit without touching
 * a disk. The fixture tests then run install, status and uninstall below home_. Status depends on
 * the provider document alone, whereas uninstall has to put both files back, and stops if the YAML
 * cannot be restored.
 */
#include "goose.hpp"

#include <gtest/gtest.h>

#include "connector_support.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_core/json.hpp"
#include "wiring_support.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using vosh_core::ToolStatus;

namespace {

const std::string PROVIDER_URL = "http://127.0.0.1:7878/v1/chat/completions";
// This is the two-space dump with sorted keys plus a final newline. The installed file is compared
// with it byte for byte, so a new member must be added here at its alphabetical place.
const std::string PROVIDER_DOC =
    "{\n"
    "  \"api_key_env\": \"VOSH_API_KEY\",\n"
    "  \"base_url\": \"http://127.0.0.1:7878/v1/chat/completions\",\n"
    "  \"description\": \"Vosh Router (Stirrow) \u2014 smart cross-provider routing.\",\n"
    "  \"display_name\": \"Vosh\",\n"
    "  \"engine\": \"openai\",\n"
    "  \"models\": [\n"
    "    {\n"
    "      \"context_limit\": 200000,\n"
    "      \"name\": \"vosh-auto\"\n"
    "    }\n"
    "  ],\n"
    "  \"name\": \"vosh\",\n"
    "  \"requires_auth\": true,\n"
    "  \"supports_streaming\": true\n"
    "}\n";
const std::string KEYS = "GOOSE_PROVIDER: \"vosh\"\nGOOSE_MODEL: \"vosh-auto\"\n";

// Combines three things the edit has to cope with: CRLF line ends, a value on the line below its
// key, and no newline at the end. The expected result has LF throughout, one line per key and a
// final newline.
const std::string USER_YAML =
    "# goose config\r\n"
    "extensions:\r\n"
    "  developer:\r\n"
    "    enabled: true\r\n"
    "GOOSE_PROVIDER: openai\r\n"
    "GOOSE_MODEL:\r\n"
    "  gpt-4o\r\n"
    "GOOSE_MODE: smart_approve";

class GooseTest : public TempHome {
 protected:
  GooseConnector goose_;
  fs::path dir_() const { return home_ / ".config" / "goose"; }
  fs::path yaml_() const { return dir_() / "config.yaml"; }
  fs::path provider_() const { return dir_() / "custom_providers" / "vosh.json"; }
};

TEST(GooseText, ProviderDocumentAndHash) {
  EXPECT_EQ(GooseConnector::provider_base_url(7878), PROVIDER_URL);
  EXPECT_EQ(GooseConnector::provider_json(PROVIDER_URL).dump(2) + "\n", PROVIDER_DOC);
  EXPECT_EQ(
      GooseConnector::managed_block_hash(PROVIDER_URL),
      vosh_core::sha256_hex("goose.provider.vosh.base_url=" + PROVIDER_URL + ";model=vosh-auto"));
}

// The edit works on lines, not on a parsed tree, so comments and the order of other keys survive.
// A match is `K:` at column 0. The first match is rewritten where it stands, later ones are
// removed, and without a match the key is appended at the end.
TEST(GooseText, UpsertRootKeyLineByLine) {
  struct Case {
    const char* what;
    const char* before;
    const char* after;
  };
  // An anchor on any removed value moves to the line that is kept. From `K: a`, `K: &m b`, `model:
  // *m` the second line goes, but its `&m` ends up in `K: &m v`; otherwise `*m` would refer to
  // nothing. An anchor inside a sequence item belongs to the item and goes with it.
  const Case cases[] = {
      {"empty text", "", "K: v\n"},
      {"replaced in place, later matches dropped", "a: 1\nb: 2\nK: old\nc: 3\nK: again\n",
       "a: 1\nb: 2\nK: v\nc: 3\n"},
      {"indented and comment lines are no match", "m:\n  K: x\n# K: y\n",
       "m:\n  K: x\n# K: y\nK: v\n"},
      {"longer key is no match", "K_EXTRA: 1\n", "K_EXTRA: 1\nK: v\n"},
      {"value without space still matches", "K:old\n", "K: v\n"},
      {"CRLF and no final newline", "a: 1\r\nK: old\r\nb: 2", "a: 1\nK: v\nb: 2\n"},
      {"lone CR stays", "a: 1\rx\n", "a: 1\rx\nK: v\n"},
      {"trailing empty lines stay", "K: old\n\n\n", "K: v\n\n\n"},
      // The old block value's lines go with it, else they would hang under
      // the new one-line value.
      {"indented block value dropped", "K:\n  - a\n  - b\nnext: 1\n", "K: v\nnext: 1\n"},
      {"block scalar with blank line dropped", "K: |\n  one\n\n  two\nnext: 1\n",
       "K: v\nnext: 1\n"},
      {"dash entries at column 0 dropped", "K:\n- a\n# note\n- b\n\nnext: 1\n",
       "K: v\n\nnext: 1\n"},
      {"blank and comment after the value stay", "K:\n  x: 1\n\n# about next\nnext: 1\n",
       "K: v\n\n# about next\nnext: 1\n"},
      {"dropped duplicate takes its value along", "K: a\nm: 1\nK:\n  nested: 2\nz: 3\n",
       "K: v\nm: 1\nz: 3\n"},
      // An alias further down must still find its anchor.
      {"anchor on the line stays", "K: &m old # note\nmodel: *m\n", "K: &m v\nmodel: *m\n"},
      {"anchor after a tag stays", "K: !!str &m old\nmodel: *m\n", "K: &m v\nmodel: *m\n"},
      {"anchor of a block value stays", "K: &m\n  a: 1\nmodel: *m\n", "K: &m v\nmodel: *m\n"},
      {"anchor on the value's own line stays", "K:\n  &m old\nmodel: *m\n", "K: &m v\nmodel: *m\n"},
      {"anchor of a dropped duplicate stays", "K: a\nK: &m b\nmodel: *m\n", "K: &m v\nmodel: *m\n"},
      {"anchor inside a block sequence item is no value anchor", "K:\n- &i a\nz: 1\n",
       "K: v\nz: 1\n"},
  };
  for (const auto& c : cases) {
    std::string after = GooseConnector::upsert_yaml_root_key(c.before, "K", "v");
    EXPECT_EQ(after, c.after) << c.what;
    // Output has to be valid YAML only if the input already was; for other inputs the text
    // comparison above is the whole check.
    if (vosh_connectors::yaml::parse(c.before)) {
      EXPECT_TRUE(valid_yaml(after)) << c.what;
    }
  }
}

TEST_F(GooseTest, InstallWritesBothFilesAndUninstallRestoresThem) {
  struct Case {
    const char* what;
    std::optional<std::string> yaml_before;
    std::optional<std::string> provider_before;
    std::string yaml_after;
  };
  // The last case checks that the alias still resolves after the edit, which means
  // GOOSE_LEAD_MODEL now follows the new model as well.
  const Case cases[] = {
      {"fresh machine", std::nullopt, std::nullopt, KEYS},
      {"realistic config and an old provider document", USER_YAML, "{\"old\": 1}\n",
       "# goose config\n"
       "extensions:\n"
       "  developer:\n"
       "    enabled: true\n"
       "GOOSE_PROVIDER: \"vosh\"\n"
       "GOOSE_MODEL: \"vosh-auto\"\n"
       "GOOSE_MODE: smart_approve\n"},
      {"a model anchored for a later alias",
       "GOOSE_PROVIDER: openai\nGOOSE_MODEL: &m gpt-4o\nGOOSE_LEAD_MODEL: *m\n", std::nullopt,
       "GOOSE_PROVIDER: \"vosh\"\nGOOSE_MODEL: &m \"vosh-auto\"\nGOOSE_LEAD_MODEL: *m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.yaml_before) put(yaml_(), *c.yaml_before);
    if (c.provider_before) put(provider_(), *c.provider_before);
    auto store = store_in(home_);
    auto r = install_recorded(goose_, store);
    EXPECT_EQ(slurp(yaml_()), c.yaml_after);
    EXPECT_TRUE(valid_yaml(slurp(yaml_())));
    EXPECT_EQ(slurp(provider_()), PROVIDER_DOC);
    EXPECT_TRUE(vosh_core::parse_json(slurp(provider_())));
    EXPECT_EQ(r.config_path, yaml_());
    EXPECT_EQ(r.proxy_base, kBase);
    EXPECT_EQ(r.managed_hash, GooseConnector::managed_block_hash(PROVIDER_URL));
    EXPECT_EQ(r.backup_dir.filename(), "goose");
    EXPECT_EQ(status_of(goose_, r), ToolStatus::Routed);

    // The second install finds files that are already wired. It must neither change the text nor
    // replace the snapshot, or the uninstall below would bring back our own wiring instead of the
    // user's files.
    auto again = install_recorded(goose_, store);
    EXPECT_EQ(again.backup_dir, r.backup_dir);
    EXPECT_EQ(slurp(yaml_()), c.yaml_after);

    uninstall_recorded(goose_, store, r);
    for (const auto& [path, before] :
         {std::pair{yaml_(), c.yaml_before}, std::pair{provider_(), c.provider_before}}) {
      // A file that did not exist before the install must be gone again, not left behind empty.
      if (before) {
        EXPECT_EQ(slurp(path), *before) << path;
      } else {
        EXPECT_FALSE(exists_nofollow(path)) << path;
      }
    }
    // Clears the snapshots and the tool's files so that the next case starts from a bare home
    // directory.
    fs::remove_all(home_ / ".vosh");
    fs::remove_all(home_ / ".config");
  }
}

TEST_F(GooseTest, StatusReadsOnlyTheProviderDocument) {
  auto store = store_in(home_);
  auto r = install_recorded(goose_, store);
  struct Case {
    const char* what;
    std::optional<std::string> provider;
    ToolStatus expected;
  };
  // A string that differs from the installed address, even an empty one, is Drifted. When no
  // string can be read at all, because of a number, a wrong root, broken JSON or a missing file,
  // the result is Disconnected.
  const Case cases[] = {
      {"as installed", PROVIDER_DOC, ToolStatus::Routed},
      {"other members edited", "{\"base_url\": \"" + PROVIDER_URL + "\"}", ToolStatus::Routed},
      {"base edited", "{\"base_url\": \"http://127.0.0.1:1/v1\"}", ToolStatus::Drifted},
      {"base empty", "{\"base_url\": \"\"}", ToolStatus::Drifted},
      {"base a number", "{\"base_url\": 7}", ToolStatus::Disconnected},
      {"not an object", "[]", ToolStatus::Disconnected},
      {"invalid JSON", "{", ToolStatus::Disconnected},
      {"emptied", "", ToolStatus::Disconnected},
      {"deleted", std::nullopt, ToolStatus::Disconnected},
  };
  for (const auto& c : cases) {
    if (c.provider) {
      put(provider_(), *c.provider);
    } else {
      fs::remove(provider_());
    }
    EXPECT_EQ(status_of(goose_, r), c.expected) << c.what;
  }
  // The YAML now selects another provider, yet the status stays Routed because that file is not
  // consulted.
  put(provider_(), PROVIDER_DOC);
  put(yaml_(), "GOOSE_PROVIDER: openai\n");
  EXPECT_EQ(status_of(goose_, r), ToolStatus::Routed);
}

TEST_F(GooseTest, DetectFindsTheDirectoryTheFileOrTheProgram) {
  EXPECT_FALSE(goose_.detect().value());
  fs::create_directories(dir_());
  auto d = goose_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->config_path, yaml_());
  // The provider document counts as an extra path only once it exists, while config_paths() names
  // both files in either case.
  EXPECT_TRUE(d->extra_paths.empty());
  put(provider_(), "{}");
  EXPECT_EQ(goose_.detect().value()->extra_paths, std::vector<fs::path>{provider_()});
  EXPECT_EQ(goose_.config_paths(), (std::vector<fs::path>{yaml_(), provider_()}));

  // Removes the directory with both files in it, so the program on PATH has to be enough.
  fs::remove_all(dir_());
  put(home_ / "bin" / "goose", "");
  path_var_.set((home_ / "bin").string());
  EXPECT_TRUE(goose_.detect().value());
}

TEST_F(GooseTest, UninstallStopsWhenTheYamlCannotBeRestored) {
  FakeStore store;
  auto r = goose_.install(kConfig, store);
  ASSERT_TRUE(r) << r.error().display();
  // Dropping this one backup makes the YAML restore fail while the provider document could still
  // be restored. That the document is unchanged afterwards shows that uninstall stopped first, so
  // the YAML does not point at a provider that has gone.
  store.backups.erase(yaml_());
  auto u = goose_.uninstall(*r, store);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().kind(), vosh_core::VoshError::Kind::BackupMissing);
  EXPECT_EQ(slurp(provider_()), PROVIDER_DOC);
  EXPECT_EQ(store.snapshots_taken, (std::vector<fs::path>{provider_(), yaml_()}));
}

}  // namespace
