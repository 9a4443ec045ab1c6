/*
 * Checks the steps that connectors share: install from a plan, restore, detection and the
 * comparison behind a status. run_install snapshots the plan's files first, then produces and
 * writes them in order, and returns a receipt built from the plan's first path and the hash of its
 * canonical text. A receipt already in the store's manifest makes the run a re-install, which
 * takes no snapshots and undoes nothing on failure. A fake store and small callbacks stand in for
 * a real connector.
 */
#include "vosh_connectors/lifecycle.hpp"

#include <gtest/gtest.h>

#include "connector_support.hpp"
#include "vosh_core/fs.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using vosh_core::InstallReceipt;
using vosh_core::Result;
using vosh_core::ToolId;
using vosh_core::ToolStatus;
using vosh_core::VoshError;

namespace {

class LifecycleTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // Neither parent directory exists yet, so a first install has to create them.
    main_ = home_ / ".tool" / "conf" / "main.cfg";
    extra_ = home_ / ".tool" / "other" / "extra.cfg";
  }
  fs::path main_;
  fs::path extra_;
  FakeStore store_;

  // Appends a line to whatever the file holds, as a connector's edit would.
  static FileWrite append_line(const fs::path& p, std::string line) {
    return FileWrite{p, [p, line]() -> Result<std::string> { return slurp(p) + line + "\n"; }};
  }
  InstallPlan plan(std::vector<FileWrite> files) {
    return InstallPlan{ToolId("tool"), std::move(files), "http://127.0.0.1:1/v1", "canonical"};
  }
  // A receipt in the manifest is what marks the tool as installed. Its backup directory differs
  // from the fake store's /backups/tool, so a test can tell a kept value from a new one.
  void put_receipt() {
    InstallReceipt r;
    r.tool = ToolId("tool");
    r.backup_dir = "/first/backups";
    store_.manifest.tools["tool"] = r;
  }
};

TEST_F(LifecycleTest, FirstInstallCreatesFilesAndUninstallRemovesThem) {
  auto r = run_install(plan({append_line(main_, "a"), append_line(extra_, "b")}), store_);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(slurp(main_), "a\n");
  EXPECT_EQ(slurp(extra_), "b\n");
  // Files that do not exist yet are snapshotted too. Restoring such a snapshot means deleting the
  // file, as the checks below expect.
  EXPECT_EQ(store_.snapshots_taken, (std::vector<fs::path>{main_, extra_}));
  EXPECT_EQ(r->tool.str(), "tool");
  EXPECT_EQ(r->managed_hash, vosh_core::sha256_hex("canonical"));
  EXPECT_EQ(r->config_path, main_);
  EXPECT_EQ(r->backup_dir, fs::path("/backups/tool"));
  EXPECT_EQ(r->proxy_base, "http://127.0.0.1:1/v1");

  const fs::path both[] = {main_, extra_};
  ASSERT_TRUE(restore_files(ToolId("tool"), both, store_));
  EXPECT_FALSE(exists_nofollow(main_));
  EXPECT_FALSE(exists_nofollow(extra_));
}

TEST_F(LifecycleTest, ReinstallTakesNoSnapshotAndKeepsTheFirstBackupDir) {
  put(main_, "original\n");
  put_receipt();
  auto r = run_install(plan({append_line(main_, "again")}), store_);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(store_.snapshots_taken.empty());
  EXPECT_EQ(r->backup_dir, fs::path("/first/backups"));
  EXPECT_EQ(slurp(main_), "original\nagain\n");
}

TEST_F(LifecycleTest, SnapshotFailureOnTheSecondFileWritesNothing) {
  put(main_, "original\n");
  store_.fail_snapshot_of = extra_;
  auto r = run_install(plan({append_line(main_, "a"), append_line(extra_, "b")}), store_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), VoshError::other("snapshot refused").display());
  // main_ already had its snapshot when extra_ was refused. Writing each file right after its own
  // snapshot would have left main_ as "original\na\n" here.
  EXPECT_EQ(store_.snapshots_taken, std::vector<fs::path>{main_});
  EXPECT_EQ(slurp(main_), "original\n");
  EXPECT_FALSE(exists_nofollow(extra_));
}

TEST_F(LifecycleTest, FailureAfterAWriteRestoresOnlyOnAFirstInstall) {
  // A first install that fails half way must not leave the user's file
  // half-wired: the next install would snapshot that state as the original.
  // A re-install keeps what it wrote; the first install's snapshots still
  // hold the original.
  struct Case {
    const char* what;
    bool reinstall;
    bool fail_in_produce;  // else the write itself fails
  };
  const Case cases[] = {
      {"first install, edit fails", false, true},
      {"first install, write fails", false, false},
      {"re-install, edit fails", true, true},
      {"re-install, write fails", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new store carries no receipt or snapshots over, so c.reinstall alone decides which kind of
    // install runs.
    store_ = FakeStore{};
    if (c.reinstall) put_receipt();
    // Also clears the directory that a write-failure case leaves at extra_.
    fs::remove_all(home_ / ".tool");
    // The CRLF endings show whether a restore gives back the exact bytes.
    put(main_, "# the user's own\r\nkey = 1\r\n");
    FileWrite second{extra_, []() -> Result<std::string> { return std::string("b\n"); }};
    if (c.fail_in_produce) {
      second.produce = []() -> Result<std::string> {
        return std::unexpected(VoshError::config_parse("extra.cfg", "bad"));
      };
    } else {
      fs::create_directories(extra_);  // a directory cannot be replaced by a file
    }
    auto r = run_install(plan({append_line(main_, "wired"), second}), store_);
    ASSERT_FALSE(r);
    // The error that stopped the install is the one returned, even when a restore ran in between.
    EXPECT_EQ(r.error().kind(),
              c.fail_in_produce ? VoshError::Kind::ConfigParse : VoshError::Kind::Io);
    EXPECT_EQ(slurp(main_), c.reinstall ? "# the user's own\r\nkey = 1\r\nwired\n"
                                        : "# the user's own\r\nkey = 1\r\n");
  }
}

TEST_F(LifecycleTest, DetectAndStatusWithoutReceipt) {
  fs::path bin = home_ / "bin";
  put(bin / "tool-cli", "");
  put(home_ / "present.cfg", "");
  struct Case {
    fs::path main;
    std::optional<std::string> path_var;
    bool found;
  };
  // Either the config path or the program on PATH is enough. In the third row both are missing,
  // and no tool is reported.
  const Case cases[] = {
      {home_ / "present.cfg", std::nullopt, true},
      {home_ / "absent.cfg", bin.string(), true},
      {home_ / "absent.cfg", std::nullopt, false},
      {home_, std::nullopt, true},  // any kind of file counts
  };
  for (const auto& c : cases) {
    path_var_.set(c.path_var);
    auto d = detect_tool(ToolId("tool"), "Tool", c.main, {home_ / "x"}, "tool-cli");
    ASSERT_EQ(d.has_value(), c.found) << c.main;
    if (d) {
      EXPECT_EQ(d->id.str(), "tool");
      EXPECT_EQ(d->name, "Tool");
      EXPECT_EQ(d->config_path, c.main);
      EXPECT_EQ(d->extra_paths, std::vector<fs::path>{home_ / "x"});
      EXPECT_FALSE(d->version);
    }
  }

  // A connector whose detect answers what the test says.
  struct Stub : vosh_core::ToolConnector {
    Result<std::optional<vosh_core::ToolDescriptor>> answer;
    vosh_core::ToolId id() const override { return ToolId("stub"); }
    std::string name() const override { return "Stub"; }
    std::vector<fs::path> config_paths() const override { return {}; }
    Result<std::optional<vosh_core::ToolDescriptor>> detect() const override { return answer; }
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
  } stub;
  // The stub's own status says Orphaned, so Unconfigured in the first check must come from detect.
  // A failed probe is passed on as an error and not taken for an absent tool.
  stub.answer = vosh_core::ToolDescriptor{};
  EXPECT_EQ(status_without_receipt(stub).value(), ToolStatus::Unconfigured);
  stub.answer = std::nullopt;
  EXPECT_EQ(status_without_receipt(stub).value(), ToolStatus::Orphaned);
  stub.answer = std::unexpected(VoshError::other("probe failed"));
  EXPECT_EQ(status_without_receipt(stub).error().display(),
            VoshError::other("probe failed").display());

  InstallReceipt r;
  r.managed_hash = vosh_core::sha256_hex("text");
  EXPECT_EQ(compare_hash("text", r), ToolStatus::Routed);
  // One trailing space changes the hash, so text is compared exactly, with no trimming.
  EXPECT_EQ(compare_hash("text ", r), ToolStatus::Drifted);
}

TEST(BackupDir, ParentOfTheSnapshotOrDot) {
  EXPECT_EQ(backup_dir_of("/b/tool/file.cfg.20250101"), fs::path("/b/tool"));
  // A bare file name has an empty parent path, which is turned into ".".
  EXPECT_EQ(backup_dir_of("file.cfg"), fs::path("."));
}

}  // namespace
