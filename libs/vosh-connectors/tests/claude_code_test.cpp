#include "claude_code.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "connector_support.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_manifest/store.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using vosh_core::InstallReceipt;
using vosh_core::ProxyConfig;
using vosh_core::ToolStatus;
using vosh_core::VoshError;

namespace {

// A TCP socket on 127.0.0.1 with a kernel-chosen port; without listen() a
// connection to it is refused at once, and holding it keeps the port ours.
class LocalPort {
 public:
  explicit LocalPort(bool listening) {
    // SOCK_CLOEXEC keeps the descriptor from being inherited by a program the process may start.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port. The number is known only after bind, so getsockname
    // reads it back, in network byte order.
    a.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    if (listening) {
      // No accept is needed: the kernel completes connections into the backlog by itself, so a
      // probe succeeds without a server thread.
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
  }
  ~LocalPort() { ::close(fd_); }
  // A copy would close the same descriptor a second time, perhaps after the number had been given
  // to another file.
  LocalPort(const LocalPort&) = delete;
  LocalPort& operator=(const LocalPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The whole message is compared, so a change of its wording has to be made here too. Host and port
// are the ones that were probed.
std::string refusal(const std::string& host, std::uint16_t port) {
  return "upstream " + host + ":" + std::to_string(port) +
         " is not reachable. Refusing to wire Claude Code to a URL that will fail. Check your "
         "network / DNS / firewall and retry, or set VOSH_SKIP_UPSTREAM_PROBE=1 to bypass.";
}

TEST(ClaudeCodeProbe, SkipVariable) {
  struct Case {
    std::optional<std::string> value;
    bool skipped;
  };
  // Just `1` and `true` count, the latter in any letter case. The value is not trimmed, so ` 1`
  // and `true` with a line feed do not skip the probe, and a byte that is not valid UTF-8 is
  // simply a no.
  const Case cases[] = {
      {"1", true},           {"true", true}, {"TRUE", true},    {"True", true}, {"tRuE", true},
      {std::nullopt, false}, {"", false},    {"yes", false},    {"0", false},   {"on", false},
      {" 1", false},         {"1 ", false},  {"true\n", false}, {"11", false},  {"\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EnvVar skip("VOSH_SKIP_UPSTREAM_PROBE", c.value);
    EXPECT_EQ(upstream_probe_skipped(), c.skipped);
  }
}

TEST(ClaudeCodeProbe, HostTakenFromTheUpstreamBase) {
  const std::string dflt(DEFAULT_PROBE_HOST);
  const std::pair<std::string_view, std::string> cases[] = {
      {"https://api.example.test/v1/route", "api.example.test"},
      {"http://gw.example.test:8080/x", "gw.example.test"},
      {"  https://spaced.example.test/ \n", "spaced.example.test"},
      {"\u00a0https://nbsp.example.test\u2003", "nbsp.example.test"},
      {"example.test:9443", "example.test"},
      {"https://user:secret@creds.example.test:8443/v1", "creds.example.test"},
      {"http://a@b:c@at.example.test/x@y", "at.example.test"},
      {"https://@empty-user.example.test", "empty-user.example.test"},
      {"HTTPS://upper.example.test", "HTTPS"},
      {"https://[::1]:443/", "["},
      {"", dflt},
      {"https://", dflt},
      {"http://", dflt},
      {"   ", dflt},
  };
  for (const auto& [base, host] : cases) {
    SCOPED_TRACE(base);
    EXPECT_EQ(probe_host_of(base), host);
  }
}

TEST(ClaudeCodeProbe, ReachableAndRefusedLocalPorts) {
  LocalPort open(true);
  EXPECT_TRUE(probe_reachable("127.0.0.1", open.port()));

  LocalPort closed(false);
  auto r = probe_reachable("127.0.0.1", closed.port());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VoshError::Kind::Other);
  EXPECT_EQ(r.error().display(), refusal("127.0.0.1", closed.port()));
}

// ---------------------------------------------------------------------------

class ClaudeCodeTest : public TempHome {
 protected:
  void SetUp() override {
    // The base set-up has to come first: home_ is used right below, and the store's default paths
    // lie under the same home directory.
    TempHome::SetUp();
    settings_ = home_ / ".claude" / "settings.json";
    // The two closing slashes test the joining of the base: they are dropped before `/anthropic`
    // is added, which gives kBase below.
    cfg_.upstream_base = "https://hosted.example.test//";
    cfg_.api_key = "vk-0123456789abcdefghij";
    // The listen port appears in no expected text: the tool is pointed straight at the upstream.
    cfg_.listen_port = 8787;
    auto store = vosh_manifest::FileManifestStore::default_paths();
    ASSERT_TRUE(store) << store.error().display();
    // The store is an optional because it can be built only now, once the home directory is in
    // place, and not when the fixture is constructed.
    store_.emplace(std::move(*store));
  }

  InstallReceipt install_ok() {
    auto r = connector_.install(cfg_, *store_);
    EXPECT_TRUE(r) << r.error().display();
    // EXPECT_TRUE does not stop the test, so an empty receipt is returned on failure instead of
    // reading a value that is not there.
    return r ? *r : InstallReceipt{};
  }
  ToolStatus status_of(const InstallReceipt& r) {
    auto s = connector_.status(r);
    EXPECT_TRUE(s) << s.error().display();
    return s ? *s : ToolStatus::Orphaned;
  }

  // Keeps install off the network. The host names used here end in `.test`, a domain reserved for
  // testing, so a real probe would fail.
  EnvVar skip_{"VOSH_SKIP_UPSTREAM_PROBE", "1"};
  ClaudeCodeConnector connector_;
  ProxyConfig cfg_;
  fs::path settings_;
  std::optional<vosh_manifest::FileManifestStore> store_;
};

constexpr std::string_view kBase = "https://hosted.example.test/anthropic";

TEST_F(ClaudeCodeTest, InstallIntoMissingFileAndUninstallRemovesIt) {
  EXPECT_EQ(connector_.config_paths(), std::vector<fs::path>{settings_});
  const InstallReceipt r = install_ok();
  // Neither the file nor its directory existed before, so install has to create both.
  EXPECT_EQ(slurp(settings_),
            "{\n"
            "  \"env\": {\n"
            "    \"ANTHROPIC_AUTH_TOKEN\": \"vk-0123456789abcdefghij\",\n"
            "    \"ANTHROPIC_BASE_URL\": \"https://hosted.example.test/anthropic\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(r.tool.str(), "claude-code");
  EXPECT_EQ(r.proxy_base, kBase);
  EXPECT_EQ(r.config_path, settings_);
  // The hash covers the base and not the token, so a new key leaves it the same. It is checked
  // against the literal text first, then against the helper, so the two cannot drift apart
  // together.
  EXPECT_EQ(r.managed_hash,
            vosh_core::sha256_hex("env.ANTHROPIC_BASE_URL=https://hosted.example.test/anthropic"));
  EXPECT_EQ(r.managed_hash, ClaudeCodeConnector::managed_block_hash(kBase));
  EXPECT_EQ(r.backup_dir, home_ / ".vosh" / "backups" / "claude-code");
  EXPECT_EQ(status_of(r), ToolStatus::Routed);

  ASSERT_TRUE(connector_.uninstall(r, *store_));
  // There was no file before install, so uninstall deletes it and does not leave an empty object
  // behind.
  EXPECT_FALSE(exists_nofollow(settings_));
  // A missing file is a plain Disconnected, whereas a file that is there but blank is an error, as
  // StatusErrorsAndBlankFiles shows.
  EXPECT_EQ(status_of(r), ToolStatus::Disconnected);
}

TEST_F(ClaudeCodeTest, RealisticSettingsKeepEveryOtherMember) {
  const std::string original = R"js({
    "permissions": {"deny": ["Bash(rm:*)"], "allow": ["Read", "Bash(git diff:*)"]},
    "hooks": {"PostToolUse": [{"matcher": "Edit", "hooks": [{"type": "command", "command": "fmt \"$FILE\""}]}]},
    "env": {"DISABLE_TELEMETRY": "1", "ANTHROPIC_BASE_URL": "https://old.example.test", "ANTHROPIC_AUTH_TOKEN": "old"},
    "model": "opus",
    "cleanupPeriodDays": 30
}
)js";
  put(settings_, original);
  const InstallReceipt r = install_ok();
  // The file is written anew: members come out sorted by name at each level with two-space
  // indentation, while arrays keep their order, so `Read` stays ahead of `Bash(git diff:*)`. The
  // old base and token are replaced and DISABLE_TELEMETRY stays.
  EXPECT_EQ(slurp(settings_),
            "{\n"
            "  \"cleanupPeriodDays\": 30,\n"
            "  \"env\": {\n"
            "    \"ANTHROPIC_AUTH_TOKEN\": \"vk-0123456789abcdefghij\",\n"
            "    \"ANTHROPIC_BASE_URL\": \"https://hosted.example.test/anthropic\",\n"
            "    \"DISABLE_TELEMETRY\": \"1\"\n"
            "  },\n"
            "  \"hooks\": {\n"
            "    \"PostToolUse\": [\n"
            "      {\n"
            "        \"hooks\": [\n"
            "          {\n"
            "            \"command\": \"fmt \\\"$FILE\\\"\",\n"
            "            \"type\": \"command\"\n"
            "          }\n"
            "        ],\n"
            "        \"matcher\": \"Edit\"\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"model\": \"opus\",\n"
            "  \"permissions\": {\n"
            "    \"allow\": [\n"
            "      \"Read\",\n"
            "      \"Bash(git diff:*)\"\n"
            "    ],\n"
            "    \"deny\": [\n"
            "      \"Bash(rm:*)\"\n"
            "    ]\n"
            "  }\n"
            "}\n");

  // Status follows the base only; the token is the user's to change.
  struct Step {
    const char* name;
    std::string file;
    ToolStatus want;
  };
  // A base that is a string but differs from the receipt, even an empty one, is Drifted. A base
  // that is missing or not a string, or an `env` or root of the wrong type, is Disconnected and
  // not an error.
  const Step steps[] = {
      {"other token",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://hosted.example.test/anthropic","ANTHROPIC_AUTH_TOKEN":"x"}})",
       ToolStatus::Routed},
      {"base changed", R"({"env":{"ANTHROPIC_BASE_URL":"https://elsewhere.test/anthropic"}})",
       ToolStatus::Drifted},
      {"empty base", R"({"env":{"ANTHROPIC_BASE_URL":""}})", ToolStatus::Drifted},
      {"entries gone", R"({"env":{"DISABLE_TELEMETRY":"1"}})", ToolStatus::Disconnected},
      {"base not a string", R"({"env":{"ANTHROPIC_BASE_URL":1}})", ToolStatus::Disconnected},
      {"env not an object", R"({"env":"x"})", ToolStatus::Disconnected},
      {"root an array", R"([1])", ToolStatus::Disconnected},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    put(settings_, s.file);
    EXPECT_EQ(status_of(r), s.want);
  }

  // A reconnect keeps the first snapshot, so uninstall brings back the
  // user's bytes from before the first install.
  put(settings_, "{}");
  // The first receipt is stored by hand so that the next install can find it. The file now holds
  // `{}`, so a fresh snapshot would make uninstall restore that instead of the original text.
  ASSERT_TRUE(store_->write([&] {
    vosh_core::Manifest m;
    m.tools["claude-code"] = r;
    return m;
  }()));
  const InstallReceipt again = install_ok();
  EXPECT_EQ(again.backup_dir, r.backup_dir);
  ASSERT_TRUE(connector_.uninstall(again, *store_));
  // The original layout and member order return as well, which shows that the bytes come from the
  // snapshot and not from editing the rewritten file.
  EXPECT_EQ(slurp(settings_), original);
}

TEST_F(ClaudeCodeTest, StatusErrorsAndBlankFiles) {
  const InstallReceipt r = install_ok();
  for (std::string_view text : {"", "  \n", "{\"env\": {} // note\n}"}) {
    SCOPED_TRACE(text);
    put(settings_, std::string(text));
    // Called directly because the status_of helper would report the expected error as a test
    // failure.
    auto s = connector_.status(r);
    ASSERT_FALSE(s);
    const auto* e = s.error().get<VoshError::ConfigParse>();
    ASSERT_NE(e, nullptr) << s.error().debug();
    EXPECT_EQ(e->path, settings_);
  }
  // The byte 0xff never occurs in UTF-8. Such a file counts as a failure to read, hence Io, and
  // not as a syntax error.
  put(settings_, "{\"env\": \"\xff\"}");
  auto bad = connector_.status(r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), VoshError::Kind::Io);

  // A blank file installs as an empty object.
  put(settings_, " \n\t\n");
  const InstallReceipt again = install_ok();
  EXPECT_EQ(status_of(again), ToolStatus::Routed);
}

TEST_F(ClaudeCodeTest, RefusedFilesAreLeftUntouched) {
  const std::string shown = vosh_core::display_path(settings_);
  // An empty second text means that just the kind of error is checked. These files are not strict
  // JSON, because of a comment and a trailing comma; the other two parse but have the wrong shape.
  const std::pair<std::string, std::string> cases[] = {
      {"{\n  // my settings\n  \"model\": \"opus\"\n}\n", ""},
      {"{\"model\": \"opus\",}", ""},
      {"[\"env\"]",
       "config parse error in " + shown + ": claude code settings root must be an object"},
      {"{\"env\": \"ANTHROPIC_BASE_URL=x\"}",
       "config parse error in " + shown + ": claude code settings `env` must be an object"},
  };
  for (const auto& [bytes, display] : cases) {
    SCOPED_TRACE(bytes);
    put(settings_, bytes);
    auto r = connector_.install(cfg_, *store_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VoshError::Kind::ConfigParse) << r.error().debug();
    if (!display.empty()) {
      EXPECT_EQ(r.error().display(), display);
    }
    // The same bytes must still be there, so a refusal has to come before the file is written.
    EXPECT_EQ(slurp(settings_), bytes);
  }
}

TEST_F(ClaudeCodeTest, EmptyKeyIsWrittenAsEmptyText) {
  cfg_.api_key.clear();
  cfg_.upstream_base = "https://hosted.example.test";
  install_ok();
  // The member is written even without a key. The comma belongs to the expected text because the
  // token sorts ahead of the base.
  EXPECT_NE(slurp(settings_).find("\"ANTHROPIC_AUTH_TOKEN\": \"\",\n"), std::string::npos);
}

// Counts reads, so a test can show the probe ends an install before the
// manifest is consulted.
class CountingStore : public FakeStore {
 public:
  int reads = 0;
  // Passes the call on, so counting does not change what install gets to see.
  vosh_core::Result<vosh_core::Manifest> read() override {
    ++reads;
    return FakeStore::read();
  }
};

TEST_F(ClaudeCodeTest, UnreachableUpstreamStopsInstallBeforeAnythingIsTouched) {
  // The fixture turned the probe off; with the variable unset, install_probing really connects.
  skip_.set(std::nullopt);
  LocalPort closed(false);
  CountingStore store;
  // The host comes from the base; its own port (8080 here) is not probed.
  cfg_.upstream_base = "http://127.0.0.1:8080/api";
  // The port is an argument, so the test can aim the probe at a local socket. In the expected
  // message the host is from the base and the port is this one.
  auto r = connector_.install_probing(cfg_, store, closed.port());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), refusal("127.0.0.1", closed.port()));
  EXPECT_EQ(store.reads, 0);
  EXPECT_TRUE(store.snapshots_taken.empty());
  // The directory is checked and not just the file, since install would also have created that.
  EXPECT_FALSE(exists_nofollow(settings_.parent_path()));

  // The same install goes ahead when the host answers, or when skipped.
  LocalPort open(true);
  EXPECT_TRUE(connector_.install_probing(cfg_, store, open.port()));
  skip_.set("true");
  // Removes what the successful install wrote, so the last one starts without a settings file. Its
  // port is the refusing one again, so it can succeed only because the probe is skipped.
  fs::remove_all(settings_.parent_path());
  EXPECT_TRUE(connector_.install_probing(cfg_, store, closed.port()));
}

TEST_F(ClaudeCodeTest, DetectAndStatusWithoutReceipt) {
  EXPECT_EQ(connector_.id().str(), "claude-code");
  EXPECT_EQ(connector_.name(), "Claude Code");
  auto none = connector_.detect();
  // Two layers are checked: the call itself must succeed, and the optional inside it tells whether
  // the tool was found.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(connector_.status(std::nullopt), ToolStatus::Orphaned);

  // Either the program on PATH or the settings file is enough.
  put(home_ / "bin" / "claude", "");
  // PATH holds just this directory, so a copy of the program installed on the machine cannot
  // affect the result.
  path_var_.set((home_ / "bin").string());
  auto by_program = connector_.detect();
  ASSERT_TRUE(by_program && *by_program);
  EXPECT_EQ((*by_program)->config_path, settings_);
  EXPECT_EQ(connector_.status(std::nullopt), ToolStatus::Unconfigured);

  // With PATH unset the settings file alone must be enough for detection.
  path_var_.set(std::nullopt);
  put(settings_, "{}");
  auto by_file = connector_.detect();
  ASSERT_TRUE(by_file && *by_file);
  const auto& d = **by_file;
  EXPECT_EQ(d.id.str(), "claude-code");
  EXPECT_EQ(d.name, "Claude Code");
  EXPECT_EQ(d.version, std::nullopt);
  EXPECT_EQ(d.config_path, settings_);
  // The connector changes a single file, so the descriptor has no further paths to name.
  EXPECT_TRUE(d.extra_paths.empty());
}

}  // namespace
