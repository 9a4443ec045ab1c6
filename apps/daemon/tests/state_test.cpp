/*
 * Checks how a control state is built from a key and a list of connectors, what it shares with its
 * copies, and how the notification store lists, counts and acknowledges entries. The state tests
 * go through make_state, which fixes all arguments but those two. The notification tests fill the
 * store through with_entries and then follow the unread count from call to call, so the order of
 * their ack calls is part of what they check.
 */
#include "state.hpp"

#include <gtest/gtest.h>

#include "notifications.hpp"

namespace {

using namespace vosh_daemon;
using vosh_core::ToolId;

// A connector whose name tells instances with the same id apart.
struct NamedConnector final : vosh_core::ToolConnector {
  std::string id_, name_;
  NamedConnector(std::string id, std::string name) : id_(std::move(id)), name_(std::move(name)) {}
  ToolId id() const override { return ToolId(id_); }
  std::string name() const override { return name_; }
  std::vector<std::filesystem::path> config_paths() const override { return {}; }
  vosh_core::Result<std::optional<vosh_core::ToolDescriptor>> detect() const override {
    return std::nullopt;
  }
  vosh_core::Result<vosh_core::InstallReceipt> install(const vosh_core::ProxyConfig&,
                                                       vosh_core::ManifestStore&) const override {
    return vosh_core::fail(vosh_core::VoshError::other("unused"));
  }
  vosh_core::Result<void> uninstall(const vosh_core::InstallReceipt&,
                                    vosh_core::ManifestStore&) const override {
    return {};
  }
  vosh_core::Result<vosh_core::ToolStatus> status(
      const std::optional<vosh_core::InstallReceipt>&) const override {
    return vosh_core::ToolStatus::Unconfigured;
  }
};

// Each call makes its own log buffer, so states from two calls share nothing handed over here;
// only a copy of a state does.
ControlState make_state(std::string key,
                        std::vector<std::unique_ptr<vosh_core::ToolConnector>> c = {}) {
  vosh_core::ProxyConfig cfg{"https://u.example", std::move(key), 7878};
  return ControlState::create(cfg, std::move(c), nullptr, LogBuffer::create(), "tok");
}

TEST(ControlState, LaterConnectorWithTheSameIdWins) {
  std::vector<std::unique_ptr<vosh_core::ToolConnector>> list;
  list.push_back(std::make_unique<NamedConnector>("codex", "first"));
  list.push_back(std::make_unique<NamedConnector>("zed", "zed"));
  list.push_back(std::make_unique<NamedConnector>("codex", "second"));
  auto s = make_state("", std::move(list));
  // Three connectors go in under two ids, so the second "codex" has to replace the first and not
  // sit beside it.
  ASSERT_EQ(s.connectors->size(), 2u);
  EXPECT_EQ(s.connectors->at(ToolId("codex"))->name(), "second");
  EXPECT_EQ(s.version, "0.3.5");
  EXPECT_EQ(*s.ipc_token, "tok");
}

TEST(ControlState, KeyTail) {
  // The tail is the last four bytes, a shorter key is shown whole, and an empty key gives no tail
  // at all rather than an empty one. In the last case the four bytes are a9 78 79 7a; the lone a9
  // is half a character and becomes U+FFFD, so the tail grows to six bytes.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"vk-abcdefgh", "efgh"},
      {"abcdefgh", "efgh"},
      {"abc", "abc"},
      {"", std::nullopt},
      // The last four bytes begin inside "é": the tail is still valid text.
      {"\xc3\xa9xyz", "\xef\xbf\xbdxyz"},
  };
  for (const auto& [key, tail] : cases) {
    auto got = make_state(key).key_tail();
    EXPECT_EQ(got, tail) << key;
    if (got) {
      EXPECT_TRUE(vosh_core::is_valid_utf8(*got));
    }
  }
}

TEST(ControlState, CopiesShareCountersKeyAndProxyState) {
  auto a = make_state("vk-12345678");
  ControlState b = a;
  b.metrics->requests_total += 3;
  {
    // The block ends the lock before the key is read through a, which shares this config and its
    // mutex.
    std::unique_lock lock(b.proxy_config->mutex);
    b.proxy_config->value.api_key.clear();
  }
  {
    std::lock_guard lock(b.proxy_state->mutex);
    b.proxy_state->value = ProxyState::Stopped;
  }
  EXPECT_EQ(a.metrics->requests_total.load(), 3u);
  EXPECT_EQ(a.key_tail(), std::nullopt) << "a cleared key shows no tail";
  // This is the mutex that was locked through b above, so that block must have ended before this
  // line.
  std::lock_guard lock(a.proxy_state->mutex);
  EXPECT_EQ(a.proxy_state->value, ProxyState::Stopped);
}

NotificationEntry entry(std::string id, bool read) {
  NotificationEntry e;
  e.id = std::move(id);
  e.read = read;
  return e;
}

TEST(Notifications, NewStoreIsEmpty) {
  auto n = Notifications::create();
  EXPECT_TRUE(n->list(false).empty());
  EXPECT_TRUE(n->list(true).empty());
  EXPECT_EQ(n->unread_count(), 0u);
  EXPECT_FALSE(n->ack("x"));
  EXPECT_EQ(n->ack_all(), 0u);
}

TEST(Notifications, ListingAcknowledgingAndDuplicateIds) {
  auto n = Notifications::create();
  // Replacing the list directly lets the test set read flags and a repeated id.
  n->with_entries([](auto& list) {
    list = {entry("a", false), entry("b", true), entry("c", false), entry("a", false)};
  });
  // Passing true leaves out the read entry "b" and keeps the order of the rest: a, c, a.
  auto unread = n->list(true);
  ASSERT_EQ(unread.size(), 3u);
  EXPECT_EQ(unread[0].id, "a");
  EXPECT_EQ(unread[1].id, "c");
  EXPECT_EQ(n->list(false).size(), 4u);
  EXPECT_EQ(n->unread_count(), 3u);

  auto acked = n->ack("a");
  ASSERT_TRUE(acked);
  EXPECT_TRUE(acked->read);
  EXPECT_EQ(n->unread_count(), 2u) << "only the first entry with the id is marked";
  EXPECT_TRUE(n->ack("a")) << "the first is returned again";
  EXPECT_EQ(n->unread_count(), 2u);

  // The return value counts only entries that changed: "c" and the second "a", which ack could not
  // reach.
  EXPECT_EQ(n->ack_all(), 2u);
  EXPECT_EQ(n->unread_count(), 0u);
  EXPECT_EQ(n->ack_all(), 0u);
}

}  // namespace
