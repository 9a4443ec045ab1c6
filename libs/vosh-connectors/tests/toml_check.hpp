#pragma once

// Checks that a written TOML file still reads for its tool: Python's tomllib
// when python3 has it, toml++ otherwise.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <toml++/toml.h>

#include <gtest/gtest.h>

namespace vosh_connectors_test {

inline bool have_tomllib() {
  static const bool have = std::system("python3 -c 'import tomllib' >/dev/null 2>&1") == 0;
  return have;
}

inline ::testing::AssertionResult valid_toml_file(const std::filesystem::path& file) {
  if (have_tomllib()) {
    std::string cmd =
        "python3 -c 'import sys, tomllib; tomllib.load(open(sys.argv[1], \"rb\"))' '" +
        file.string() + "' 2>&1";
    if (std::system(cmd.c_str()) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "tomllib refuses " << file;
  }
  try {
    (void)toml::parse_file(file.string());
    return ::testing::AssertionSuccess();
  } catch (const toml::parse_error& e) {
    return ::testing::AssertionFailure() << e.description();
  }
}

}  // namespace vosh_connectors_test
