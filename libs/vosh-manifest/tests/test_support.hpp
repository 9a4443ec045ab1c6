/*
 * Gives the manifest tests small file helpers, a private HOME and a capture of log events.
 * Fixtures derive from TempHome, whose SetUp() has to run before dir_ is used, and hold a
 * CapturedWarnings when they check warnings. The capture's log sink shares its line list, so a
 * test can read or clear it between steps.
 */
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vosh_core/log.hpp"

namespace vosh_test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  // A file that cannot be opened also gives an empty string, so comparing with "" does not prove
  // that it exists.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // lstat() looks at a link itself, not at the file behind it.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A fresh directory that also serves as HOME for the test's duration.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    std::string tmpl = (fs::temp_directory_path() / "vosh-manifest-XXXXXX").string();
    // mkdtemp() fills in the X's in place, so tmpl then holds the real directory name.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  std::optional<std::string> saved_home_;
};

// Collects every log event as "target|message|path" while installed.
class CapturedWarnings {
 public:
  CapturedWarnings() {
    auto sink = std::make_shared<Sink>(lines_);
    vosh_core::log::install(vosh_core::log::LevelFilter(vosh_core::log::Level::Trace), {sink});
  }
  ~CapturedWarnings() { vosh_core::log::uninstall(); }
  std::vector<std::string>& lines() { return *lines_; }

 private:
  using Lines = std::shared_ptr<std::vector<std::string>>;
  struct Sink : vosh_core::log::Sink {
    explicit Sink(Lines l) : lines(std::move(l)) {}
    void on_event(const vosh_core::log::Event& e) override {
      std::string path;
      // The last field named `path` wins; without one the part after the last bar is empty.
      for (const auto& f : e.fields)
        if (f.name == "path") path = f.value;
      lines->push_back(std::string(e.target) + "|" + e.message + "|" + path);
    }
    Lines lines;
  };
  Lines lines_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace vosh_test
