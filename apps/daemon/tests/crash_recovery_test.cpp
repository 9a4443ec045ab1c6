// A wiring job stopped at each of its writes in turn, as a crash would stop
// it, then the start-up recovery: no temporary file is left beside a tool's
// file, an install is undone or complete, a restore leaves each file wired
// or the user's own, and a later connect and disconnect still give the
// user's own files back.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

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
using vosh_core::ToolStatus;
using vosh_test::ApiDaemon;
using vosh_test::read_file;
using vosh_test::write_file;

using Tree = vosh_test::HomeTree;
using vosh_test::home_tree;

fs::path home() {
  return *vosh_core::home_dir();
}

// Each path holds what it held in `a` or in `b`, and is missing only where
// that one lacks it.
void expect_each_path_from(const Tree& t, const Tree& a, const Tree& b) {
  using Entry = std::optional<std::optional<std::string>>;
  auto at = [](const Tree& tree, const fs::path& p) -> Entry {
    auto it = tree.find(p);
    return it == tree.end() ? Entry() : Entry(it->second);
  };
  std::set<fs::path> paths;
  for (const Tree* tree : {&t, &a, &b})
    for (const auto& [rel, bytes] : *tree) paths.insert(rel);
  for (const auto& p : paths) EXPECT_TRUE(at(t, p) == at(a, p) || at(t, p) == at(b, p)) << p;
}

bool has_temp_file(const Tree& t) {
  for (const auto& [rel, bytes] : t) {
    const std::string name = rel.filename().string();
    if (vosh_core::is_config_temp_name(name) || name.starts_with(".tmp")) return true;
  }
  return false;
}

std::map<std::string, vosh_core::InstallReceipt> receipts(const ApiDaemon& d) {
  std::lock_guard lock(d.state().manifest_store->mutex);
  return d.state().manifest_store->store->read().value().tools;
}

std::optional<ToolStatus> status_of(const ApiDaemon& d, const std::string& id) {
  const auto wirings = vosh_daemon::api::list_tool_wirings(d.state()).value();
  for (const auto& w : wirings)
    if (w.id.str() == id) return w.status;
  return std::nullopt;
}

constexpr int kStopped = 42;
int stop_at = 0;
int writes_seen = 0;

int stop_here(const fs::path&, bool) {
  if (++writes_seen == stop_at) ::_exit(kStopped);
  return 0;
}

// Or the child stops once this file has been written.
fs::path stop_after;

int stop_after_writing(const fs::path& target, bool renamed) {
  if (renamed && target.lexically_normal() == stop_after) ::_exit(kStopped);
  return 0;
}

// What the stopped process runs over `CrashCase::tools`; a reset takes
// every wired tool.
enum class Job { Connect, Batch, Disconnect, Reset };

struct CrashCase {
  std::string name;
  std::map<std::string, std::string> files;  // the user's own, relative to HOME
  std::vector<std::string> connected;        // wired before the job
  std::vector<std::string> tools;            // the job's
  Job job = Job::Connect;
  // A tool of the batch that fails, so the batch rolls back.
  std::string refuses = {};
  // Links relative to HOME, each to a target relative to the link.
  std::map<std::string, std::string> links = {};
};

void PrintTo(const CrashCase& c, std::ostream* os) {
  *os << c.name;
}

// Runs the job of `c` in a child process that dies, without any clean-up, at
// the `n`th point of its writes (each write has two: before and after its
// rename). False when the job ended before reaching it. The
// child is this test binary started afresh on the same HOME: a plain fork of
// a process whose daemon threads may be inside the allocator can leave the
// child waiting on a lock that no thread will release.
// With `after`, it dies once that file has been written instead.
bool stopped_at_write(int n, const CrashCase& c, const fs::path& after = {}) {
  std::string tools;
  for (const auto& id : c.tools) tools += (tools.empty() ? "" : ",") + id;
  std::vector<std::string> env_text = {"VOSH_TEST_STOP_AT=" + std::to_string(n),
                                       "VOSH_TEST_TOOLS=" + tools,
                                       "VOSH_TEST_JOB=" + std::to_string(static_cast<int>(c.job))};
  if (!after.empty()) env_text.push_back("VOSH_TEST_STOP_AFTER=" + after.string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=CrashChild.DISABLED_RunsTheJob";
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::vector<char*> argv = {self.data(), filter.data(), disabled.data(), nullptr};
  // The child's own test report would only clutter this one's.
  posix_spawn_file_actions_t quiet;
  ::posix_spawn_file_actions_init(&quiet);
  ::posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv.data(), envp.data()), 0);
  ::posix_spawn_file_actions_destroy(&quiet);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  return WIFEXITED(status) && WEXITSTATUS(status) == kStopped;
}

// The child's side of stopped_at_write; started only by it.
TEST(CrashChild, DISABLED_RunsTheJob) {
  const char* stop = std::getenv("VOSH_TEST_STOP_AT");
  if (stop == nullptr) GTEST_SKIP() << "started only by the crash tests";
  std::vector<std::string> tools;
  std::istringstream list(std::getenv("VOSH_TEST_TOOLS"));
  for (std::string id; std::getline(list, id, ',');) tools.push_back(id);
  const auto job = static_cast<Job>(std::atoi(std::getenv("VOSH_TEST_JOB")));

  // The same settings as the parent's ApiDaemon, over the HOME it set.
  auto store = vosh_manifest::FileManifestStore::default_paths();
  ASSERT_TRUE(store);
  auto state = vosh_daemon::ControlState::create(
      vosh_core::ProxyConfig{"http://127.0.0.1:9", "", 7878}, vosh_connectors::all_connectors(),
      std::make_unique<vosh_manifest::FileManifestStore>(std::move(*store)),
      vosh_daemon::LogBuffer::create(), std::string(vosh_test::TEST_TOKEN));
  stop_at = std::atoi(stop);
  if (const char* after = std::getenv("VOSH_TEST_STOP_AFTER")) {
    stop_after = after;
    vosh_core::set_write_hook(stop_after_writing);
  } else {
    vosh_core::set_write_hook(stop_here);
  }
  switch (job) {
    case Job::Connect:
      for (const auto& id : tools) (void)vosh_daemon::api::connect_one(state, ToolId(id));
      break;
    case Job::Batch:
      (void)vosh_daemon::api::connect_batch(state, tools);
      break;
    case Job::Disconnect:
      for (const auto& id : tools) (void)vosh_daemon::api::disconnect_one(state, ToolId(id));
      break;
    case Job::Reset:
      (void)vosh_daemon::api::reset_inner(state);
      break;
  }
  ::_exit(0);
}

class CrashedJob : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashedJob, RecoveryLeavesEachFileOriginalOrCompletelyWired) {
  const CrashCase& c = GetParam();
  int points = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("stopped at write point " + std::to_string(n));
    ApiDaemon d;
    for (const auto& [rel, text] : c.files) write_file(home() / rel, text);
    for (const auto& [rel, target] : c.links) {
      fs::create_directories((home() / rel).parent_path());
      fs::create_symlink(target, home() / rel);
    }
    const Tree pristine = home_tree();
    for (const auto& id : c.connected)
      ASSERT_TRUE(vosh_daemon::api::connect_one(d.state(), ToolId(id)));
    const Tree before = home_tree();
    const auto receipts_before = receipts(d);

    const bool stopped = stopped_at_write(n, c);
    if (!stopped) break;
    ++points;

    (void)vosh_daemon::open_manifest_store();  // start-up, recovery included
    const Tree after = home_tree();
    EXPECT_FALSE(has_temp_file(after));
    if (c.job == Job::Disconnect || c.job == Job::Reset) {
      // A restore is not journaled: what it put back stays back.
      expect_each_path_from(after, before, pristine);
    } else {
      bool wired = true;
      for (const auto& id : c.tools)
        wired = wired && receipts(d).contains(id) && status_of(d, id) == ToolStatus::Routed;
      if (!wired) {
        EXPECT_EQ(after, before);
        EXPECT_EQ(receipts(d), receipts_before);
      }
    }

    for (const auto& id : c.tools) {
      if (id == c.refuses) continue;
      auto r = vosh_daemon::api::connect_one(d.state(), ToolId(id));
      ASSERT_TRUE(r) << id << ": " << r.error().message;
    }
    for (const auto& id : c.tools) {
      if (id == c.refuses) continue;
      ASSERT_TRUE(vosh_daemon::api::disconnect_one(d.state(), ToolId(id)));
    }
    for (const auto& id : c.connected)
      ASSERT_TRUE(vosh_daemon::api::disconnect_one(d.state(), ToolId(id)));
    EXPECT_EQ(home_tree(), pristine);
  }
  EXPECT_GT(points, 0);  // the seam was reached
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrashedJob,
    ::testing::Values(
        CrashCase{"single_file_tool",
                  {{".config/mods/mods.yml", "default-model: gpt-4o\n"}},
                  {},
                  {"mods"}},
        CrashCase{"multi_file_tool", {{".codex/config.toml", "model = \"o3\"\n"}}, {}, {"codex"}},
        CrashCase{"batch",
                  {{".kimi/config.toml", "# mine\n"},
                   {".config/mods/mods.yml", "default-model: gpt-4o\n"}},
                  {"kimi"},
                  {"kimi", "llm", "mods"},
                  Job::Batch},
        // The earlier-wired tool goes back from the batch's copies, the
        // others through their snapshots.
        CrashCase{"batch_rollback",
                  {{".kimi/config.toml", "# mine\n"},
                   {".config/mods/mods.yml", "default-model: gpt-4o\n"}},
                  {"kimi"},
                  {"kimi", "mods", "gemini"},
                  Job::Batch,
                  "gemini"},
        // Kimi's file is a link: its restore writes the file the link leads to.
        CrashCase{"disconnect",
                  {{"dotfiles/kimi.toml", "# mine\n"}, {".codex/config.toml", "model = \"o3\"\n"}},
                  {"kimi", "codex", "mods"},
                  {"kimi", "codex"},
                  Job::Disconnect,
                  "",
                  {{".kimi/config.toml", "../dotfiles/kimi.toml"}}},
        CrashCase{"reset",
                  {{".kimi/config.toml", "# mine\n"},
                   {".config/mods/mods.yml", "default-model: gpt-4o\n"}},
                  {"kimi", "mods", "llm"},
                  {"kimi", "mods", "llm"},
                  Job::Reset},
        // The first tool's restore of a shared file supersedes the later
        // tools' snapshots of it, which hold its wiring.
        CrashCase{"shared_file_disconnect",
                  {{".config/Code/User/settings.json", "{\"editor.fontSize\": 14}"}},
                  {"cline", "roo-code"},
                  {"cline"},
                  Job::Disconnect},
        // The same through a link, whose restore start-up may have to finish.
        CrashCase{"shared_linked_file_disconnect",
                  {{"dotfiles/vscode.json", "{\"editor.fontSize\": 14}"}},
                  {"cline", "roo-code"},
                  {"cline"},
                  Job::Disconnect,
                  "",
                  {{".config/Code/User/settings.json", "../../../dotfiles/vscode.json"}}},
        // A reset goes in id order: Cline's restore, the first, supersedes
        // the others' snapshots.
        CrashCase{"shared_file_reset",
                  {{".config/Code/User/settings.json", "{\"editor.fontSize\": 14}"}},
                  {"cline", "vscode-copilot", "roo-code"},
                  {"cline", "vscode-copilot", "roo-code"},
                  Job::Reset}),
    [](const auto& info) { return info.param.name; });

// Killed between the two writes that put a linked file back, its target's
// bytes and the link, a disconnect or reset leaves start-up to finish it.
TEST(CrashedLinkRestore, StartUpPutsBackTheLinkAndItsTargetsBytes) {
  for (Job job : {Job::Disconnect, Job::Reset}) {
    SCOPED_TRACE(static_cast<int>(job));
    ApiDaemon d;
    write_file(home() / "dotfiles/kimi.toml", "# mine\n");
    fs::create_directories(home() / ".kimi");
    fs::create_symlink("../dotfiles/kimi.toml", home() / ".kimi/config.toml");
    const Tree pristine = home_tree();
    ASSERT_TRUE(vosh_daemon::api::connect_one(d.state(), ToolId("kimi")));
    ASSERT_FALSE(fs::is_symlink(home() / ".kimi/config.toml"));

    const CrashCase c{"link", {}, {"kimi"}, {"kimi"}, job};
    ASSERT_TRUE(stopped_at_write(0, c, home() / "dotfiles/kimi.toml"));
    (void)vosh_daemon::open_manifest_store();

    EXPECT_TRUE(fs::is_symlink(home() / ".kimi/config.toml"));
    EXPECT_EQ(fs::read_symlink(home() / ".kimi/config.toml"), "../dotfiles/kimi.toml");
    EXPECT_EQ(home_tree(), pristine);
    EXPECT_FALSE(has_temp_file(home_tree()));
    // The tool is still listed and its disconnect completes.
    EXPECT_TRUE(status_of(d, "kimi"));
    auto r = vosh_daemon::api::disconnect_one(d.state(), ToolId("kimi"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(fs::is_symlink(home() / ".kimi/config.toml"));
    EXPECT_EQ(home_tree(), pristine);
  }
}

}  // namespace
