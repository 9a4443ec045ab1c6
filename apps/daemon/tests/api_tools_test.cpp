#include "api/tools.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "vosh_core/log.hpp"

namespace {

using vosh_core::InstallReceipt;
using vosh_core::Manifest;
using vosh_core::Result;
using vosh_core::ToolDescriptor;
using vosh_core::ToolId;
using vosh_core::ToolStatus;
using vosh_core::VoshError;
using vosh_daemon::ControlState;
using vosh_daemon::api::ApiError;
using vosh_daemon::api::IpcErrorCode;
namespace api = vosh_daemon::api;

// What a fake connector does and what was done to it.
struct Script {
  std::optional<VoshError> detect_error;
  bool found = true;
  std::optional<VoshError> status_error;
  ToolStatus status = ToolStatus::Routed;
  std::optional<VoshError> install_error;
  std::optional<VoshError> uninstall_error;
  std::vector<std::string> calls;  // "install", "uninstall:<hash>"
};

class FakeConnector : public vosh_core::ToolConnector {
 public:
  FakeConnector(std::string id, std::shared_ptr<Script> s) : id_(std::move(id)), s_(std::move(s)) {}
  ToolId id() const override { return ToolId(id_); }
  std::string name() const override { return "Fake " + id_; }
  std::vector<std::filesystem::path> config_paths() const override { return {}; }
  Result<std::optional<ToolDescriptor>> detect() const override {
    if (s_->detect_error) return vosh_core::fail(*s_->detect_error);
    if (!s_->found) return std::nullopt;
    return ToolDescriptor{id(), name(), std::nullopt, "/cfg/" + id_, {}};
  }
  Result<InstallReceipt> install(const vosh_core::ProxyConfig& cfg,
                                 vosh_core::ManifestStore&) const override {
    s_->calls.push_back("install");
    if (s_->install_error) return vosh_core::fail(*s_->install_error);
    ++installs_;
    return InstallReceipt{id(),
                          "hash" + std::to_string(installs_),
                          "/cfg/" + id_,
                          "/bk/" + id_,
                          "http://127.0.0.1:" + std::to_string(cfg.listen_port) + "/v1",
                          {}};
  }
  Result<void> uninstall(const InstallReceipt& r, vosh_core::ManifestStore&) const override {
    s_->calls.push_back("uninstall:" + r.managed_hash);
    if (s_->uninstall_error) return vosh_core::fail(*s_->uninstall_error);
    return {};
  }
  Result<ToolStatus> status(const std::optional<InstallReceipt>&) const override {
    if (s_->status_error) return vosh_core::fail(*s_->status_error);
    return s_->status;
  }

 private:
  std::string id_;
  std::shared_ptr<Script> s_;
  mutable int installs_ = 0;
};

// An in-memory manifest whose reads and writes can be made to fail.
class FakeStore : public vosh_core::ManifestStore {
 public:
  Manifest manifest;
  int reads = 0, writes = 0;
  std::optional<int> fail_read_from;  // the n-th read (1-based) and later fail
  std::optional<VoshError> read_error, write_error;

  Result<Manifest> read() override {
    ++reads;
    if (read_error && (!fail_read_from || reads >= *fail_read_from))
      return vosh_core::fail(*read_error);
    return manifest;
  }
  Result<void> write(const Manifest& m) override {
    ++writes;
    if (write_error) return vosh_core::fail(*write_error);
    manifest = m;
    return {};
  }
  Result<std::filesystem::path> snapshot(const ToolId&, const std::filesystem::path&) override {
    return std::filesystem::path("/bk/x");
  }
  Result<void> restore(const ToolId&, const std::filesystem::path&) override { return {}; }
};

struct Fixture {
  std::map<std::string, std::shared_ptr<Script>> scripts;
  FakeStore* store = nullptr;
  ControlState state;

  explicit Fixture(std::vector<std::string> ids) {
    std::vector<std::unique_ptr<vosh_core::ToolConnector>> connectors;
    for (auto& id : ids) {
      scripts[id] = std::make_shared<Script>();
      connectors.push_back(std::make_unique<FakeConnector>(id, scripts[id]));
    }
    auto s = std::make_unique<FakeStore>();
    store = s.get();
    state = ControlState::create({"https://up.example", "vk-secret", 7878}, std::move(connectors),
                                 std::move(s), vosh_daemon::LogBuffer::create(), "tok");
  }
  Script& operator[](const std::string& id) { return *scripts.at(id); }
};

std::vector<std::string> ids_of(const std::vector<vosh_core::ipc::ToolWiring>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.id.str());
  return out;
}

InstallReceipt receipt_for(const std::string& id, std::string hash) {
  return InstallReceipt{ToolId(id), std::move(hash), "/cfg/" + id, "/bk/" + id, "b", {}};
}

TEST(ToolListing, ByteOrderWithReceiptsAndUndetectedToolsLeftOut) {
  Fixture f({"cursor", "codex", "crush", "claude-code", "continue", "cline", "zed"});
  f["zed"].found = false;
  f.store->manifest.tools["codex"] = receipt_for("codex", "h1");
  f.store->manifest.tools["zed"] = receipt_for("zed", "h2");
  f.store->manifest.tools["gone"] = receipt_for("gone", "h3");

  auto tools = api::list_tool_wirings(f.state);
  ASSERT_TRUE(tools);
  EXPECT_EQ(ids_of(*tools), (std::vector<std::string>{"claude-code", "cline", "codex", "continue",
                                                      "crush", "cursor"}));
  for (const auto& t : *tools) {
    ASSERT_TRUE(t.descriptor);
    EXPECT_EQ(t.receipt.has_value(), t.id.str() == "codex") << t.id.str();
  }
  EXPECT_EQ(api::collect_tool_wirings_lenient(f.state).size(), tools->size());
}

TEST(ToolListing, StrictListFailsWhereTheLenientOneCarriesOn) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    IpcErrorCode strict_code;
    std::vector<std::string> lenient_ids;
    std::optional<ToolStatus> lenient_b_status;
  };
  const Case cases[] = {
      {"manifest unreadable",
       [](Fixture& f) { f.store->read_error = VoshError::json("trailing comma"); },
       IpcErrorCode::ManifestCorrupt,
       {"a", "b"},
       ToolStatus::Routed},
      {"detect fails",
       [](Fixture& f) { f["a"].detect_error = VoshError::io(5); },
       IpcErrorCode::Internal,
       {"b"},
       ToolStatus::Routed},
      {"status fails",
       [](Fixture& f) { f["b"].status_error = VoshError::config_parse("/cfg/b", "bad"); },
       IpcErrorCode::ManifestCorrupt,
       {"a", "b"},
       ToolStatus::Unconfigured},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({"a", "b"});
    f.store->manifest.tools["b"] = receipt_for("b", "h");
    c.arrange(f);
    auto strict = api::list_tool_wirings(f.state);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().code, c.strict_code);

    auto lenient = api::collect_tool_wirings_lenient(f.state);
    EXPECT_EQ(ids_of(lenient), c.lenient_ids);
    const auto& b = lenient.back();
    EXPECT_EQ(b.status, c.lenient_b_status);
    // Without a readable manifest every receipt is none.
    EXPECT_EQ(b.receipt.has_value(), !f.store->read_error);
  }
}

// Collects the control API's log events.
struct CapturedLog : vosh_core::log::Sink {
  std::mutex mu;
  std::vector<vosh_core::log::Event> events;
  void on_event(const vosh_core::log::Event& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
  }
};

TEST(Detection, AFailedDetectIsLoggedAndSkipped) {
  auto sink = std::make_shared<CapturedLog>();
  vosh_core::log::install(vosh_core::log::LevelFilter(vosh_core::log::Level::Info), {sink});
  Fixture f({"a", "b", "c"});
  f["b"].detect_error = VoshError::io(13);
  f["c"].found = false;
  f.store->read_error = VoshError::io(5);  // detection never reads the manifest

  auto found = api::detect_tools(f.state);
  vosh_core::log::uninstall();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id.str(), "a");
  EXPECT_EQ(f.store->reads, 0);
  ASSERT_EQ(sink->events.size(), 1u);
  const auto& e = sink->events[0];
  EXPECT_EQ(e.level, vosh_core::log::Level::Warn);
  EXPECT_EQ(e.target, "vosh_daemon::api");
  EXPECT_EQ(e.message, "detect failed");
  ASSERT_EQ(e.fields.size(), 2u);
  EXPECT_EQ(e.fields[0].name, "tool");
  EXPECT_EQ(e.fields[0].value, "b");
  EXPECT_EQ(e.fields[1].name, "error");
  EXPECT_EQ(e.fields[1].value, VoshError::io(13).display());
}

TEST(ConnectOne, RecordsTheReceiptAndAReconnectReplacesIt) {
  Fixture f({"codex"});
  auto first = api::connect_one(f.state, ToolId("codex"));
  auto second = api::connect_one(f.state, ToolId("codex"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->proxy_base, "http://127.0.0.1:7878/v1");
  EXPECT_EQ(f.store->manifest.tools.at("codex"), *second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(f["codex"].calls, (std::vector<std::string>{"install", "install"}));

  auto unknown = api::connect_one(f.state, ToolId("nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), ApiError::tool_not_found("nope"));
}

TEST(ConnectOne, AReceiptThatCannotBeRecordedUndoesOnlyAFirstInstall) {
  struct Case {
    const char* name;
    bool earlier_receipt;
    std::function<void(Fixture&)> arrange;
    IpcErrorCode code;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"write busy, first install",
       false,
       [](Fixture& f) { f.store->write_error = VoshError::Busy{"could not acquire lock"}; },
       IpcErrorCode::Busy,
       {"install", "uninstall:hash1"}},
      {"read fails after install, first install",
       false,
       [](Fixture& f) {
         f.store->read_error = VoshError::io(5);
         f.store->fail_read_from = 2;
       },
       IpcErrorCode::Internal,
       {"install", "uninstall:hash1"}},
      {"write busy, re-install",
       true,
       [](Fixture& f) { f.store->write_error = VoshError::Busy{"could not acquire lock"}; },
       IpcErrorCode::Busy,
       {"install"}},
      {"install fails",
       false,
       [](Fixture& f) {
         f["codex"].install_error = VoshError::Drift{"/cfg", "a", "b"};
       },
       IpcErrorCode::Drift,
       {"install"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({"codex"});
    if (c.earlier_receipt) f.store->manifest.tools["codex"] = receipt_for("codex", "old");
    c.arrange(f);
    const Manifest before = f.store->manifest;

    auto r = api::connect_one(f.state, ToolId("codex"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(f["codex"].calls, c.calls);
    EXPECT_EQ(f.store->manifest.tools, before.tools);
  }
}

TEST(DisconnectOne, UninstallsWithTheReceiptAndAlwaysWritesTheManifest) {
  Fixture f({"codex", "cline"});
  f.store->manifest.tools["codex"] = receipt_for("codex", "h1");

  auto restored = api::disconnect_one(f.state, ToolId("codex"));
  ASSERT_TRUE(restored);
  EXPECT_TRUE(*restored);
  EXPECT_EQ(f["codex"].calls, (std::vector<std::string>{"uninstall:h1"}));
  EXPECT_TRUE(f.store->manifest.tools.empty());
  EXPECT_EQ(f.store->writes, 1);

  auto never = api::disconnect_one(f.state, ToolId("cline"));
  ASSERT_TRUE(never);
  EXPECT_FALSE(*never);
  EXPECT_TRUE(f["cline"].calls.empty());
  EXPECT_EQ(f.store->writes, 2);
}

TEST(DisconnectOne, AFailedUninstallKeepsTheReceiptAndWritesNothing) {
  Fixture f({"codex"});
  f.store->manifest.tools["codex"] = receipt_for("codex", "h1");
  f["codex"].uninstall_error = VoshError::BackupMissing{"codex"};

  auto r = api::disconnect_one(f.state, ToolId("codex"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ApiError{"backup missing for codex", IpcErrorCode::BackupMissing}));
  EXPECT_EQ(r.error().to_response().result_int(), 409u);
  EXPECT_EQ(f.store->writes, 0);
  EXPECT_TRUE(f.store->manifest.tools.contains("codex"));
}

}  // namespace
