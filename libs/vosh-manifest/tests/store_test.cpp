/*
 * Drives the file-backed manifest store against a real directory supplied by the fixture, from
 * reads and schema checks through writes and locking to snapshots and the sweep of leftover
 * temporary files. Stores built over the same paths share state through the files on disk, so one
 * can read back what another wrote or be held up by a lock on the same manifest. Expected failures
 * come back as error values, which the tests compare by kind or by display text. Directory
 * listings are compared in full in several tests, so a stray file counts as a failure.
 */
#include "vosh_manifest/store.hpp"

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_core/time.hpp"

namespace fs = std::filesystem;
using namespace vosh_manifest;
using namespace vosh_test;
using vosh_core::Manifest;
using vosh_core::VoshError;

namespace {

class StoreTest : public TempHome {
 protected:
  // Each call builds a separate store over the same two paths, so a write through one call
  // followed by a read through another goes by way of the disk. The timeout bounds how long a
  // writer waits for the lock.
  FileManifestStore store(std::chrono::milliseconds timeout = LOCK_TIMEOUT) const {
    return FileManifestStore(dir_ / "manifest.json", dir_ / "backups", timeout);
  }
};

// The written "updated_at" value, replaced by a placeholder in `text`.
std::string take_updated_at(std::string& text) {
  static const std::regex re(R"re("updated_at": "([^"]+)")re");
  std::smatch m;
  // A missing or null stamp does not match the quoted pattern, so the text stays as it was and the
  // caller gets an empty string.
  if (!std::regex_search(text, m, re)) return {};
  // The match holds iterators into `text`, so the value has to be copied out before the next
  // statement replaces that string.
  std::string value = m[1];
  text = std::regex_replace(text, re, R"("updated_at": "T")");
  return value;
}

TEST_F(StoreTest, ReadWithoutFileIsEmptyAndCreatesNothing) {
  auto m = store().read();
  ASSERT_TRUE(m) << m.error().display();
  // Schema 0 tells a missing file apart from an existing one without the key: "{}" reads as schema
  // 2 in the next test.
  EXPECT_EQ(m->schema, 0u);
  EXPECT_TRUE(m->tools.empty());
  EXPECT_FALSE(m->updated_at.has_value());
  // An empty listing also rules out a lock file or a backup directory made by the read.
  EXPECT_TRUE(names_in(dir_).empty());
}

TEST_F(StoreTest, ReadRefusesNewerSchemaAndBadFiles) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> schema;  // nullopt: refused
    VoshError::Kind kind = VoshError::Kind::Other;
  };
  // An absent schema counts as 2 and an older 1 is reported as 1. Schema 3 is well-formed JSON, so
  // it fails as ConfigParse, while truncated text and a bare number fail as Json.
  const Case cases[] = {
      {"{}", 2},
      {R"({"schema": 2})", 2},
      {R"({"schema": 1})", 1},
      {R"({"schema": 3})", std::nullopt, VoshError::Kind::ConfigParse},
      {"{\"schema\": ", std::nullopt, VoshError::Kind::Json},
      {"7", std::nullopt, VoshError::Kind::Json},
  };
  fs::path file = dir_ / "manifest.json";
  for (const auto& c : cases) {
    put(file, c.text);
    auto m = store().read();
    if (c.schema) {
      ASSERT_TRUE(m) << c.text << ": " << m.error().display();
      EXPECT_EQ(m->schema, *c.schema) << c.text;
    } else {
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(m.error().kind(), c.kind) << c.text;
    }
    // Checked for accepted and refused input alike: a read neither upgrades schema 1 on disk nor
    // replaces a file it cannot use.
    EXPECT_EQ(slurp(file), c.text);
  }

  put(file, R"({"schema": 3})");
  EXPECT_EQ(store().read().error().display(),
            "config parse error in " + file.string() +
                ": manifest schema 3 is newer than this binary supports (2). Upgrade Vosh to read "
                "it; refusing to overwrite to avoid data loss.");

  // Trailing spaces are legal JSON, so the content is still a valid "{}" and only its size, two
  // bytes over the cap, can cause the refusal.
  put(file, "{}" + std::string(vosh_core::STORED_STATE_CAP, ' '));
  auto big = store().read();
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().display().find("8388608-byte cap"), std::string::npos);
}

TEST_F(StoreTest, WriteStampsACopyWithTheFileLayout) {
  Manifest m;
  vosh_core::InstallReceipt r;
  r.tool = vosh_core::ToolId("codex");
  r.managed_hash = "abc";
  r.config_path = "/h/.codex/config.toml";
  r.backup_dir = "/h/.vosh/backups/codex";
  r.proxy_base = "http://127.0.0.1:7878/v1";
  r.installed_at = std::chrono::sys_days{std::chrono::January / 31 / 2025};
  m.tools["codex"] = r;

  // The two clock readings bracket the write, so the stamp is checked as a range. The written text
  // must keep the precision of now_utc, since a stamp cut to a coarser unit could sort before
  // `before`.
  auto before = vosh_core::now_utc();
  auto w = store().write(m);
  auto after = vosh_core::now_utc();
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(m.schema, 0u);  // the caller's value is not stamped
  EXPECT_FALSE(m.updated_at.has_value());

  std::string text = slurp(dir_ / "manifest.json");
  std::string stamp = take_updated_at(text);
  // Comparing the whole text pins key order, two-space indentation, nulls written out for unset
  // options and the lack of a final newline.
  EXPECT_EQ(text,
            "{\n"
            "  \"schema\": 2,\n"
            "  \"api_key\": \"\",\n"
            "  \"tools\": {\n"
            "    \"codex\": {\n"
            "      \"tool\": \"codex\",\n"
            "      \"managed_hash\": \"abc\",\n"
            "      \"config_path\": \"/h/.codex/config.toml\",\n"
            "      \"backup_dir\": \"/h/.vosh/backups/codex\",\n"
            "      \"proxy_base\": \"http://127.0.0.1:7878/v1\",\n"
            "      \"installed_at\": \"2025-01-31T00:00:00Z\"\n"
            "    }\n"
            "  },\n"
            "  \"updated_at\": \"T\",\n"
            "  \"cost_cap_daily_usd\": null,\n"
            "  \"default_tier\": null,\n"
            "  \"tool_tier_overrides\": {}\n"
            "}");
  auto t = vosh_core::parse_rfc3339(stamp);
  ASSERT_TRUE(t) << stamp;
  EXPECT_TRUE(stamp.ends_with("Z"));
  EXPECT_GE(*t, before);
  EXPECT_LE(*t, after);

  EXPECT_EQ(mode_of(dir_ / "manifest.json"), 0600u);
  // The lock file stays behind after a write; a leftover temporary file would show up here.
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"manifest.json", "manifest.json.lock"}));

  auto back = store().read();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->schema, 2u);
  EXPECT_EQ(back->tools.at("codex"), r);
}

TEST_F(StoreTest, UnserialisableManifestLeavesTheFileAlone) {
  // A valid manifest is written first, so the test can tell an untouched file from one that was
  // never created.
  ASSERT_TRUE(store().write(Manifest{}));
  const std::string before = slurp(dir_ / "manifest.json");
  Manifest m;
  vosh_core::InstallReceipt r;
  r.tool = vosh_core::ToolId("codex");
  // The byte 0xff cannot occur in valid UTF-8, so this path has no JSON string form.
  r.config_path = "/h/caf\xff.toml";
  m.tools["codex"] = r;
  auto w = store().write(m);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(), "json: path contains invalid UTF-8 characters");
  EXPECT_EQ(slurp(dir_ / "manifest.json"), before);
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"manifest.json", "manifest.json.lock"}));
}

TEST_F(StoreTest, WriterWaitsForAnotherStoresLockThenFailsBusy) {
  FileManifestStore holder = store();
  FileManifestStore waiter = store(std::chrono::milliseconds(100));
  // What another store holds while it writes.
  auto held = AcquiredLock::acquire_with_timeout(holder.manifest_path(), LOCK_TIMEOUT);
  ASSERT_TRUE(held);

  auto w = waiter.write(Manifest{});
  ASSERT_FALSE(w);
  // The message names the lock file, not the manifest, and gives the waiter's own 100 ms, not the
  // default timeout.
  EXPECT_EQ(w.error().display(), "resource busy: could not acquire lock on " +
                                     (dir_ / "manifest.json.lock").string() + " within 100ms");
  // Nothing has written successfully yet, so a manifest here would mean the waiter wrote without
  // the lock.
  EXPECT_FALSE(fs::exists(dir_ / "manifest.json"));

  { AcquiredLock released = std::move(*held); }
  // Ownership moved into the inner block and ended with it, so the lock is free although `held` is
  // still in scope. The second write also needs the first to have released its own lock.
  EXPECT_TRUE(waiter.write(Manifest{}));
  EXPECT_TRUE(holder.write(Manifest{}));
}

TEST_F(StoreTest, DefaultPathsLiveInTheDataDirectory) {
  auto s = FileManifestStore::default_paths();
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->manifest_path(), dir_ / ".vosh" / "manifest.json");
  EXPECT_EQ(s->backups().root(), dir_ / ".vosh" / "backups");
  // No write comes before these checks, so the directories must already exist when default_paths
  // returns.
  EXPECT_EQ(mode_of(dir_ / ".vosh"), 0700u);
  EXPECT_TRUE(fs::is_directory(dir_ / ".vosh" / "backups"));
}

TEST_F(StoreTest, SnapshotAndRestoreGoThroughTheBackupRoot) {
  fs::path file = dir_ / "tool.json";
  put(file, "before");
  FileManifestStore s = store();
  vosh_core::ManifestStore& contract = s;
  auto snap = contract.snapshot(vosh_core::ToolId("zed"), file);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->parent_path(), dir_ / "backups" / "zed");
  put(file, "after");
  ASSERT_TRUE(contract.restore(vosh_core::ToolId("zed"), file));
  EXPECT_EQ(slurp(file), "before");
  // Only zed has a snapshot, so a restore for another tool must fail and not fall back on zed's
  // copy.
  EXPECT_EQ(contract.restore(vosh_core::ToolId("aider"), file).error().kind(),
            VoshError::Kind::BackupMissing);
}

// A crash can stop any write of a tool's file, a disconnect's restore too,
// which no journal records; the next start removes what it left beside the
// files it knows of, and only names of write_config_atomic's pattern, and in
// the data directory also those of the manifest and token writers.
TEST_F(StoreTest, RecoveryRemovesConfigTempsBesideEveryKnownToolFile) {
  const fs::path wired = dir_ / "kimi" / "config.toml";
  const fs::path link = dir_ / "zed" / "settings.json";
  const fs::path link_target = dir_ / "dotfiles" / "zed.json";
  const fs::path receipt_file = dir_ / "mods" / "mods.yml";
  const fs::path unrelated = dir_ / "unrelated";
  for (const auto& d : {wired.parent_path(), link.parent_path(), link_target.parent_path(),
                        receipt_file.parent_path(), unrelated})
    fs::create_directories(d);
  put(wired, "mine");
  put(link_target, "{}");
  // The relative target resolves from the link's own folder, dir_/zed, to dir_/dotfiles/zed.json.
  // Both folders are expected to be swept, the link's and the target's.
  fs::create_symlink("../dotfiles/zed.json", link);

  FileManifestStore s = store();
  // Written outside any install, as a disconnect's restore leaves the set.
  ASSERT_TRUE(s.before_write(vosh_core::ToolId("kimi"), wired, "wired"));
  ASSERT_TRUE(s.before_write(vosh_core::ToolId("zed"), link, "wired"));
  Manifest m;
  vosh_core::InstallReceipt r;
  r.tool = vosh_core::ToolId("mods");
  // This path is known only through the manifest receipt: it gets no before_write call, and just
  // its parent folder exists.
  r.config_path = receipt_file;
  m.tools["mods"] = r;
  ASSERT_TRUE(s.write(m));

  // Where a name is removed: beside every known file, or only in the data
  // directory, where the manifest and token writers put theirs.
  enum class Removed { Nowhere, InDataDir, Everywhere };
  struct Name {
    std::string name;
    Removed removed;
  };
  // The near misses mark the edges of each pattern. A config name needs at least one digit and
  // nothing else, up to 2^64-1 here; ".tmp" needs exactly six alphanumerics; a token number must
  // be plain decimal within 32 bits, so 4294967295 goes while 4294967296, 012 and +12 stay.
  const std::vector<Name> names = {
      {".vosh-config.0.tmp", Removed::Everywhere},
      {".vosh-config.18446744073709551615.tmp", Removed::Everywhere},
      {".vosh-config..tmp", Removed::Nowhere},
      {".vosh-config.12a.tmp", Removed::Nowhere},
      {".vosh-config.1.tmp.bak", Removed::Nowhere},
      {"vosh-config.1.tmp", Removed::Nowhere},
      {".tmpAb12Cd", Removed::InDataDir},
      {".tmpAb12C", Removed::Nowhere},
      {".tmpAb12Cd3", Removed::Nowhere},
      {".tmpAb-2Cd", Removed::Nowhere},
      {".socket-token.0.tmp", Removed::InDataDir},
      {".socket-token.4294967295.tmp", Removed::InDataDir},
      {".socket-token.4294967296.tmp", Removed::Nowhere},
      {".socket-token.012.tmp", Removed::Nowhere},
      {".socket-token.+12.tmp", Removed::Nowhere},
      {".socket-token..tmp", Removed::Nowhere},
      {".socket-token.12.tmp.old", Removed::Nowhere},
  };
  // The data directory's own files (paused.json) are written the same way.
  const std::vector<std::pair<fs::path, bool>> dirs = {{wired.parent_path(), true},
                                                       {link.parent_path(), true},
                                                       {link_target.parent_path(), true},
                                                       {receipt_file.parent_path(), true},
                                                       {dir_, true},
                                                       {unrelated, false}};
  // For example, ".tmpAb12Cd" is removed in dir_ but kept beside kimi's file, and in `unrelated`
  // even ".vosh-config.0.tmp" is kept.
  auto removed_from = [&](const fs::path& dir, bool known, const Name& n) {
    if (!known || n.removed == Removed::Nowhere) return false;
    return n.removed == Removed::Everywhere || dir == dir_;
  };
  // An unreadable journal fails recovery but still leaves the other
  // records' folders swept.
  for (bool journal_readable : {true, false}) {
    // The readable pass has to run first, because the other one overwrites the journal with broken
    // text and nothing restores it.
    SCOPED_TRACE(journal_readable ? "journal readable" : "journal unreadable");
    if (!journal_readable) put(s.journal_path(), "{not json");
    // Planted again on each pass, since the first sweep has already deleted some of them.
    for (const auto& [dir, known] : dirs)
      for (const auto& n : names) put(dir / n.name, "a copy of the user's settings");

    auto recovered = s.recover_interrupted_installs();
    if (journal_readable) {
      ASSERT_TRUE(recovered) << recovered.error().display();
      // Swept temporaries do not count as recovered installs, and neither do the before_write
      // calls made outside one.
      EXPECT_EQ(*recovered, 0u);
    } else {
      EXPECT_FALSE(recovered);
    }
    for (const auto& [dir, known] : dirs)
      for (const auto& n : names)
        EXPECT_EQ(fs::exists(dir / n.name), !removed_from(dir, known, n)) << dir / n.name;
    // before_write was given "wired" but the file keeps its own content, so neither that call nor
    // recovery may write it. Reading through the link also shows that the link and its target
    // survived.
    EXPECT_EQ(slurp(wired), "mine");
    EXPECT_EQ(slurp(link), "{}");
  }
}

}  // namespace
