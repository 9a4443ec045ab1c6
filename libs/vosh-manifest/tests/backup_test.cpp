/*
 * Exercises BackupRoot against real files in a temporary home: a tool's file is snapshotted,
 * overwritten to stand in for a connector's write, then restored and compared byte for byte. What
 * a restore does depends on the snapshot's name and on its neighbours on disk: a stamp and path
 * digest in the name, an ".absent" ending, and the ".sha256" and ".symlink-meta" sidecars. Several
 * tests therefore edit those files by hand between snapshot and restore. The refusal cases also
 * check that the tool's file keeps its current content, since a failed restore must not leave it
 * half changed.
 */
#include "vosh_manifest/backup.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vosh_core/fs.hpp"

namespace fs = std::filesystem;
using namespace vosh_manifest;
using namespace vosh_test;
using vosh_core::ToolId;
using vosh_core::VoshError;

namespace {

// Gives a test a backup root and a separate directory for the tool's own files, both under dir_.
// The root is left uncreated, so snapshot() has to make the directories it needs.
class BackupTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    root_ = dir_ / "backups";
    tool_files_ = dir_ / "tool";
    fs::create_directories(tool_files_);
  }
  // Builds a new BackupRoot on every call, so a restore can't lean on anything the snapshotting
  // object kept in memory; it has to find its way from the disk alone.
  BackupRoot backups() const { return BackupRoot(root_); }

  fs::path root_;
  fs::path tool_files_;
  ToolId codex_{"codex"};
  CapturedWarnings captured_;
  // Bound to captured_'s lines, so it must stay declared after captured_: members are initialised
  // in declaration order.
  std::vector<std::string>& warnings_ = captured_.lines();
};

TEST(SnapshotFileName, StampDigestOfFullPathAndFileName) {
  using namespace std::chrono;
  // The extra 999us shows that the stamp is cut to milliseconds, not rounded: 5s + 7ms + 999us
  // must print as 05-007, where rounding would give 05-008.
  auto t = sys_days{2025y / 1 / 31} + 9h + 4min + 5s + 7ms + 999us;
  const std::string digest = vosh_core::sha256_hex("/home/u/.codex/config.toml").substr(0, 16);
  EXPECT_EQ(snapshot_file_name(t, "/home/u/.codex/config.toml"),
            "2025-01-31T09-04-05-007Z-" + digest + "-config.toml");
  // The same name in another directory gets another key.
  EXPECT_NE(snapshot_file_name(t, "/home/u/.codex/config.toml"),
            snapshot_file_name(t, "/home/u/other/config.toml"));
  // The root path has no file name, so "config" stands in for it.
  EXPECT_TRUE(snapshot_file_name(t, "/").ends_with("-config"));
  // A lone 0xFF byte is not valid UTF-8; in the snapshot's name it becomes U+FFFD, the bytes EF BF
  // BD.
  EXPECT_TRUE(snapshot_file_name(t, "/x/caf\xff.json").ends_with("-caf\xEF\xBF\xBD.json"));
}

TEST_F(BackupTest, RegularFileRoundTripsExactBytesWithSidecarKept) {
  // The explicit length of 18 keeps the embedded NUL and the "tail" after it; built from the
  // literal alone, the string would end after the 13 bytes before the NUL.
  const std::string bytes("model = \"x\"\r\n\0tail", 18);
  fs::path file = tool_files_ / "config.toml";
  put(file, bytes);
  // Starts from a mode other than 0600, so the mode checks below show that the snapshot is private
  // and that the restored file gets 0600, not its earlier 0644.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

  auto snap = backups().snapshot(codex_, file);
  ASSERT_TRUE(snap) << snap.error().display();
  EXPECT_EQ(snap->parent_path(), root_ / "codex");
  EXPECT_EQ(slurp(*snap), bytes);
  fs::path sidecar = snap->string() + ".sha256";
  EXPECT_EQ(slurp(sidecar), vosh_core::sha256_hex(bytes));  // no line terminator
  EXPECT_EQ(mode_of(*snap), 0600u);

  put(file, "rewritten by a connector");
  ASSERT_TRUE(backups().restore_latest(codex_, file));
  EXPECT_EQ(slurp(file), bytes);
  EXPECT_EQ(mode_of(file), 0600u);
  // A restore does not consume its snapshot, so the same one can be restored again later.
  EXPECT_TRUE(fs::exists(*snap));
  EXPECT_TRUE(fs::exists(sidecar));
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(BackupTest, MissingFileRecordsAbsenceAndRestoreRemovesIt) {
  fs::path file = tool_files_ / "settings.json";
  auto marker = backups().snapshot(codex_, file);
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker->string().ends_with("-settings.json.absent"));
  EXPECT_EQ(slurp(*marker), "");
  // The marker is the directory's sole entry: an absence gets no digest sidecar.
  EXPECT_EQ(names_in(root_ / "codex"), std::vector<std::string>{marker->filename().string()});

  put(file, "{}");
  ASSERT_TRUE(backups().restore_latest(codex_, file));
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(backups().restore_latest(codex_, file));  // already gone is fine

  // A dangling link is recorded as absence too.
  fs::create_symlink("nowhere", tool_files_ / "dangling");
  auto d = backups().snapshot(codex_, tool_files_ / "dangling");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->string().ends_with(".absent"));
}

TEST_F(BackupTest, SymlinkIsRestoredAsLinkWithBytesBehindIt) {
  fs::create_directories(tool_files_ / "real");
  put(tool_files_ / "real" / "cfg.toml", "original");
  fs::path link = tool_files_ / "cfg.toml";
  fs::create_symlink("real/cfg.toml", link);

  auto snap = backups().snapshot(codex_, link);
  ASSERT_TRUE(snap) << snap.error().display();
  EXPECT_EQ(slurp(*snap), "original");
  // The target is stored as the link spells it, relative here, so the recreated link reads the
  // same as before.
  EXPECT_EQ(slurp(snap->string() + ".symlink-meta"), R"({"link_target":"real/cfg.toml"})");

  // A writer replaced the link with a file and changed the target too.
  fs::remove(link);
  // fs::remove took away the link itself, not its target, so both places now differ from the
  // snapshot and both have to be put back.
  put(link, "plain");
  put(tool_files_ / "real" / "cfg.toml", "changed");

  ASSERT_TRUE(backups().restore_latest(codex_, link));
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "real/cfg.toml");
  EXPECT_EQ(slurp(tool_files_ / "real" / "cfg.toml"), "original");
}

TEST_F(BackupTest, SymlinkMetaWithoutTargetStopsBeforeWriting) {
  fs::path file = tool_files_ / "cfg.toml";
  put(file, "a");
  auto snap = backups().snapshot(codex_, file);
  ASSERT_TRUE(snap);
  fs::path meta = snap->string() + ".symlink-meta";
  // The field is present but holds a number; that is reported the same way as a missing one.
  put(meta, R"({"link_target":7})");
  put(file, "current");
  auto r = backups().restore_latest(codex_, file);
  ASSERT_FALSE(r);
  const auto* cp = r.error().get<VoshError::ConfigParse>();
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->path, meta);
  EXPECT_EQ(cp->message, "symlink-meta sidecar missing `link_target` field");
  EXPECT_EQ(slurp(file), "current");

  put(meta, "{not json");
  auto j = backups().restore_latest(codex_, file);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().kind(), VoshError::Kind::Json);
  // The JSON library's own exception prefix must not leak into the text shown to the user.
  EXPECT_EQ(j.error().display().find("[json.exception"), std::string::npos);
}

TEST_F(BackupTest, DigestSidecarIsEnforced) {
  fs::path file = tool_files_ / "config.toml";
  put(file, "trusted");
  auto snap = backups().snapshot(codex_, file);
  ASSERT_TRUE(snap);
  fs::path sidecar = snap->string() + ".sha256";
  const std::string recorded = vosh_core::sha256_hex("trusted");

  // Tampered snapshot: refused with both digests, tool file untouched.
  put(*snap, "trustee");
  put(file, "wired");
  auto r = backups().restore_latest(codex_, file);
  ASSERT_FALSE(r);
  const auto* drift = r.error().get<VoshError::Drift>();
  ASSERT_NE(drift, nullptr);
  EXPECT_EQ(drift->path, *snap);
  // "trustee" has the same length as "trusted", so a comparison of sizes would miss the change;
  // the digest shows it.
  EXPECT_EQ(drift->observed, vosh_core::sha256_hex("trustee"));
  EXPECT_EQ(drift->expected, recorded);
  EXPECT_EQ(slurp(file), "wired");

  struct Case {
    std::string sidecar;
    bool restores;
  };
  // Puts the right bytes back, so in the cases below the sidecar's text alone decides the outcome.
  put(*snap, "trusted");
  std::string upper = recorded;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Whitespace around the digest is ignored, but the digest itself must match exactly: upper case
  // is refused, and so is one with its first digit cut off.
  const Case cases[] = {
      {recorded + "\n", true},
      {"  " + recorded + " \r\n", true},
      {upper, false},
      {recorded.substr(1), false},
  };
  for (const auto& c : cases) {
    put(sidecar, c.sidecar);
    put(file, "wired");
    auto res = backups().restore_latest(codex_, file);
    EXPECT_EQ(res.has_value(), c.restores) << c.sidecar;
    EXPECT_EQ(slurp(file), c.restores ? "trusted" : "wired") << c.sidecar;
  }
  EXPECT_TRUE(warnings_.empty());

  // Without a sidecar (an older backup) the bytes come back after a warning.
  fs::remove(sidecar);
  put(file, "wired");
  ASSERT_TRUE(backups().restore_latest(codex_, file));
  EXPECT_EQ(slurp(file), "trusted");
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0],
            "vosh_manifest::backup|snapshot has no sha256 sidecar; restoring unchecked (legacy "
            "backup)|" +
                snap->string());
}

TEST_F(BackupTest, NewestSnapshotWinsAndOlderStays) {
  fs::path file = tool_files_ / "config.toml";
  // An older snapshot, as if taken a minute ago.
  fs::create_directories(root_ / "codex");
  auto earlier = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now() - std::chrono::minutes(1));
  // Named for the same path, so it shares its key with the snapshot taken below and differs in the
  // stamp.
  fs::path old_snap = root_ / "codex" / snapshot_file_name(earlier, file);
  put(old_snap, "older");
  ASSERT_TRUE(BackupRoot::write_sha_sidecar(old_snap, "older"));

  put(file, "newer");
  auto snap = backups().snapshot(codex_, file);
  ASSERT_TRUE(snap);
  auto latest = backups().latest_snapshot_for(codex_, file);
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, *snap);

  put(file, "wired");
  ASSERT_TRUE(backups().restore_latest(codex_, file));
  EXPECT_EQ(slurp(file), "newer");
  EXPECT_TRUE(fs::exists(old_snap));
}

TEST_F(BackupTest, SnapshotsTakenInARowAreNamedInTheOrderTaken) {
  // Two tools' snapshots of one file, taken faster than a millisecond apart:
  // which is the later one must still show in their names.
  fs::path file = tool_files_ / "settings.json";
  put(file, "{}");
  const ToolId other("cline");
  fs::path last;
  // Alternating tools puts neighbouring snapshots in different directories, so the order must hold
  // across tools and across BackupRoot objects. FileManifestStore::supersede_later depends on this
  // when it asks whether another tool's snapshot is later than the restored one. Checking both
  // directions rules out ties.
  for (int i = 0; i < 50; ++i) {
    auto snap = backups().snapshot(i % 2 == 0 ? codex_ : other, file);
    ASSERT_TRUE(snap);
    if (!last.empty()) {
      EXPECT_TRUE(BackupRoot::taken_after(*snap, last)) << *snap << " after " << last;
      EXPECT_FALSE(BackupRoot::taken_after(last, *snap));
    }
    last = *snap;
  }
}

TEST_F(BackupTest, NoBackupIsBackupMissing) {
  auto r = backups().restore_latest(codex_, tool_files_ / "config.toml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "backup missing for codex");
  // Finding nothing is a success with an empty optional here; restore_latest is what turns it into
  // an error.
  auto none = backups().latest_snapshot_for(codex_, tool_files_ / "config.toml");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(BackupTest, SameFileNameInTwoDirectoriesKeepsSeparateSnapshots) {
  // Two IDEs of one tool, both with "settings.json", snapshotted back to back
  // (usually within one millisecond).
  fs::path stable = tool_files_ / "Code" / "User" / "settings.json";
  fs::path insiders = tool_files_ / "Code - Insiders" / "User" / "settings.json";
  fs::create_directories(stable.parent_path());
  fs::create_directories(insiders.parent_path());
  put(stable, R"({"stable":1})");
  ToolId tool{"vscode-copilot"};
  auto a = backups().snapshot(tool, stable);
  auto b = backups().snapshot(tool, insiders);  // absent
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(a->filename(), b->filename());

  put(stable, "wired");
  // Creates the file that was absent at snapshot time, so its restore has something to remove
  // while the other path gets its bytes back.
  put(insiders, "wired");
  ASSERT_TRUE(backups().restore_latest(tool, stable));
  ASSERT_TRUE(backups().restore_latest(tool, insiders));
  EXPECT_EQ(slurp(stable), R"({"stable":1})");
  EXPECT_FALSE(fs::exists(insiders));

  // A third path with the same name has no backup, not another path's.
  auto r = backups().restore_latest(tool, tool_files_ / "elsewhere" / "settings.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VoshError::Kind::BackupMissing);
}

TEST_F(BackupTest, OlderNamesWithoutPathDigestStillRestore) {
  fs::path file = tool_files_ / "config.toml";
  fs::path dir = root_ / "codex";
  fs::create_directories(dir);
  fs::path legacy = dir / "2024-05-01T10-00-00-000Z-config.toml";
  put(legacy, "legacy bytes");
  ASSERT_TRUE(BackupRoot::write_sha_sidecar(legacy, "legacy bytes"));
  // Another file whose name merely ends the same way is not a candidate.
  fs::path other = dir / "2024-06-01T10-00-00-000Z-my-config.toml";
  // Its stamp is a month later than the legacy one, so it would win if matching the end of the
  // name were enough.
  put(other, "someone else's");
  ASSERT_TRUE(BackupRoot::write_sha_sidecar(other, "someone else's"));

  put(file, "wired");
  ASSERT_TRUE(backups().restore_latest(codex_, file));
  EXPECT_EQ(slurp(file), "legacy bytes");

  // Once this path has a snapshot of its own, it wins over the older layout.
  put(file, "fresh");
  ASSERT_TRUE(backups().snapshot(codex_, file));
  put(file, "wired");
  ASSERT_TRUE(backups().restore_latest(codex_, file));
  EXPECT_EQ(slurp(file), "fresh");

  // An old-layout absence marker works too.
  put(dir / "2024-05-01T10-00-00-000Z-auth.json.absent", "");
  put(tool_files_ / "auth.json", "{}");
  ASSERT_TRUE(backups().restore_latest(codex_, tool_files_ / "auth.json"));
  EXPECT_FALSE(fs::exists(tool_files_ / "auth.json"));
}

TEST_F(BackupTest, OversizedFileIsNotSnapshotted) {
  fs::path file = tool_files_ / "huge.json";
  // One byte over the cap is enough to be refused.
  put(file, std::string(vosh_core::STORED_STATE_CAP + 1, ' '));
  auto r = backups().snapshot(codex_, file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VoshError::Kind::ConfigParse);
  // The refusal comes before the tool's directory is made, so a failed snapshot leaves nothing
  // behind that could be taken for a backup.
  EXPECT_FALSE(fs::exists(root_ / "codex"));
}

}  // namespace
