// Connect and disconnect of the Claude Code connector through the control
// API, with the registry's connectors and the real manifest store.

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "api/frame.hpp"
#include "state.hpp"
#include "test_support.hpp"
#include "vosh_connectors/registry.hpp"
#include "vosh_manifest/store.hpp"

namespace {

using namespace vosh_test;
namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string and no error. Binary mode keeps the bytes as
// they are, which the exact comparisons need.
std::string slurp_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs a real server over a ControlState inside a temporary home. home_ is constructed before
// SetUp runs, so default_paths() already resolves to a manifest below it, and as the first member
// it is destroyed last.
class ClaudeCodeConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VOSH_SKIP_UPSTREAM_PROBE", "1", 1);
    vosh_core::ProxyConfig config;
    config.upstream_base = "https://hosted.example.test";
    config.api_key = "vk-0123456789abcdefghij";
    config.listen_port = 8787;
    auto store = vosh_manifest::FileManifestStore::default_paths();
    ASSERT_TRUE(store) << store.error().display();
    state_ = vosh_daemon::ControlState::create(
        config, vosh_connectors::all_connectors(),
        std::make_unique<vosh_manifest::FileManifestStore>(std::move(*store)),
        vosh_daemon::LogBuffer::create(), "token");
    // The server comes last because its router is built from the finished state_; the optional
    // allows for this late construction.
    server_.emplace(vosh_daemon::api::router(state_));
  }
  void TearDown() override {
    // Jobs finish while the server's io_context still exists: a pool thread
    // that has just handed its result back still holds that context's
    // strand for a moment.
    server_->drain();
    server_->wait_drained();
    // join() blocks until the pool's outstanding work is done, and only then may the next step
    // destroy the server.
    state_.blocking_pool->join();
    server_.reset();
    ::unsetenv("VOSH_SKIP_UPSTREAM_PROBE");
  }

  // The bearer token must equal the one handed to ControlState::create. Content-Length is sent as
  // 0 because the connect and disconnect requests carry no body.
  std::string call(std::string_view method, std::string_view path) {
    return http_get(server_->port(), path, "Authorization: Bearer token\r\nContent-Length: 0\r\n",
                    method);
  }

  ScopedHome home_;
  vosh_daemon::ControlState state_;
  std::optional<RunningServer> server_;
};

TEST_F(ClaudeCodeConnect, ConnectWiresTheHostedBaseAndDisconnectRestores) {
  const fs::path settings = home_.dir.path / ".claude" / "settings.json";
  fs::create_directories(settings.parent_path());
  // The compact one-line form matters: connecting rewrites the file with indentation, so merely
  // removing the added keys would not bring these exact bytes back.
  const std::string original = "{\"model\": \"opus\"}\n";
  std::ofstream(settings, std::ios::binary) << original;

  const std::string connected = call("POST", "/api/tools/claude-code/connect");
  ASSERT_EQ(status_line(connected), "HTTP/1.1 200 OK") << connected;
  const std::string receipt = body_of(connected);
  EXPECT_NE(receipt.find("\"tool\":\"claude-code\""), std::string::npos) << receipt;
  // The base is the configured upstream plus /anthropic, not an address on the local listen port.
  EXPECT_NE(receipt.find("\"proxy_base\":\"https://hosted.example.test/anthropic\""),
            std::string::npos)
      << receipt;
  // The user's model setting must survive next to the added env block, and the key written is the
  // api_key from SetUp.
  EXPECT_EQ(slurp_file(settings),
            "{\n"
            "  \"env\": {\n"
            "    \"ANTHROPIC_AUTH_TOKEN\": \"vk-0123456789abcdefghij\",\n"
            "    \"ANTHROPIC_BASE_URL\": \"https://hosted.example.test/anthropic\"\n"
            "  },\n"
            "  \"model\": \"opus\"\n"
            "}\n");
  EXPECT_NE(slurp_file(home_.vosh() / "manifest.json").find("\"claude-code\""), std::string::npos);

  const std::string listed = body_of(call("GET", "/api/tools"));
  const auto row = listed.find("\"id\":\"claude-code\"");
  ASSERT_NE(row, std::string::npos) << listed;
  // Both searches start at the claude-code row and must hit the same position, so its own status
  // has to be routed. If it were not, the first search would run on to a later tool or to npos.
  EXPECT_EQ(listed.find("\"status\":\"routed\"", row), listed.find("\"status\":", row)) << listed;

  const std::string disconnected = call("POST", "/api/tools/claude-code/disconnect");
  ASSERT_EQ(status_line(disconnected), "HTTP/1.1 200 OK") << disconnected;
  EXPECT_EQ(body_of(disconnected), "{\"tool\":\"claude-code\",\"restored_from_backup\":true}");
  EXPECT_EQ(slurp_file(settings), original);
  EXPECT_EQ(slurp_file(home_.vosh() / "manifest.json").find("\"claude-code\""), std::string::npos);
}

// A user and password in the hosted base reach the tool's file, which needs
// them, and the stored receipt, but no answer: connect, batch, listing and
// menu show them as "***", and the status still compares the real base.
TEST_F(ClaudeCodeConnect, AnswersShowTheHostedBasesCredentialsAsStars) {
  state_.proxy_config->value.upstream_base = "https://alice7:s3cret@hosted.example.test";
  const fs::path settings = home_.dir.path / ".claude" / "settings.json";
  const std::string real = "https://alice7:s3cret@hosted.example.test/anthropic";
  const std::string shown = "\"proxy_base\":\"https://***@hosted.example.test/anthropic\"";

  const std::string connected = call("POST", "/api/tools/claude-code/connect");
  ASSERT_EQ(status_line(connected), "HTTP/1.1 200 OK") << connected;
  EXPECT_NE(body_of(connected).find(shown), std::string::npos) << connected;
  EXPECT_NE(slurp_file(settings).find("\"ANTHROPIC_BASE_URL\": \"" + real + "\""),
            std::string::npos);
  EXPECT_NE(slurp_file(home_.vosh() / "manifest.json").find(real), std::string::npos);

  const std::string listed = body_of(call("GET", "/api/tools"));
  EXPECT_NE(listed.find(shown), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"status\":\"routed\""), std::string::npos) << listed;

  ASSERT_EQ(status_line(call("POST", "/api/tools/claude-code/disconnect")), "HTTP/1.1 200 OK");
  const std::string body = R"({"tool_ids":["claude-code"]})";
  Client c(server_->port());
  ASSERT_TRUE(c.connected());
  c.send(
      "POST /api/tools/connect-batch HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer token\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  const std::string batched = c.read_to_eof();
  ASSERT_EQ(status_line(batched), "HTTP/1.1 200 OK") << batched;
  EXPECT_NE(body_of(batched).find(shown), std::string::npos) << batched;

  for (const std::string& answer :
       {connected, listed, batched, body_of(call("GET", "/api/menu"))}) {
    EXPECT_EQ(answer.find("s3cret"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("alice7"), std::string::npos) << answer;
  }
}

}  // namespace
