#pragma once

// Test helpers for the connector library: a temporary HOME with the
// environment restored afterwards, file helpers and an in-memory store.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vosh_core/records.hpp"

namespace vosh_connectors_test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline bool exists_nofollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Sets or unsets an environment variable and restores it on destruction.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~EnvVar() { set(old_); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh directory that serves as HOME (and nothing else on PATH or in
// XDG_CONFIG_HOME) for the test's duration.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vosh-connectors-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    home_var_.set(home_.string());
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(home_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(home_, ec);
  }
  fs::path home_;
  EnvVar home_var_{"HOME", std::nullopt};
  EnvVar path_var_{"PATH", std::nullopt};
  EnvVar xdg_var_{"XDG_CONFIG_HOME", std::nullopt};
};

// A store in memory: snapshots keep the bytes (or the absence) of a file,
// restore puts them back. Failures can be injected per file.
class FakeStore : public vosh_core::ManifestStore {
 public:
  vosh_core::Manifest manifest;
  std::map<fs::path, std::optional<std::string>> backups;
  std::vector<fs::path> snapshots_taken;
  std::vector<fs::path> restores_done;
  std::optional<fs::path> fail_snapshot_of;

  vosh_core::Result<vosh_core::Manifest> read() override { return manifest; }
  vosh_core::Result<void> write(const vosh_core::Manifest& m) override {
    manifest = m;
    return {};
  }
  vosh_core::Result<fs::path> snapshot(const vosh_core::ToolId& tool,
                                       const fs::path& file) override {
    if (fail_snapshot_of == file)
      return std::unexpected(vosh_core::VoshError::other("snapshot refused"));
    snapshots_taken.push_back(file);
    if (fs::is_regular_file(file)) {
      backups[file] = slurp(file);
    } else {
      backups[file] = std::nullopt;
    }
    return fs::path("/backups") / tool.str() / file.filename();
  }
  vosh_core::Result<void> restore(const vosh_core::ToolId& tool, const fs::path& file) override {
    auto it = backups.find(file);
    if (it == backups.end())
      return std::unexpected(vosh_core::VoshError::BackupMissing{tool.str()});
    restores_done.push_back(file);
    if (it->second) {
      put(file, *it->second);
    } else {
      fs::remove(file);
    }
    return {};
  }
};

}  // namespace vosh_connectors_test
