/*
 * Checks the helpers that the connectors build on: finding programs, reading files, choosing the
 * config directory, forming base URLs, and keeping one marked block inside a text file. The
 * file-system tests run in a temporary home and set the environment through the fixture's guards.
 * The URL and block tests work on plain strings and need no fixture. Most cases are table rows
 * that pair an input with the exact result.
 */
#include "vosh_connectors/util.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "connector_support.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using vosh_core::VoshError;

namespace {

class UtilTest : public TempHome {};

TEST_F(UtilTest, WhichBinarySearchesOnlyNonEmptyEntriesForRegularFiles) {
  fs::path bin = home_ / "bin";
  fs::create_directories(bin / "a-directory");
  put(bin / "plain", "not executable");  // the execute bit is not examined
  // A link counts when it leads to a regular file; the dangling one beside it must not.
  fs::create_symlink(bin / "plain", bin / "linked");
  fs::create_symlink(bin / "missing", bin / "dangling");
  put(home_ / "cwd-only", "x");

  // Empty entries must not stand for the current directory.
  fs::path old_cwd = fs::current_path();
  // The test moves into the directory that holds cwd-only, so reading an empty entry as the
  // current directory would find that file and fail the "::" case.
  fs::current_path(home_);
  struct Case {
    // No value means that PATH is unset, which differs from a PATH made of empty entries.
    std::optional<std::string> path_var;
    const char* program;
    bool expected;
  };
  const Case cases[] = {
      {std::nullopt, "plain", false},
      {"::" + bin.string() + "::", "plain", true},
      {bin.string(), "linked", true},
      {bin.string(), "dangling", false},
      {bin.string(), "a-directory", false},
      {bin.string(), "absent", false},
      {"::", "cwd-only", false},
      {"/nonexistent:" + bin.string(), "plain", true},
  };
  for (const auto& c : cases) {
    path_var_.set(c.path_var);
    EXPECT_EQ(which_binary(c.program), c.expected)
        << c.program << " with PATH=" << c.path_var.value_or("(unset)");
  }
  // The working directory belongs to the whole process and would carry over into later tests. The
  // loop uses EXPECT, which does not return early, so a failed case still reaches this line.
  fs::current_path(old_cwd);
}

// A missing file reads as empty text, but a directory or invalid UTF-8 is an error. If those also
// read as empty, a caller could write over content it had failed to read. Line ends come back
// unchanged.
TEST_F(UtilTest, ReadOrEmptyTreatsOnlyAMissingFileAsEmpty) {
  put(home_ / "ok.txt", "héllo\r\n");
  put(home_ / "bad.txt", std::string("a\xff\xfe", 3));
  fs::create_directories(home_ / "dir");

  EXPECT_EQ(read_or_empty(home_ / "ok.txt").value(), "héllo\r\n");
  EXPECT_EQ(read_or_empty(home_ / "missing.txt").value(), "");
  for (const char* name : {"dir", "bad.txt"}) {
    auto r = read_or_empty(home_ / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), VoshError::Kind::Io) << name;
  }
  EXPECT_EQ(read_or_empty(home_ / "dir").error().get<VoshError::Io>()->text,
            "Is a directory (os error 21)");
}

// An empty variable counts as unset and falls back to .config in the home directory. Other values
// are returned as given, relative ones included.
TEST_F(UtilTest, XdgConfigBase) {
  struct Case {
    std::optional<std::string> xdg;
    fs::path expected;
  };
  const Case cases[] = {
      {std::nullopt, home_ / ".config"},
      {"", home_ / ".config"},
      {"/elsewhere/conf", "/elsewhere/conf"},
      {"relative/conf", "relative/conf"},
  };
  for (const auto& c : cases) {
    xdg_var_.set(c.xdg);
    EXPECT_EQ(xdg_config_base(), std::optional<fs::path>(c.expected)) << c.xdg.value_or("unset");
  }
}

TEST(BaseUrls, LocalAndAnthropicIngress) {
  vosh_core::ProxyConfig cfg{"https://api.example.test/", "vk-secret", 7878};
  EXPECT_EQ(openai_compat_base(cfg), "http://127.0.0.1:7878/v1");
  EXPECT_EQ(anthropic_ingress_base(cfg), "https://api.example.test/anthropic");

  const std::pair<const char*, const char*> cases[] = {
      {"https://h.test", "https://h.test/anthropic"},
      {"https://h.test//", "https://h.test/anthropic"},
      {"https://h.test/base/", "https://h.test/base/anthropic"},
      {"", "/anthropic"},
  };
  for (const auto& [base, expected] : cases) EXPECT_EQ(anthropic_ingress_base(base), expected);
}

// Short names for the markers, so that cases read as the files they model.
const std::string S(MANAGED_BLOCK_START);
const std::string E(MANAGED_BLOCK_END);
// The block has no final newline; upsert_block supplies the one that ends its last line.
const std::string BLOCK = S + "\nnew content\n" + E;

TEST(ManagedBlock, FindReadAndUpsert) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<BlockLocation> location;
    std::optional<std::string> block_text;
    std::string upserted;
  };
  // Without a block the new one is appended after a blank line; with one it is replaced where it
  // stands. CRLF becomes LF in both results. White space after a marker is ignored for matching
  // but kept in the block text, while an indented marker does not match. With two start markers
  // the block begins at the later one, so text after a stray start is not swallowed.
  const Case cases[] = {
      {"empty text", "", std::nullopt, std::nullopt, BLOCK + "\n"},
      {"one line, no newline", "export A=1", std::nullopt, std::nullopt,
       "export A=1\n\n" + BLOCK + "\n"},
      {"one line with newline", "export A=1\n", std::nullopt, std::nullopt,
       "export A=1\n\n" + BLOCK + "\n"},
      {"block in the middle, CRLF", "a\r\n" + S + "\r\nold\r\n" + E + "\r\nb\r\n",
       BlockLocation{1, 4}, S + "\nold\n" + E, "a\n" + BLOCK + "\nb\n"},
      {"block at the end without final newline", "a\n" + S + "\nold\n" + E, BlockLocation{1, 4},
       S + "\nold\n" + E, "a\n" + BLOCK + "\n"},
      {"markers with trailing white space", S + "  \nold\n" + E + "\t\r\nz", BlockLocation{0, 3},
       S + "  \nold\n" + E + "\t", BLOCK + "\nz\n"},
      {"lone CR and Unicode space after a marker", S + "\u00a0\n" + E + "\r", BlockLocation{0, 2},
       S + "\u00a0\n" + E + "\r", BLOCK + "\n"},
      {"indented markers are ordinary lines", " " + S + "\n " + E + "\n", std::nullopt,
       std::nullopt, " " + S + "\n " + E + "\n\n" + BLOCK + "\n"},
      {"start marker without end", S + "\nkept\n", std::nullopt, std::nullopt,
       S + "\nkept\n\n" + BLOCK + "\n"},
      {"second start marker wins", S + "\n" + S + "\nold\n" + E + "\n", BlockLocation{1, 4},
       S + "\nold\n" + E, S + "\n" + BLOCK + "\n"},
      {"stray end marker above a block", E + "\n" + S + "\nold\n" + E + "\n", BlockLocation{1, 4},
       S + "\nold\n" + E, E + "\n" + BLOCK + "\n"},
      {"two blocks: only the first counts", S + "\n1\n" + E + "\n" + S + "\n2\n" + E + "\n",
       BlockLocation{0, 3}, S + "\n1\n" + E, BLOCK + "\n" + S + "\n2\n" + E + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(find_managed_block(c.text), c.location);
    EXPECT_EQ(managed_block_text(c.text), c.block_text);
    EXPECT_EQ(upsert_block(c.text, BLOCK), c.upserted);
  }
}

// A second upsert must find the block that the first one wrote. With a stray start above it, the
// search takes the nearer start; a stray end is passed over because no start comes before it.
TEST(ManagedBlock, RepeatedUpsertsConvergeOnOneBlock) {
  // A stray marker (start without end, or end before start) must not make
  // every later upsert append one more block.
  for (std::string text : {S + "\nkept\n", E + "\nkept\n", std::string("plain\n")}) {
    std::string once = upsert_block(text, BLOCK);
    std::string twice = upsert_block(once, BLOCK);
    EXPECT_EQ(twice, once) << text;
    EXPECT_EQ(managed_block_text(twice), BLOCK) << text;
  }
  // Different content replaces the old block in place, and the blank line that set it apart is not
  // added again.
  std::string replaced = upsert_block(upsert_block("x\n", BLOCK), S + "\nother\n" + E);
  EXPECT_EQ(replaced, "x\n\n" + S + "\nother\n" + E + "\n");
}

}  // namespace
