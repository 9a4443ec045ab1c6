// Tools that wire one shared file: whatever the order of their connects and
// of their disconnects (or a reset, a pause, a pause and a resume and a
// reset), no restore brings back a disconnected tool's wiring, and once all
// of them are disconnected the file holds its original bytes.

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "api/jobs.hpp"
#include "api/tools.hpp"
#include "api_harness.hpp"
#include "vosh_core/paths.hpp"

namespace {

namespace fs = std::filesystem;
using vosh_core::ToolId;
using vosh_test::ApiDaemon;
using vosh_test::home_tree;
using vosh_test::read_file;
using vosh_test::write_file;

// One config file that several tools write to, with what is needed to tell whose wiring it holds.
struct SharedFile {
  std::string name;
  std::string rel;  // relative to HOME
  // Must contain none of the marks, or a tool would look wired in an untouched file.
  std::string original;
  // Each tool's id, and a text that only its wiring puts in the file.
  std::map<std::string, std::string> marks;
};

const SharedFile kVsCode{"vscode",
                         ".config/Code/User/settings.json",
                         "{\"editor.fontSize\": 14}",
                         {{"cline", "\"cline."},
                          {"roo-code", "\"roo-cline."},
                          {"vscode-copilot", "github.copilot.advanced"}}};
const SharedFile kZed{"zed",
                      ".config/zed/settings.json",
                      "{\"theme\": \"One Dark\"}",
                      {{"zed", "language_models"}, {"mcp-generic", "vosh-router"}}};

// What follows the connects: the disconnects in `disconnects`' order, or
// one of the jobs that disconnect every tool.
enum class Then { Disconnects, Reset, Pause, PauseResumeReset };

// One test case: connect the tools in this order, then do what `then` says.
struct Sequence {
  // Points at one of the constants above, which live as long as the program, so copies of a case
  // can share it.
  const SharedFile* file;
  std::vector<std::string> connects;
  Then then;
  // Stays empty unless `then` is Disconnects; the other endings take every tool off in one job.
  std::vector<std::string> disconnects = {};
};

// Builds a name unique to the case, such as "zed_mcp_generic_zed_reset" for the zed file with
// mcp-generic connected before zed and then a reset.
std::string name_of(const Sequence& s) {
  std::string out = s.file->name;
  auto add = [&](const std::vector<std::string>& ids) {
    for (const auto& id : ids) out += "_" + id;
  };
  add(s.connects);
  switch (s.then) {
    case Then::Disconnects:
      out += "_then";
      add(s.disconnects);
      break;
    case Then::Reset:
      out += "_reset";
      break;
    case Then::Pause:
      out += "_pause";
      break;
    case Then::PauseResumeReset:
      out += "_pause_resume_reset";
      break;
  }
  // GoogleTest accepts only letters, digits and underscores in parameter names, and ids such as
  // "roo-code" have a hyphen.
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// GoogleTest finds this by its name and prints the case readably instead of as raw bytes.
void PrintTo(const Sequence& s, std::ostream* os) {
  *os << name_of(s);
}

// Pairs every connect order with every disconnect order and the three jobs. Three tools give 6 *
// (6 + 3) = 54 cases and two give 2 * (2 + 3) = 10, so 64 in all.
std::vector<Sequence> every_sequence() {
  std::vector<Sequence> out;
  for (const SharedFile* file : {&kVsCode, &kZed}) {
    std::vector<std::string> ids;
    // The map yields the ids sorted, which next_permutation needs as its start: from any other
    // order it would stop before reaching them all.
    for (const auto& [id, mark] : file->marks) ids.push_back(id);
    std::vector<std::string> connects = ids;
    do {
      // Starts again from the sorted ids for each connect order.
      std::vector<std::string> disconnects = ids;
      do {
        out.push_back(Sequence{file, connects, Then::Disconnects, disconnects});
      } while (std::next_permutation(disconnects.begin(), disconnects.end()));
      for (Then t : {Then::Reset, Then::Pause, Then::PauseResumeReset})
        out.push_back(Sequence{file, connects, t});
    } while (std::next_permutation(connects.begin(), connects.end()));
  }
  return out;
}

// Where the tools look, whatever the environment of the test run says.
class NoXdgConfig {
 public:
  NoXdgConfig() {
    // Copied before the variable is unset, since the pointer from getenv need not stay valid after
    // that.
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) saved_ = v;
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ~NoXdgConfig() {
    if (saved_) ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
  }

 private:
  // Empty when the variable was not set at all, in which case the destructor leaves it unset.
  std::optional<std::string> saved_;
};

class SharedFileSequences : public ::testing::TestWithParam<Sequence> {};

TEST_P(SharedFileSequences, NoDisconnectedToolIsWiredAndTheOriginalComesBack) {
  const Sequence& s = GetParam();
  // Comes before the daemon, so the variable is already gone when the daemon starts and returns
  // only after it has been destroyed.
  NoXdgConfig env;
  ApiDaemon d;
  const fs::path file = *vosh_core::home_dir() / s.file->rel;
  write_file(file, s.file->original);
  // Taken with the file in place but before any connect; comparing with it at the end also catches
  // files left elsewhere in the home.
  const auto pristine = home_tree();

  std::set<std::string> connected;
  // Looks only at tools not in `connected`, so the set must be brought up to date before each
  // call.
  auto check = [&](const std::string& step) {
    const std::string text = read_file(file);
    for (const auto& [id, mark] : s.file->marks) {
      if (connected.contains(id)) continue;
      EXPECT_EQ(text.find(mark), std::string::npos)
          << id << " is disconnected but wired after " << step << ":\n"
          << text;
    }
  };
  // Generic so that it takes the summary of a reset as well as of a pause. A failed ASSERT in here
  // leaves only the lambda, not the test.
  auto everything_restored = [&](const auto& summary, const std::string& step) {
    ASSERT_TRUE(summary) << step << ": " << summary.error().message;
    EXPECT_TRUE(summary->failed.empty()) << step;
    // Compared before the set is cleared: the job must report as many tools as were connected.
    // After the clear, check() covers every tool.
    EXPECT_EQ(summary->disconnected.size(), connected.size()) << step;
    connected.clear();
    check(step);
  };

  for (const auto& id : s.connects) {
    auto r = vosh_daemon::api::connect_one(d.state(), ToolId(id));
    ASSERT_TRUE(r) << "connect " << id << ": " << r.error().message;
    connected.insert(id);
    EXPECT_NE(read_file(file).find(s.file->marks.at(id)), std::string::npos) << id;
  }
  switch (s.then) {
    case Then::Disconnects:
      for (const auto& id : s.disconnects) {
        auto r = vosh_daemon::api::disconnect_one(d.state(), ToolId(id));
        ASSERT_TRUE(r) << "disconnect " << id << ": " << r.error().message;
        // Removed before the check, so the tool just disconnected is among those whose mark must
        // be gone.
        connected.erase(id);
        check("disconnect " + id);
      }
      break;
    case Then::Reset:
      everything_restored(vosh_daemon::api::reset_inner(d.state()), "reset");
      break;
    case Then::Pause:
      everything_restored(vosh_daemon::api::pause_job(d.state()), "pause");
      break;
    case Then::PauseResumeReset: {
      everything_restored(vosh_daemon::api::pause_job(d.state()), "pause");
      auto resumed = vosh_daemon::api::resume_job(d.state());
      ASSERT_TRUE(resumed) << resumed.error().message;
      EXPECT_TRUE(resumed->failed.empty());
      // Resume is expected to wire the paused tools again, so the reset after it has to report all
      // of them once more.
      connected.insert(s.connects.begin(), s.connects.end());
      everything_restored(vosh_daemon::api::reset_inner(d.state()), "reset");
      break;
    }
  }
  // Checked after every kind of ending: byte for byte the original, not merely equivalent JSON.
  EXPECT_EQ(read_file(file), s.file->original);
  EXPECT_EQ(home_tree(), pristine);
}

INSTANTIATE_TEST_SUITE_P(Orders, SharedFileSequences, ::testing::ValuesIn(every_sequence()),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
