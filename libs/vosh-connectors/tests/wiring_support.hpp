#pragma once

// Helpers for the tests of the YAML and shell-file connectors: a real store
// under the temporary HOME, install-and-record as the wiring job does it,
// and checks that a written file still reads for its tool.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "formats/yaml_writer.hpp"
#include "vosh_core/records.hpp"
#include "vosh_manifest/store.hpp"

namespace vosh_connectors_test {

inline const vosh_core::ProxyConfig kConfig{"https://up.test", "vk-secret_1", 7878};
inline const std::string kBase = "http://127.0.0.1:7878/v1";

inline vosh_manifest::FileManifestStore store_in(const std::filesystem::path& home) {
  return vosh_manifest::FileManifestStore(home / ".vosh" / "manifest.json",
                                          home / ".vosh" / "backups");
}

// Installs and stores the receipt in the manifest, as the wiring job does.
inline vosh_core::InstallReceipt install_recorded(const vosh_core::ToolConnector& c,
                                                  vosh_core::ManifestStore& store,
                                                  const vosh_core::ProxyConfig& cfg = kConfig) {
  auto r = c.install(cfg, store);
  EXPECT_TRUE(r) << r.error().display();
  if (!r) return {};
  auto m = store.read().value();
  m.tools[c.id().str()] = *r;
  EXPECT_TRUE(store.write(m));
  return *r;
}

// Uninstalls and drops the receipt.
inline void uninstall_recorded(const vosh_core::ToolConnector& c, vosh_core::ManifestStore& store,
                               const vosh_core::InstallReceipt& r) {
  auto u = c.uninstall(r, store);
  ASSERT_TRUE(u) << u.error().display();
  auto m = store.read().value();
  m.tools.erase(c.id().str());
  ASSERT_TRUE(store.write(m));
}

inline vosh_core::ToolStatus status_of(const vosh_core::ToolConnector& c,
                                       const std::optional<vosh_core::InstallReceipt>& r) {
  auto s = c.status(r);
  EXPECT_TRUE(s) << s.error().display();
  return s.value_or(vosh_core::ToolStatus::Orphaned);
}

// The text reads as one YAML document (yaml-cpp, duplicate keys refused).
inline ::testing::AssertionResult valid_yaml(const std::string& text) {
  auto v = vosh_connectors::yaml::parse(text);
  if (v) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << v.error().display() << "\n" << text;
}

// `bash -n` of the file; none when bash is not installed.
inline std::optional<bool> bash_syntax_ok(const std::filesystem::path& file) {
  if (std::system("command -v bash >/dev/null 2>&1") != 0) return std::nullopt;
  std::string cmd = "bash -n '" + file.string() + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace vosh_connectors_test
