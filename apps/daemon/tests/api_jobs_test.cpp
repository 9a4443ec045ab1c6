#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/jobs.hpp"
#include "api_harness.hpp"
#include "vosh_core/paths.hpp"

namespace {

namespace fs = std::filesystem;
using vosh_test::ApiDaemon;
using vosh_test::read_file;
using vosh_test::write_file;

fs::path home() {
  return *vosh_core::home_dir();
}
fs::path pause_file() {
  return *vosh_core::vosh_home() / "paused.json";
}

nlohmann::json manifest_tools() {
  return nlohmann::json::parse(read_file(*vosh_core::manifest_path()))["tools"];
}

// codex and kimi wired over their users' own files.
struct WiredTools {
  std::string codex_text = "model = \"o3\"\n";
  std::string kimi_text = "# mine\n";
  explicit WiredTools(const ApiDaemon& d) {
    write_file(home() / ".codex" / "config.toml", codex_text);
    write_file(home() / ".kimi" / "config.toml", kimi_text);
    EXPECT_EQ(d.post("/api/tools/kimi/connect").status, 200);
    EXPECT_EQ(d.post("/api/tools/codex/connect").status, 200);
  }
  bool files_restored() const {
    return read_file(home() / ".codex" / "config.toml") == codex_text &&
           read_file(home() / ".kimi" / "config.toml") == kimi_text;
  }
};

TEST(ApiReset, DisconnectsEveryToolInIdOrderAndKeepsUnknownEntries) {
  ApiDaemon d;
  EXPECT_EQ(d.post("/api/tools/reset").body, R"({"disconnected":[],"failed":[]})");
  EXPECT_TRUE(fs::exists(*vosh_core::manifest_path()));  // written even when empty

  WiredTools wired(d);
  {
    auto& shared = *d.state().manifest_store;
    auto m = shared.store->read();
    vosh_core::InstallReceipt ghost;
    ghost.tool = vosh_core::ToolId("ghost");
    ghost.managed_hash = std::string(64, '0');
    m->tools["ghost"] = ghost;
    ASSERT_TRUE(shared.store->write(*m));
  }
  auto r = d.post("/api/tools/reset");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"disconnected":[{"tool":"codex","restored_from_backup":true},{"tool":"kimi","restored_from_backup":true}],)"
      R"("failed":[{"tool":"ghost","reason":"no connector registered for this manifest entry"}]})");
  EXPECT_TRUE(wired.files_restored());
  auto tools = manifest_tools();
  EXPECT_EQ(tools.size(), 1u);
  EXPECT_TRUE(tools.contains("ghost"));
  EXPECT_FALSE(fs::exists(pause_file()));  // reset alone never pauses
}

TEST(ApiReset, AManifestThatIsNotAnObjectIsCorrupt) {
  ApiDaemon d;
  for (const char* text : {"[]", R"([1,"k"])"}) {
    write_file(*vosh_core::manifest_path(), text);
    auto r = d.post("/api/tools/reset");
    EXPECT_EQ(r.status, 500) << text;
    EXPECT_EQ(r.body, R"({"code":"manifest_corrupt","message":"json: invalid type: sequence, )"
                      R"(expected struct Manifest at line 1 column 1"})")
        << text;
    EXPECT_EQ(read_file(*vosh_core::manifest_path()), text);
  }
}

TEST(ApiPause, RemembersTheWiredToolsThenResumeReconnectsThem) {
  ApiDaemon d;
  WiredTools wired(d);
  ASSERT_EQ(d.post("/api/proxy/stop").status, 200);

  auto paused = d.post("/api/proxy/pause");
  EXPECT_EQ(paused.status, 200);
  EXPECT_EQ(
      paused.body,
      R"({"disconnected":[{"tool":"codex","restored_from_backup":true},{"tool":"kimi","restored_from_backup":true}],"failed":[]})");
  const std::string text = read_file(pause_file());
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\{\n  "tool_ids": \[\n    "codex",\n    "kimi"\n  \],\n  "paused_at": ")"
                       R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00"\n\})")))
      << text;
  EXPECT_TRUE(wired.files_restored());
  EXPECT_EQ(manifest_tools(), nlohmann::json::object());
  EXPECT_TRUE(vosh_daemon::api::is_paused());
  auto status = nlohmann::json::parse(d.get("/api/status").body);
  EXPECT_EQ(status["paused"], true);
  EXPECT_EQ(status["proxy_state"], "stopped");  // the two switches are independent

  auto resumed = d.post("/api/proxy/resume");
  EXPECT_EQ(resumed.status, 200);
  EXPECT_EQ(resumed.body, R"({"connected":["codex","kimi"],"failed":[]})");
  EXPECT_FALSE(fs::exists(pause_file()));
  EXPECT_FALSE(wired.files_restored());
  auto tools = manifest_tools();
  EXPECT_TRUE(tools.contains("codex") && tools.contains("kimi"));
  EXPECT_EQ(nlohmann::json::parse(d.get("/api/status").body)["proxy_state"], "stopped");

  const std::string logs = d.log_text();
  EXPECT_NE(logs.find("INFO routing paused via /api/proxy/pause disconnected=2 failed=0"),
            std::string::npos);
  EXPECT_NE(logs.find("INFO routing resumed via /api/proxy/resume connected=2 failed=0"),
            std::string::npos);
}

TEST(ApiPause, MergesAnEarlierPauseFileAndIgnoresAnUnreadableOne) {
  ApiDaemon d;
  write_file(home() / ".codex" / "config.toml", "");
  ASSERT_EQ(d.post("/api/tools/codex/connect").status, 200);
  write_file(pause_file(), R"({"tool_ids":["cline"],"paused_at":"x"})");
  ASSERT_EQ(d.post("/api/proxy/pause").status, 200);
  EXPECT_EQ(nlohmann::json::parse(read_file(pause_file()))["tool_ids"],
            (nlohmann::json{"cline", "codex"}));

  ASSERT_EQ(d.post("/api/tools/codex/connect").status, 200);
  write_file(pause_file(), "not json");
  ASSERT_EQ(d.post("/api/proxy/pause").status, 200);
  EXPECT_EQ(nlohmann::json::parse(read_file(pause_file()))["tool_ids"], (nlohmann::json{"codex"}));
}

TEST(ApiResume, KeepsOnlyTheFailedIdsInThePauseFile) {
  ApiDaemon d;
  write_file(home() / ".codex" / "config.toml", "");
  write_file(pause_file(),
             R"({"tool_ids":["codex","ghost"],"paused_at":"2020-01-01T00:00:00+00:00"})");
  auto r = d.post("/api/proxy/resume");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"connected":["codex"],"failed":[{"tool":"ghost","reason":"no connector registered for this tool"}]})");
  auto left = nlohmann::json::parse(read_file(pause_file()));
  EXPECT_EQ(left["tool_ids"], (nlohmann::json{"ghost"}));
  EXPECT_NE(left["paused_at"], "2020-01-01T00:00:00+00:00");
}

TEST(ApiResume, APauseFilePastTheStoredStateCapIsStillReadWhole) {
  ApiDaemon d;
  write_file(home() / ".codex" / "config.toml", "");
  // A valid record grown past 8 MiB by a member the reader ignores.
  auto big_pause_file = [](std::string_view id) {
    return R"({"tool_ids":[")" + std::string(id) + R"("],"paused_at":"x","note":")" +
           std::string(9 * 1024 * 1024, 'x') + R"("})";
  };
  write_file(pause_file(), big_pause_file("codex"));
  auto r = d.post("/api/proxy/resume");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"connected":["codex"],"failed":[]})");
  EXPECT_FALSE(fs::exists(pause_file()));

  write_file(pause_file(), big_pause_file("cline"));
  ASSERT_EQ(d.post("/api/proxy/pause").status, 200);
  EXPECT_EQ(nlohmann::json::parse(read_file(pause_file()))["tool_ids"],
            (nlohmann::json{"cline", "codex"}));
}

TEST(ApiResume, MissingEmptyOrBrokenPauseFilesAnswerEmptyLists) {
  ApiDaemon d;
  const std::string empty = R"({"connected":[],"failed":[]})";
  EXPECT_EQ(d.post("/api/proxy/resume").body, empty);
  EXPECT_FALSE(fs::exists(pause_file()));

  struct Case {
    std::string content;
    bool warns;
  };
  const Case cases[] = {
      {R"({"tool_ids":[],"paused_at":"2020-01-01T00:00:00+00:00"})", false},
      {"not json", true},
      {R"({"tool_ids":["codex"]})", true},  // paused_at is required
      {R"({"tool_ids":[],"tool_ids":[],"paused_at":""})", true},
  };
  for (const auto& c : cases) {
    write_file(pause_file(), c.content);
    auto r = d.post("/api/proxy/resume");
    EXPECT_EQ(r.status, 200) << c.content;
    EXPECT_EQ(r.body, empty) << c.content;
    EXPECT_FALSE(fs::exists(pause_file())) << c.content;
  }
  const std::string warning =
      "WARN paused.json is unparseable; clearing it and treating as not paused";
  std::size_t warnings = 0;
  const std::string logs = d.log_text();
  for (auto p = logs.find(warning); p != std::string::npos; p = logs.find(warning, p + 1))
    ++warnings;
  EXPECT_EQ(warnings, 3u);
}

}  // namespace
