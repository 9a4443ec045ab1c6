// A wiring job on a disk that fills up at each of its writes in turn: every
// write from that one on fails, as on a full disk, so the job's own undo
// fails too. Once there is room again, the next start (or a reset, or a
// disconnect) gives every user file back byte for byte.

#include <cerrno>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "api/batch.hpp"
#include "api/jobs.hpp"
#include "api/tools.hpp"
#include "api_harness.hpp"
#include "startup.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_core/paths.hpp"

namespace {

namespace fs = std::filesystem;
using vosh_core::ToolId;
using vosh_test::ApiDaemon;
using vosh_test::home_tree;
using vosh_test::write_file;

fs::path home() {
  return *vosh_core::home_dir();
}

std::map<std::string, vosh_core::InstallReceipt> receipts(const ApiDaemon& d) {
  std::lock_guard lock(d.state().manifest_store->mutex);
  return d.state().manifest_store->store->read().value().tools;
}

// Writes are counted before their rename; from the `full_from`th on, each
// fails with ENOSPC.
int full_from = 0;
int writes_seen = 0;

int disk_full(const fs::path&, bool renamed) {
  if (renamed) return 0;
  return ++writes_seen >= full_from ? ENOSPC : 0;
}

// Where the tools look, whatever the environment of the test run says.
class ToolEnv {
 public:
  ToolEnv() {
    for (const char* name : {"XDG_CONFIG_HOME", "OPENCODE_CONFIG_DIR", "KIMI_SHARE_DIR", "SHELL"}) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    ::setenv("SHELL", "/bin/bash", 1);
  }
  ~ToolEnv() {
    ::unsetenv("SHELL");
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

enum class Job { Connect, Batch };
// What runs once there is room again. Reconnect connects the job's tools
// afresh, then starts: the undo the job left must not undo them.
enum class Finish { Start, Reset, Disconnect, Reconnect };

struct FullDiskCase {
  std::string name;
  Job job;
  std::vector<std::string> tools;  // the job's
  Finish finish;
  std::vector<std::string> connected = {};  // wired before the job
};

void PrintTo(const FullDiskCase& c, std::ostream* os) {
  *os << c.name;
}

// The users' own files of the five tools, and the shell's start-up file.
const std::map<std::string, std::string> kUserFiles = {
    {".codex/config.toml", "model = \"o3\"\n# mine\n"},
    {".aider.conf.yml", "model: gpt-4o\ndark-mode: true\n"},
    {".bashrc", "alias ll='ls -l'\n"},
    {".kimi/config.toml", "# mine\ndefault_model = \"k2\"\n"},
    {".config/opencode/opencode.json", "{\n  \"theme\": \"dark\"\n}\n"},
    {".config/zed/settings.json", "{\n  // mine\n  \"ui_font_size\": 15\n}\n"},
};

bool run(const ApiDaemon& d, const FullDiskCase& c) {
  if (c.job == Job::Batch) {
    auto r = vosh_daemon::api::connect_batch(d.state(), c.tools);
    return r && !r->failed;
  }
  bool ok = true;
  for (const auto& id : c.tools) ok = vosh_daemon::api::connect_one(d.state(), ToolId(id)) && ok;
  return ok;
}

class FullDisk : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDisk, EveryUserFileComesBackOnceThereIsRoom) {
  const FullDiskCase& c = GetParam();
  ToolEnv env;
  int points = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("disk full from write " + std::to_string(n));
    ApiDaemon d;
    for (const auto& [rel, text] : kUserFiles) write_file(home() / rel, text);
    const auto pristine = home_tree();
    for (const auto& id : c.connected)
      ASSERT_TRUE(vosh_daemon::api::connect_one(d.state(), ToolId(id)));
    const auto before = home_tree();
    const auto receipts_before = receipts(d);

    full_from = n;
    writes_seen = 0;
    vosh_core::set_write_hook(disk_full);
    const bool wired = run(d, c);
    vosh_core::set_write_hook(nullptr);
    if (writes_seen < n) break;  // the job had room enough
    ++points;

    switch (c.finish) {
      case Finish::Start:
        (void)vosh_daemon::open_manifest_store();  // recovery included
        EXPECT_FALSE(fs::exists(home() / ".vosh" / "install-journal.json"));
        if (!wired) {
          EXPECT_EQ(home_tree(), before);
          EXPECT_EQ(receipts(d), receipts_before);
        }
        ASSERT_TRUE(vosh_daemon::api::reset_inner(d.state()));
        break;
      case Finish::Reset: {
        auto summary = vosh_daemon::api::reset_inner(d.state());
        ASSERT_TRUE(summary) << summary.error().message;
        EXPECT_TRUE(summary->failed.empty());
        break;
      }
      case Finish::Reconnect:
        for (const auto& id : c.tools) {
          auto r = vosh_daemon::api::connect_one(d.state(), ToolId(id));
          ASSERT_TRUE(r) << id << ": " << r.error().message;
        }
        (void)vosh_daemon::open_manifest_store();
        for (const auto& id : c.tools) EXPECT_TRUE(receipts(d).contains(id)) << id;
        [[fallthrough]];
      case Finish::Disconnect: {
        std::set<std::string> ids(c.tools.begin(), c.tools.end());
        ids.insert(c.connected.begin(), c.connected.end());
        for (const auto& id : ids) {
          auto r = vosh_daemon::api::disconnect_one(d.state(), ToolId(id));
          ASSERT_TRUE(r) << id << ": " << r.error().message;
        }
        break;
      }
    }
    EXPECT_EQ(home_tree(), pristine);
    EXPECT_TRUE(receipts(d).empty());
    // Nothing is left for a later start to undo again.
    (void)vosh_daemon::open_manifest_store();
    EXPECT_EQ(home_tree(), pristine);
    EXPECT_TRUE(receipts(d).empty());
  }
  EXPECT_GT(points, 0);  // the disk did fill up
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullDisk,
    ::testing::Values(
        FullDiskCase{"batch_then_start",
                     Job::Batch,
                     {"codex", "aider", "kimi", "opencode", "zed"},
                     Finish::Start},
        FullDiskCase{"batch_then_reset", Job::Batch, {"aider", "codex"}, Finish::Reset},
        // The wired tool goes back from the batch's copies.
        FullDiskCase{"batch_over_a_wired_tool_then_start",
                     Job::Batch,
                     {"codex", "kimi"},
                     Finish::Start,
                     {"kimi"}},
        FullDiskCase{"batch_over_a_wired_tool_then_disconnect",
                     Job::Batch,
                     {"codex", "kimi"},
                     Finish::Disconnect,
                     {"kimi"}},
        FullDiskCase{"batch_then_reconnect", Job::Batch, {"zed", "codex"}, Finish::Reconnect},
        FullDiskCase{"connect_then_start", Job::Connect, {"codex"}, Finish::Start},
        FullDiskCase{"connect_then_reset", Job::Connect, {"zed"}, Finish::Reset}),
    [](const auto& info) { return info.param.name; });

}  // namespace
