/*
 * Checks the copies taken of tool configuration before a batch runs, and the marker that shows a
 * batch is unfinished. `preflight_snapshot` makes a new directory under `.vosh` in the temporary
 * home, with a subdirectory per connector for its copies and index. `mark_batch_in_progress` puts
 * a marker file into such a directory, `clear_batch_in_progress` takes it out, and
 * `find_orphan_in_progress_batches` lists the directories that still hold one.
 */
#include "vosh_connectors/preflight.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "connector_support.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using vosh_core::InstallReceipt;
using vosh_core::Result;
using vosh_core::ToolId;
using vosh_core::ToolStatus;

namespace {

// A connector that only names its files.
struct PathsOnly : vosh_core::ToolConnector {
  std::string tool;
  std::vector<fs::path> paths;
  PathsOnly(std::string t, std::vector<fs::path> p) : tool(std::move(t)), paths(std::move(p)) {}
  ToolId id() const override { return ToolId(tool); }
  std::string name() const override { return tool; }
  std::vector<fs::path> config_paths() const override { return paths; }
  // Nothing is detected, yet the tests below expect copies, so a snapshot must not depend on
  // detection.
  Result<std::optional<vosh_core::ToolDescriptor>> detect() const override { return std::nullopt; }
  Result<InstallReceipt> install(const vosh_core::ProxyConfig&,
                                 vosh_core::ManifestStore&) const override {
    return InstallReceipt{};
  }
  Result<void> uninstall(const InstallReceipt&, vosh_core::ManifestStore&) const override {
    return {};
  }
  Result<ToolStatus> status(const std::optional<InstallReceipt>&) const override {
    return ToolStatus::Orphaned;
  }
};

class PreflightTest : public TempHome {};

TEST_F(PreflightTest, CopiesExistingFilesWithTheirIndex) {
  fs::path cfg = home_ / "cfg";
  put(cfg / "b.cfg", "second\n");
  fs::permissions(cfg / "b.cfg", fs::perms(0640));
  std::string odd_name = "we\"ird\xff.toml";  // a quote and a byte that is not UTF-8
  put(cfg / odd_name, "odd");
  // A configuration directory: files and links to files are copied, other
  // links are left out.
  put(cfg / "tree" / "sub" / "deep.json", "{}");
  fs::create_symlink(cfg / "b.cfg", cfg / "tree" / "link-to-file");
  fs::create_symlink(cfg / "nowhere", cfg / "tree" / "dangling");
  fs::create_symlink(cfg / "tree" / "sub", cfg / "tree" / "link-to-dir");
  fs::create_symlink(cfg / "nowhere", cfg / "dangling.cfg");

  std::vector<std::unique_ptr<vosh_core::ToolConnector>> batch;
  // `a.cfg` does not exist and `dangling.cfg` leads nowhere. The number in a copy's name is the
  // position in `config_paths()`, so `b.cfg` becomes `1-b.cfg` although it is the first file
  // copied.
  batch.push_back(std::make_unique<PathsOnly>(
      "codex", std::vector<fs::path>{cfg / "a.cfg", cfg / "b.cfg", cfg / "dangling.cfg"}));
  batch.push_back(
      std::make_unique<PathsOnly>("aider", std::vector<fs::path>{cfg / "tree", cfg / odd_name}));
  batch.push_back(std::make_unique<PathsOnly>("kimi", std::vector<fs::path>{cfg / "none"}));

  auto dir = preflight_snapshot(batch);
  ASSERT_TRUE(dir) << dir.error().display();
  EXPECT_EQ(dir->parent_path(), home_ / ".vosh");
  // After the `T` come 15 digits, six and nine, then `Z` and a decimal number without leading
  // zeros: `-0` and `-12` match, `-07` does not.
  EXPECT_TRUE(std::regex_match(dir->filename().string(),
                               std::regex(R"(preflight-\d{8}T\d{6}\d{9}Z-(0|[1-9]\d*))")))
      << *dir;

  fs::path codex = *dir / "codex";
  EXPECT_EQ(slurp(codex / "1-b.cfg"), "second\n");
  EXPECT_EQ(fs::status(codex / "1-b.cfg").permissions(), fs::perms(0640));
  EXPECT_EQ(slurp(codex / "paths.jsonl"),
            R"({"dst":"1-b.cfg","src":")" + (cfg / "b.cfg").string() + "\"}\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(codex), fs::directory_iterator()), 2);

  fs::path aider = *dir / "aider";
  EXPECT_EQ(slurp(aider / "0-tree" / "sub" / "deep.json"), "{}");
  // `symlink_status` does not follow links, so this fails if the link itself was copied instead of
  // the file's content.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(aider / "0-tree" / "link-to-file")));
  EXPECT_EQ(slurp(aider / "0-tree" / "link-to-file"), "second\n");
  EXPECT_FALSE(exists_nofollow(aider / "0-tree" / "dangling"));
  EXPECT_FALSE(exists_nofollow(aider / "0-tree" / "link-to-dir"));
  // The byte 0xFF becomes U+FFFD, three bytes in UTF-8, in the copy's name. The quote stays.
  std::string shown = "we\"ird\xEF\xBF\xBD.toml";
  EXPECT_EQ(slurp(aider / ("1-" + shown)), "odd");
  // JSON escapes the quote, and `src` carries U+FFFD too, so it does not spell the exact source
  // name. The UTF-8 bytes sit in ordinary literals because raw strings do not read `\x` escapes.
  EXPECT_EQ(slurp(aider / "paths.jsonl"), R"({"dst":"0-tree","src":")" + (cfg / "tree").string() +
                                              "\"}\n" + R"({"dst":"1-we\"ird)" + "\xEF\xBF\xBD" +
                                              R"(.toml","src":")" + cfg.string() + R"(/we\"ird)" +
                                              "\xEF\xBF\xBD" + ".toml\"}\n");

  // Nothing to copy: an empty subdirectory and no index.
  EXPECT_TRUE(fs::is_directory(*dir / "kimi"));
  EXPECT_TRUE(fs::is_empty(*dir / "kimi"));
}

TEST_F(PreflightTest, MarkerListsToolsInOrderAndClearsTwice) {
  fs::path dir = home_ / ".vosh" / "preflight-x";
  fs::create_directories(dir);
  const std::string ids[] = {"codex", "aider"};
  ASSERT_TRUE(mark_batch_in_progress(dir, ids));
  std::string marker = slurp(dir / ".batch-in-progress.json");
  // The fraction is absent or has exactly three, six or nine digits: `:07.250+00:00` passes,
  // `:07.25+00:00` does not.
  EXPECT_TRUE(std::regex_match(
      marker, std::regex(R"re(\{"started_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|)re"
                         R"re(\.\d{9})?\+00:00","tool_ids":\["codex","aider"\]\})re")))
      << marker;

  ASSERT_TRUE(clear_batch_in_progress(dir));
  EXPECT_FALSE(exists_nofollow(dir / ".batch-in-progress.json"));
  // The marker is already gone; clearing again must still succeed.
  EXPECT_TRUE(clear_batch_in_progress(dir));
  EXPECT_TRUE(fs::is_directory(dir));

  auto missing = mark_batch_in_progress(home_ / "no-such-dir", ids);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), vosh_core::VoshError::Kind::Io);
}

TEST_F(PreflightTest, OrphanScanReportsOnlyMarkedPreflightDirectories) {
  fs::path data = home_ / ".vosh";
  // The content is a bare `{}`, so the scan goes by the marker's presence and not by its fields.
  put(data / "preflight-marked" / ".batch-in-progress.json", "{}");
  fs::create_directories(data / "preflight-cleared");
  // Has the right prefix but is a file; `backups` below has a marker but the wrong prefix.
  put(data / "preflight-plain-file", "");
  put(data / "backups" / ".batch-in-progress.json", "{}");

  auto found = find_orphan_in_progress_batches();
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(*found, std::vector<fs::path>{data / "preflight-marked"});
}

TEST_F(PreflightTest, SnapshotOfAnEmptyBatchIsAFreshDirectory) {
  std::vector<std::unique_ptr<vosh_core::ToolConnector>> none;
  auto first = preflight_snapshot(none);
  auto second = preflight_snapshot(none);
  ASSERT_TRUE(first && second);
  // Two snapshots taken back to back must not share a directory.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(fs::is_empty(*first));
  // No marker yet: a snapshot alone is no unfinished batch.
  EXPECT_TRUE(find_orphan_in_progress_batches()->empty());
}

}  // namespace
