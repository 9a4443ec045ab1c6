// A disconnect gives back every file the tool's connects wrote, also those
// no receipt names, and the directories they created; it, a reset and a
// pause touch nothing else, whatever the environment says since.

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "api/jobs.hpp"
#include "api/tools.hpp"
#include "api_harness.hpp"
#include "startup.hpp"
#include "vosh_core/paths.hpp"

namespace {

namespace fs = std::filesystem;
using vosh_core::ToolId;
using vosh_core::ToolStatus;
using vosh_test::ApiDaemon;
using vosh_test::home_tree;
using vosh_test::read_file;
using vosh_test::write_file;

// The optional is dereferenced without a check, so a home directory must resolve whenever this
// runs. It is asked for again on each call; nothing is kept from one test to the next.
fs::path home() {
  return *vosh_core::home_dir();
}

// A listing that fails counts as not listed, but the EXPECT has recorded a failure by then, so a
// caller that expects false cannot pass on an error.
bool listed(const ApiDaemon& d, const std::string& id) {
  auto wirings = vosh_daemon::api::list_tool_wirings(d.state());
  EXPECT_TRUE(wirings);
  if (!wirings) return false;
  for (const auto& w : *wirings)
    if (w.id.str() == id) return true;
  return false;
}

struct LateFileCase {
  // Becomes the suffix of the gtest name, so it must be unique among the cases and made of
  // letters, digits and underscores.
  std::string name;
  std::string tool;
  std::map<std::string, std::string> before;  // relative to HOME, there at the first connect
  std::map<std::string, std::string> later;   // appear before the second connect
};

// gtest finds this by argument-dependent lookup and prints the case name in failures instead of
// the raw bytes of the struct.
void PrintTo(const LateFileCase& c, std::ostream* os) {
  *os << c.name;
}

class LateFiles : public ::testing::TestWithParam<LateFileCase> {};

// Connects the same tool twice, with new files appearing in between, and expects one disconnect to
// undo both connects.
TEST_P(LateFiles, DisconnectRestoresEveryFileTheConnectsWrote) {
  const LateFileCase& c = GetParam();
  ApiDaemon d;
  for (const auto& [rel, text] : c.before) write_file(home() / rel, text);
  ASSERT_TRUE(vosh_daemon::api::connect_one(d.state(), ToolId(c.tool)));
  for (const auto& [rel, text] : c.later) write_file(home() / rel, text);
  // Taken after the first connect, when the earlier files already hold wired text, so the loop
  // below puts their first bytes back into the map. The result is the state the disconnect must
  // reach. It suits cases whose first connect changes the listed files and adds nothing else to
  // the tree.
  auto original = home_tree();
  for (const auto& [rel, text] : c.before) original[rel] = text;
  auto again = vosh_daemon::api::connect_one(d.state(), ToolId(c.tool));
  ASSERT_TRUE(again) << again.error().message;
  // If the second connect left a later file alone, the comparison at the end would hold for that
  // file without any undo, so the test first shows that its text changed.
  for (const auto& [rel, text] : c.later)
    EXPECT_NE(read_file(home() / rel), text) << rel << " was not wired by the second connect";

  auto restored = vosh_daemon::api::disconnect_one(d.state(), ToolId(c.tool));
  ASSERT_TRUE(restored);
  // The call can succeed and still carry false, so the result and the value inside it are checked
  // separately.
  EXPECT_TRUE(*restored);
  // Every file, the first connect's and the later ones, holds its own bytes.
  EXPECT_EQ(home_tree(), original);
}

// The texts differ in layout on purpose of the byte comparison: a comment inside JSON, one-line
// and multi-line forms, files without a final newline. Parsing such a file and writing it out
// again could lose these details.
INSTANTIATE_TEST_SUITE_P(
    Cases, LateFiles,
    ::testing::Values(
        LateFileCase{"vscode_insiders_then_stable",
                     "vscode-copilot",
                     {{".config/Code - Insiders/User/settings.json",
                       "{\n  // mine\n  \"github.copilot.enable\": {\"*\": true}\n}\n"}},
                     {{".config/Code/User/settings.json", "{\"editor.fontSize\": 13}\n"}}},
        LateFileCase{"jetbrains_ide_installed_later",
                     "jetbrains",
                     {{".config/JetBrains/GoLand2024.1/options/ai-assistant.xml",
                       "<application>\n</application>\n"}},
                     {{".config/JetBrains/RubyMine2024.2/options/ai-assistant.xml",
                       "<application><component name=\"Other\"/></application>"}}},
        LateFileCase{"mcp_client_installed_later",
                     "mcp-generic",
                     {{".cursor/mcp.json", "{\"mcpServers\": {\"mine\": {\"url\": \"x\"}}}"}},
                     {{".config/chatgpt-mcp/config.json", "{}"}}}),
    [](const auto& info) { return info.param.name; });

class NoPriorDirectory : public ::testing::TestWithParam<std::string> {};

// The home tree starts without any files of the tool, so whatever exists after the connect was
// created by it and must go.
TEST_P(NoPriorDirectory, ConnectAndDisconnectLeaveNothingBehind) {
  ApiDaemon d;
  const std::string tool = GetParam();
  auto receipt = vosh_daemon::api::connect_one(d.state(), ToolId(tool));
  ASSERT_TRUE(receipt) << receipt.error().message;
  // Shows that the connect wrote something; otherwise the empty tree expected after the disconnect
  // would prove nothing.
  EXPECT_FALSE(home_tree().empty());
  EXPECT_TRUE(listed(d, tool));

  auto restored = vosh_daemon::api::disconnect_one(d.state(), ToolId(tool));
  ASSERT_TRUE(restored);
  EXPECT_TRUE(*restored);
  // A HomeTree also has entries for directories, so an empty one means that created directories
  // are gone too, not just the files in them.
  EXPECT_EQ(home_tree(), (vosh_test::HomeTree{}));
  EXPECT_FALSE(listed(d, tool));
}

// The tool id is used unchanged as the test name, so an id with a dash, such as mcp-generic, could
// not be added here without a name function that replaces it.
INSTANTIATE_TEST_SUITE_P(Tools, NoPriorDirectory,
                         ::testing::Values("codex", "llm", "droid", "hermes", "kimi", "tabby"),
                         [](const auto& info) { return info.param; });

// The variables the tools' paths follow, cleared for the test and put back
// after it.
class ToolEnv {
 public:
  ToolEnv() {
    for (const char* name : {"SHELL", "XDG_CONFIG_HOME", "LLM_USER_PATH"}) {
      // Only variables that are set get an entry, which keeps "unset" apart from "set to an empty
      // string".
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
  }
  ~ToolEnv() {
    // Clearing comes before restoring: a variable that was unset before the test but set by one of
    // its steps has no saved entry, and this is what removes it.
    for (const char* name : {"SHELL", "XDG_CONFIG_HOME", "LLM_USER_PATH"}) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

// One step of a sequence. Paths are relative to HOME; an environment value
// starting with "~/" is made absolute under it.
struct Step {
  // The number of a kind appears in the failure trace, where "5 aider" is a disconnect of aider. A
  // kind inserted in the middle shifts the numbers after it.
  enum Kind {
    Env,         // set `a` to `b`, or unset it
    Write,       // the user writes `b` to `a`
    Remove,      // the user removes `a`
    Mark,        // the files as they are now are what the undo must leave
    Connect,     // tool `a`
    Disconnect,  // tool `a`
    Reset,
    Pause,
    Restart,  // the daemon's start, recovery included
    Status,   // tool `a` lists with status `b`
  } kind;
  std::string a = {};
  // Empty has a meaning only for Env, where it unsets the variable. Write and Status dereference
  // it unchecked and must carry a value.
  std::optional<std::string> b = {};
};

Step env(std::string name, std::optional<std::string> value) {
  return {Step::Env, std::move(name), std::move(value)};
}
Step user_writes(std::string rel, std::string text) {
  return {Step::Write, std::move(rel), std::move(text)};
}
Step user_removes(std::string rel) {
  return {Step::Remove, std::move(rel)};
}
Step connect(std::string tool) {
  return {Step::Connect, std::move(tool)};
}
Step disconnect(std::string tool) {
  return {Step::Disconnect, std::move(tool)};
}
Step status(std::string tool, std::string want) {
  return {Step::Status, std::move(tool), std::move(want)};
}
// These kinds take no argument, so one shared constant of each is copied into the sequences.
const Step kMark{Step::Mark};
const Step kReset{Step::Reset};
const Step kPause{Step::Pause};
const Step kRestart{Step::Restart};

struct SequenceCase {
  std::string name;
  std::vector<Step> steps;
};

void PrintTo(const SequenceCase& c, std::ostream* os) {
  *os << c.name;
}

// Empty covers both a failed listing and a tool that is not in it; the failed listing also records
// a test failure here.
std::optional<ToolStatus> listed_status(const ApiDaemon& d, const std::string& id) {
  auto wirings = vosh_daemon::api::list_tool_wirings(d.state());
  EXPECT_TRUE(wirings) << wirings.error().message;
  if (!wirings) return std::nullopt;
  for (const auto& w : *wirings)
    if (w.id.str() == id) return w.status;
  return std::nullopt;
}

class RecordedWiring : public ::testing::TestWithParam<SequenceCase> {};

// Each sequence answers success at every step and leaves the files as they
// were when it was marked, with the user's later writes: nothing the wiring
// did not write is touched, nothing it created is left behind.
TEST_P(RecordedWiring, UndoPutsBackWhatThisWiringWroteAndNothingElse) {
  // Must stay ahead of the daemon: the variables are then cleared before it is set up and put back
  // after it is destroyed.
  ToolEnv tool_env;
  ApiDaemon d;
  // Stays empty until a Mark step, so writes and removals before the mark are part of the starting
  // point and are not tracked one by one.
  std::optional<vosh_test::HomeTree> expected;
  for (const Step& s : GetParam().steps) {
    SCOPED_TRACE(std::to_string(static_cast<int>(s.kind)) + " " + s.a);
    switch (s.kind) {
      case Step::Env:
        if (!s.b) {
          ::unsetenv(s.a.c_str());
        } else {
          // With HOME at /h, "~/xdg" becomes /h/xdg, while "/bin/zsh" is passed on as it is. The
          // sequences can therefore be built without knowing the home directory.
          const std::string v = s.b->starts_with("~/") ? (home() / s.b->substr(2)).string() : *s.b;
          ::setenv(s.a.c_str(), v.c_str(), 1);
        }
        break;
      case Step::Write:
        write_file(home() / s.a, *s.b);
        // After the mark, the user's own changes move the expectation along. Writing
        // .config/chatgpt-mcp/config.json adds that file plus .config/chatgpt-mcp and .config as
        // directories.
        if (expected) {
          // The directories on the way count as the user's too.
          for (fs::path p = fs::path(s.a).parent_path(); !p.empty(); p = p.parent_path())
            (*expected)[p] = std::nullopt;
          (*expected)[s.a] = *s.b;
        }
        break;
      case Step::Remove:
        // Removes just the file. Its parent directories stay on disk, and the expectation likewise
        // drops only the file's entry.
        fs::remove(home() / s.a);
        if (expected) expected->erase(s.a);
        break;
      case Step::Mark:
        // A later mark replaces an earlier one in full.
        expected = home_tree();
        break;
      case Step::Connect: {
        auto r = vosh_daemon::api::connect_one(d.state(), ToolId(s.a));
        ASSERT_TRUE(r) << r.error().message;
        break;
      }
      case Step::Disconnect: {
        auto r = vosh_daemon::api::disconnect_one(d.state(), ToolId(s.a));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(*r);
        break;
      }
      case Step::Reset:
      case Step::Pause: {
        // Reset and pause answer with the same kind of report, so both go through the checks
        // below.
        auto r = s.kind == Step::Reset ? vosh_daemon::api::reset_inner(d.state())
                                       : vosh_daemon::api::pause_job(d.state());
        ASSERT_TRUE(r) << r.error().message;
        // The call as a whole can succeed while single tools fail, so each failed tool is turned
        // into a test failure with its reason.
        for (const auto& f : r->failed) ADD_FAILURE() << f.tool.str() << ": " << f.reason;
        // Catches an undo that reports success without having found a wired tool.
        EXPECT_FALSE(r->disconnected.empty());
        break;
      }
      // Only the opening of the manifest store is repeated, in the same process and under the
      // environment the earlier steps left; the daemon object lives on.
      case Step::Restart:
        (void)vosh_daemon::open_manifest_store();
        break;
      case Step::Status: {
        auto st = listed_status(d, s.a);
        ASSERT_TRUE(st) << s.a << " is not listed";
        EXPECT_EQ(vosh_core::to_string(*st), *s.b);
        break;
      }
    }
  }
  // Without a mark there is nothing to compare with, and the dereference below needs a value.
  ASSERT_TRUE(expected) << "the sequence has no mark";
  EXPECT_EQ(home_tree(), *expected);
  // The store is shared with the daemon's state, so it is read under its mutex.
  std::lock_guard lock(d.state().manifest_store->mutex);
  EXPECT_TRUE(d.state().manifest_store->store->read().value().tools.empty());
}

// Each ends with this undo of what is wired.
enum class Undo { Disconnect, Reset, Pause };
constexpr std::pair<Undo, const char*> kUndos[] = {
    {Undo::Disconnect, "disconnect"}, {Undo::Reset, "reset"}, {Undo::Pause, "pause"}};

// Disconnect adds one step per tool in the given order. Reset and pause act on everything wired at
// once, so a single step is added and the tool list is not used.
void add_undo(std::vector<Step>& steps, Undo undo, const std::vector<std::string>& tools) {
  switch (undo) {
    case Undo::Disconnect:
      for (const auto& t : tools) steps.push_back(disconnect(t));
      break;
    case Undo::Reset:
      steps.push_back(kReset);
      break;
    case Undo::Pause:
      steps.push_back(kPause);
      break;
  }
}

// Builds 20 sequences for each way of undoing, 60 in all: 12 ordered pairs of shells, 2 of config
// homes, 2 client tools wired twice, and 4 single scenarios. The undo is the last step of each
// one.
std::vector<SequenceCase> sequences() {
  std::vector<SequenceCase> out;
  // The startup files of all the shells exist beforehand with different contents, so an undo that
  // picks the wrong shell's file shows up as a changed or missing file.
  const std::vector<Step> shell_files = {
      user_writes(".aider.conf.yml", "model: gpt-4o\n"),
      user_writes(".bashrc", "# bash\nalias ll='ls -l'\n"),
      user_writes(".zshrc", "# zsh\n"),
      user_writes(".config/fish/config.fish", "set -gx EDITOR vim\n"),
      user_writes(".profile", "# profile\n"),
  };
  // "none" stands for an unset SHELL, which is tested as both the earlier and the later state.
  const std::pair<const char*, std::optional<std::string>> shells[] = {{"bash", "/bin/bash"},
                                                                       {"zsh", "/bin/zsh"},
                                                                       {"fish", "/usr/bin/fish"},
                                                                       {"none", std::nullopt}};
  const std::pair<const char*, std::optional<std::string>> xdg[] = {{"home", std::nullopt},
                                                                    {"xdg", "~/xdg"}};
  for (const auto& [undo, undo_name] : kUndos) {
    // Connected under one $SHELL, undone under another.
    for (const auto& [from, from_value] : shells) {
      for (const auto& [to, to_value] : shells) {
        if (std::string(from) == to) continue;
        // Copies the common prefix; the mark added next therefore includes these files as the
        // user's own.
        std::vector<Step> steps = shell_files;
        steps.push_back(kMark);
        steps.push_back(env("SHELL", from_value));
        steps.push_back(connect("aider"));
        steps.push_back(env("SHELL", to_value));
        steps.push_back(kRestart);
        // The tool must still count as routed although SHELL now names another shell and the store
        // has been opened again.
        steps.push_back(status("aider", "routed"));
        add_undo(steps, undo, {"aider"});
        out.push_back({std::string("aider_") + from + "_then_" + to + "_" + undo_name, steps});
      }
    }
    // llm's keys file where XDG_CONFIG_HOME pointed at the connect; the
    // other place holds a keys file of the user's own.
    for (const auto& [from, from_value] : xdg) {
      for (const auto& [to, to_value] : xdg) {
        if (std::string(from) == to) continue;
        // Both places hold a keys file with a different key, so restoring one over the other, or
        // editing the wrong one, cannot go unnoticed.
        std::vector<Step> steps = {
            user_writes(".config/io.datasette.llm/keys.json", "{\"openai\": \"sk-home\"}\n"),
            user_writes("xdg/io.datasette.llm/keys.json", "{\"openai\": \"sk-xdg\"}\n"),
            kMark,
            env("XDG_CONFIG_HOME", from_value),
            connect("llm"),
            env("XDG_CONFIG_HOME", to_value),
            kRestart,
        };
        add_undo(steps, undo, {"llm"});
        out.push_back({std::string("llm_") + from + "_then_" + to + "_" + undo_name, steps});
      }
    }
    // Connected and undone under zsh, connected under bash: the old .zshrc
    // snapshot never comes back over the user's edit.
    {
      std::vector<Step> steps = shell_files;
      steps.push_back(env("SHELL", "/bin/zsh"));
      steps.push_back(connect("aider"));
      steps.push_back(disconnect("aider"));
      // The mark follows the first wiring and its undo, so only the second wiring, made under
      // bash, has to be undone to get back here.
      steps.push_back(kMark);
      steps.push_back(env("SHELL", "/bin/bash"));
      steps.push_back(connect("aider"));
      steps.push_back(user_writes(".zshrc", "# zsh, edited since\n"));
      // SHELL points at zsh again just before the undo: if the undo chose its files by the current
      // shell, it would reach for .zshrc, which this wiring never wrote.
      steps.push_back(env("SHELL", "/bin/zsh"));
      add_undo(steps, undo, {"aider"});
      out.push_back({std::string("aider_old_snapshot_of_the_other_shell_") + undo_name, steps});
    }
    // A client file only the first wiring wrote, back with new content.
    for (const auto& [tool, kept, dropped] :
         {std::tuple<std::string, std::string, std::string>{"mcp-generic", ".cursor/mcp.json",
                                                            ".config/chatgpt-mcp/config.json"},
          {"jetbrains", ".config/JetBrains/GoLand2024.1/options/ai-assistant.xml",
           ".config/JetBrains/RubyMine2024.2/options/ai-assistant.xml"}}) {
      const bool xml = tool == "jetbrains";
      std::vector<Step> steps = {
          user_writes(kept, xml ? "<application>\n</application>\n" : "{\"mcpServers\": {}}"),
          user_writes(dropped, xml ? "<application/>\n" : "{\"mcpServers\": {\"a\": 1}}"),
          connect(tool),
          disconnect(tool),
          user_removes(dropped),
          kMark,
          connect(tool),
          user_writes(dropped, xml ? "<application>\n  <new/>\n</application>\n"
                                   : "{\"z\":   2, \"mcpServers\": {}}"),
          status(tool, "routed"),
      };
      add_undo(steps, undo, {tool});
      out.push_back({tool == "jetbrains" ? std::string("jetbrains_two_wirings_") + undo_name
                                         : std::string("mcp_generic_two_wirings_") + undo_name,
                     steps});
    }
    // A client file that appears after the only connect.
    {
      // The late file has unusual spacing, so even a harmless-looking rewrite of its JSON by the
      // undo would fail the comparison.
      std::vector<Step> steps = {
          user_writes(".cursor/mcp.json", "{\"mcpServers\": {}}"),
          kMark,
          connect("mcp-generic"),
          user_writes(".config/chatgpt-mcp/config.json", "{\"z\":   2, \"mcpServers\": {}}"),
      };
      add_undo(steps, undo, {"mcp-generic"});
      out.push_back({std::string("mcp_generic_late_client_") + undo_name, steps});
    }
    // An IDE update: a new version directory, which the connect never wrote.
    {
      std::vector<Step> steps = {
          user_writes(".config/JetBrains/GoLand2024.1/options/ai-assistant.xml",
                      "<application>\n</application>\n"),
          kMark,
          connect("jetbrains"),
          user_writes(".config/JetBrains/GoLand2024.2/options/ai-assistant.xml",
                      "<application>\n</application>\n"),
          status("jetbrains", "routed"),
      };
      add_undo(steps, undo, {"jetbrains"});
      out.push_back({std::string("jetbrains_new_ide_directory_") + undo_name, steps});
    }
    // ~/.config created by the first of two tools that write under it.
    {
      // The mark is taken on a home without files of the user's. When goose is disconnected first,
      // mods still has its file under the shared directory, so the directory may go only with the
      // last tool.
      std::vector<Step> steps = {kMark, connect("goose"), connect("mods")};
      add_undo(steps, undo, {"goose", "mods"});
      out.push_back({std::string("created_dir_shared_by_goose_and_mods_") + undo_name, steps});
    }
  }
  return out;
}

// The sequences are generated before any test body runs, which is why their paths stay relative to
// HOME until a step is carried out.
INSTANTIATE_TEST_SUITE_P(Sequences, RecordedWiring, ::testing::ValuesIn(sequences()),
                         [](const auto& info) { return info.param.name; });

// SHELL is set to bash so that connecting aider also writes .bashrc, the file whose snapshot is
// then deleted.
TEST(RecordedWiringMissingSnapshot, IsNamedWithWhatToDoAndTheNextDisconnectCompletes) {
  ToolEnv tool_env;
  ::setenv("SHELL", "/bin/bash", 1);
  ApiDaemon d;
  write_file(home() / ".aider.conf.yml", "model: gpt-4o\n");
  write_file(home() / ".bashrc", "# bash\n");
  ASSERT_TRUE(vosh_daemon::api::connect_one(d.state(), ToolId("aider")));
  // The snapshot of .bashrc is gone.
  for (const auto& e : fs::directory_iterator(home() / ".vosh" / "backups" / "aider"))
    if (e.path().filename().string().find(".bashrc") != std::string::npos) fs::remove(e.path());

  // Goes through the HTTP route rather than the function, since the status code and the message
  // the user reads are what is checked.
  auto r = d.post("/api/tools/aider/disconnect");
  EXPECT_EQ(r.status, 409);
  const std::string bashrc = (home() / ".bashrc").string();
  EXPECT_NE(r.body.find("\"backup_missing\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("backup missing for aider: no snapshot of " + bashrc +
                        " to put back; take Vosh's settings out of it by hand, then disconnect "
                        "aider again"),
            std::string::npos)
      << r.body;
  // The rest is back.
  EXPECT_EQ(read_file(home() / ".aider.conf.yml"), "model: gpt-4o\n");

  // Once the user has taken the block out, the disconnect completes.
  write_file(home() / ".bashrc", "# bash\n");
  // The first attempt already put .aider.conf.yml back, so this one must accept a half-finished
  // undo and the user's own repair of .bashrc.
  EXPECT_EQ(d.post("/api/tools/aider/disconnect").status, 200);
  EXPECT_EQ(home_tree(),
            (vosh_test::HomeTree{{".aider.conf.yml", "model: gpt-4o\n"}, {".bashrc", "# bash\n"}}));
  std::lock_guard lock(d.state().manifest_store->mutex);
  // An empty tool list shows that the failed attempt left no entry behind once the second one
  // succeeded.
  EXPECT_TRUE(d.state().manifest_store->store->read().value().tools.empty());
}

}  // namespace
