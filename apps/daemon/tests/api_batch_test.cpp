/*
 * Exercises the connect-batch endpoint, which installs several tools as one unit and rolls the
 * finished ones back when a later one fails. The tests compare the HTTP answer with what is left
 * on disk: the config files, the manifest and the preflight directory that holds copies of the
 * files from before the batch. A request refused up front gets a 4xx status, but an install that
 * fails midway still answers 200 and reports the outcome in failed, rolled_back and
 * rollback_failures. The last test swaps in scripted connectors to make a rollback step fail as
 * well.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_harness.hpp"
#include "vosh_connectors/preflight.hpp"
#include "vosh_core/paths.hpp"

namespace {

namespace fs = std::filesystem;
using vosh_test::ApiDaemon;
using vosh_test::read_file;
using vosh_test::write_file;

fs::path home() {
  return *vosh_core::home_dir();
}

// A manifest that does not exist yet counts as one without tools, so callers can compare the
// result whether or not a connect has written the file.
nlohmann::json manifest_tools() {
  auto path = *vosh_core::manifest_path();
  if (!fs::exists(path)) return nlohmann::json::object();
  return nlohmann::json::parse(read_file(path))["tools"];
}

// The directory iterator throws when the vosh home is missing, so that directory has to exist
// before the call. Its order is unspecified, which is enough for a check on emptiness.
std::vector<fs::path> preflight_dirs() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(*vosh_core::vosh_home())) {
    if (e.path().filename().string().starts_with("preflight-")) out.push_back(e.path());
  }
  return out;
}

TEST(ApiBatch, RefusedRequestsCreateNothing) {
  ApiDaemon d;
  std::string many = R"({"tool_ids":[)";
  // Builds 33 ids, one over the limit, with "nope" at even and "codex" at odd positions. The list
  // thus also holds unknown and duplicate ids, and the expected answer shows that the size is
  // checked before either of them.
  for (int i = 0; i < 33; ++i)
    many += std::string(i ? "," : "") + (i % 2 ? "\"codex\"" : "\"nope\"");
  many += "]}";
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // Ids are checked from left to right and the first problem decides the answer. In codex, nope,
  // codex the unknown name comes before the repeat and gives 404; in codex, codex, nope the repeat
  // comes first and gives 400.
  const Case cases[] = {
      {R"({"tool_ids":[]})", 400,
       R"({"code":"bad_request","message":"tool_ids must contain at least one tool"})"},
      {many, 400, R"j({"code":"bad_request","message":"tool_ids exceeds 32 (got 33)"})j"},
      {R"({"tool_ids":["codex","nope","codex"]})", 404,
       R"({"code":"tool_not_found","message":"no such tool: nope"})"},
      {R"({"tool_ids":["codex","codex","nope"]})", 400,
       R"({"code":"bad_request","message":"duplicate tool_id in batch: codex"})"},
      {R"({"tool_ids":["Codex"]})", 404,
       R"({"code":"tool_not_found","message":"no such tool: Codex"})"},
      {R"({"tool_ids":"codex"})", 400,
       R"({"code":"bad_request","message":"invalid request body: Failed to deserialize the JSON body into the target type"})"},
  };
  for (const auto& c : cases) {
    auto r = d.post("/api/tools/connect-batch", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // A refusal has to come before any side effect, so there is neither a preflight directory nor a
  // config directory for codex, although some of the requests named it.
  EXPECT_TRUE(preflight_dirs().empty());
  EXPECT_FALSE(fs::exists(home() / ".codex"));
}

TEST(ApiBatch, SuccessRecordsEveryReceiptInRequestOrder) {
  ApiDaemon d;
  // Gives the preflight step an existing file to copy; its text is compared with the copy further
  // down.
  write_file(home() / ".kimi" / "config.toml", "# mine\n");
  auto r = d.post("/api/tools/connect-batch", R"({"tool_ids":["kimi","codex"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = nlohmann::json::parse(r.body);
  ASSERT_EQ(body["installed"].size(), 2u);
  EXPECT_EQ(body["installed"][0]["tool"], "kimi");
  EXPECT_EQ(body["installed"][1]["tool"], "codex");
  EXPECT_TRUE(body["failed"].is_null());
  EXPECT_EQ(body["rolled_back"], nlohmann::json::array());
  EXPECT_EQ(body["rollback_failures"], nlohmann::json::array());
  // The first match of the key must lie one character after the last match that has a leading
  // comma, so the key follows another member and is not repeated after a later comma. If both
  // searches fail, npos + 1 wraps to 0 and the check fails too.
  EXPECT_EQ(r.body.find(R"("preflight_path")"), r.body.rfind(R"(,"preflight_path")") + 1);

  fs::path preflight = body["preflight_path"].get<std::string>();
  EXPECT_TRUE(fs::is_directory(preflight));
  // The marker must be gone once the batch has ended; the failure test expects the same after a
  // rollback.
  EXPECT_FALSE(fs::exists(preflight / vosh_connectors::BATCH_MARKER_NAME));
  struct stat st {};
  ASSERT_EQ(::stat(preflight.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // the copies may hold credentials
  // Copies sit in one directory per tool, with an index before the file name, and they stay there
  // after a successful batch.
  EXPECT_EQ(read_file(preflight / "kimi" / "0-config.toml"), "# mine\n");

  auto tools = manifest_tools();
  // The receipts in the answer must be the very ones recorded in the manifest, since a later
  // disconnect depends on the recorded one.
  EXPECT_EQ(tools["kimi"], body["installed"][0]);
  EXPECT_EQ(tools["codex"], body["installed"][1]);
  EXPECT_NE(d.log_text().find("INFO batch install succeeded count=2 preflight="),
            std::string::npos);
}

// hermes is new, kimi was connected before the batch, codex fails after it
// has written its first file.
TEST(ApiBatch, FailureLeavesEveryFileAndTheManifestAsBeforeTheBatch) {
  ApiDaemon d;
  const std::string hermes_text = "theme: dark\n";
  const std::string codex_text = "model = \"o3\"\n";
  write_file(home() / ".hermes" / "config.yaml", hermes_text);
  write_file(home() / ".kimi" / "config.toml", "# mine\n");
  write_file(home() / ".codex" / "config.toml", codex_text);
  // The profile path is a directory, so codex's second write fails.
  write_file(home() / ".codex" / "vosh.config.toml" / "keep", "x");

  // Connecting kimi on its own first makes the wired text, not "# mine", the state that the
  // rollback must return to.
  ASSERT_EQ(d.post("/api/tools/kimi/connect").status, 200);
  const std::string kimi_wired = read_file(home() / ".kimi" / "config.toml");
  // Without this check a connect that changed nothing would let the later comparison with
  // kimi_wired pass without proving anything.
  ASSERT_NE(kimi_wired, "# mine\n");
  const auto tools_before = manifest_tools();

  auto r = d.post("/api/tools/connect-batch", R"({"tool_ids":["hermes","kimi","codex"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["installed"], nlohmann::json::array());
  EXPECT_EQ(body["failed"]["tool"], "codex");
  EXPECT_FALSE(body["failed"]["reason"].get<std::string>().empty());
  // Rollback runs against the install order: hermes then kimi went in, so kimi comes out first.
  // codex is not listed because its install never completed.
  EXPECT_EQ(body["rolled_back"], (nlohmann::json{"kimi", "hermes"}));
  EXPECT_EQ(body["rollback_failures"], nlohmann::json::array());

  EXPECT_EQ(read_file(home() / ".hermes" / "config.yaml"), hermes_text);
  EXPECT_EQ(read_file(home() / ".kimi" / "config.toml"), kimi_wired);
  // The failed install undid its own first write.
  EXPECT_EQ(read_file(home() / ".codex" / "config.toml"), codex_text);
  // kimi must keep its earlier receipt, so undoing the batch means putting the old manifest entry
  // back and not merely deleting the new one.
  EXPECT_EQ(manifest_tools(), tools_before);
  // Restored files and restored receipts have to agree with each other, otherwise a tool would be
  // listed as drifted.
  EXPECT_EQ(d.get("/api/tools").body.find(R"("status":"drifted")"), std::string::npos);

  fs::path preflight = body["preflight_path"].get<std::string>();
  EXPECT_FALSE(fs::exists(preflight / vosh_connectors::BATCH_MARKER_NAME));
  EXPECT_NE(
      d.log_text().find("INFO batch install failed \u2014 rolled back tool=codex rolled_back=2 "
                        "rollback_failures=0 preflight="),
      std::string::npos);
  // The earlier wiring still disconnects cleanly afterwards.
  EXPECT_EQ(d.post("/api/tools/kimi/disconnect").body,
            R"({"tool":"kimi","restored_from_backup":true})");
  EXPECT_EQ(read_file(home() / ".kimi" / "config.toml"), "# mine\n");
}

// Installs write nothing; uninstall and install fail on demand.
class ScriptedConnector final : public vosh_core::ToolConnector {
 public:
  ScriptedConnector(std::string id, bool install_fails, bool uninstall_fails)
      : id_(std::move(id)), install_fails_(install_fails), uninstall_fails_(uninstall_fails) {}
  vosh_core::ToolId id() const override { return vosh_core::ToolId(id_); }
  std::string name() const override { return id_; }
  std::vector<fs::path> config_paths() const override { return {}; }
  vosh_core::Result<std::optional<vosh_core::ToolDescriptor>> detect() const override {
    return std::nullopt;
  }
  // The manifest store is ignored here and in uninstall, so this connector never touches the
  // manifest and any change to it comes from the batch code.
  vosh_core::Result<vosh_core::InstallReceipt> install(const vosh_core::ProxyConfig&,
                                                       vosh_core::ManifestStore&) const override {
    if (install_fails_) return vosh_core::fail(vosh_core::VoshError::other(id_ + " refused"));
    vosh_core::InstallReceipt r;
    r.tool = id();
    r.managed_hash = std::string(64, 'a');
    return r;
  }
  vosh_core::Result<void> uninstall(const vosh_core::InstallReceipt&,
                                    vosh_core::ManifestStore&) const override {
    if (uninstall_fails_) return vosh_core::fail(vosh_core::VoshError::other("restore broke"));
    return {};
  }
  vosh_core::Result<vosh_core::ToolStatus> status(
      const std::optional<vosh_core::InstallReceipt>&) const override {
    return vosh_core::ToolStatus::Unconfigured;
  }

 private:
  std::string id_;
  bool install_fails_;
  bool uninstall_fails_;
};

TEST(ApiBatch, RollbackFailureIsReportedAndTheLaterToolsAreNeverTried) {
  std::vector<std::unique_ptr<vosh_core::ToolConnector>> connectors;
  // a installs but cannot be uninstalled, b does both, c refuses to install, and d would succeed
  // if it were reached.
  connectors.push_back(std::make_unique<ScriptedConnector>("a", false, true));
  connectors.push_back(std::make_unique<ScriptedConnector>("b", false, false));
  connectors.push_back(std::make_unique<ScriptedConnector>("c", true, false));
  connectors.push_back(std::make_unique<ScriptedConnector>("d", false, false));
  ApiDaemon d("http://127.0.0.1:9", "", std::move(connectors));

  // Trace: a and b install, c refuses, then b is uninstalled and a fails to. The failure of a must
  // not hide the rollback of b, and d stays untouched.
  auto r = d.post("/api/tools/connect-batch", R"({"tool_ids":["a","b","c","d"]})");
  ASSERT_EQ(r.status, 200);
  auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["failed"], (nlohmann::json{{"tool", "c"}, {"reason", "c refused"}}));
  EXPECT_EQ(body["rolled_back"], (nlohmann::json{"b"}));
  // json::array keeps the outer braces a list, since nlohmann can read nested braces of string-led
  // pairs as an object. The reason names the step that failed before the connector's own message.
  EXPECT_EQ(body["rollback_failures"],
            (nlohmann::json::array({{{"tool", "a"}, {"reason", "uninstall: restore broke"}}})));
  // The strip ran although the uninstall failed; d was never installed.
  EXPECT_EQ(manifest_tools(), nlohmann::json::object());
  EXPECT_NE(d.log_text().find("WARN batch rollback: uninstall failed tool=a error=restore broke"),
            std::string::npos);
}

}  // namespace
