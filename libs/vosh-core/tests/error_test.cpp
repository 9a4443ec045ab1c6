/*
 * Pins the exact texts VoshError gives through display, debug and cause, and the way the UTF-8
 * helpers replace or detect invalid bytes. Strings are compared in full, so a change of wording
 * fails here.
 */
#include <gtest/gtest.h>

#include "vosh_core/error.hpp"

using vosh_core::VoshError;

TEST(VoshError, DisplayTexts) {
  struct Case {
    VoshError error;
    std::string text;
  };
  const Case cases[] = {
      {VoshError::Json{"expected value at line 1 column 1"},
       "json: expected value at line 1 column 1"},
      {VoshError::ToolNotFound{"nope"}, "tool not found: nope"},
      {VoshError::ConfigParse{"/tmp/c.toml", "m"}, "config parse error in /tmp/c.toml: m"},
      {VoshError::BackupMissing{"codex"}, "backup missing for codex"},
      {VoshError::Drift{"/tmp/a", "x", "y"}, "drift detected: managed section in /tmp/a hash x != y"},
      {VoshError::NotConfigured{"k"}, "not configured: k"},
      {VoshError::Upstream{"down"}, "upstream error: down"},
      {VoshError::InvalidApiKey{}, "invalid api key"},
      {VoshError::Busy{"lock"}, "resource busy: lock"},
      {VoshError::other("no home directory"), "no home directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
  }
}

TEST(VoshError, IoWrapsOsTextAndIsItsCause) {
  auto e = VoshError::io(EACCES);
  EXPECT_EQ(e.kind(), VoshError::Kind::Io);
  // Both the number and the wording come from the operating system; EACCES is 13 on Linux.
  EXPECT_EQ(e.display(), "io: Permission denied (os error 13)");
  EXPECT_EQ(e.cause(), "Permission denied (os error 13)");
  // A cause exists only where an error wraps another message: Io and Json have one here, while
  // InvalidApiKey and other do not.
  EXPECT_EQ(VoshError(VoshError::InvalidApiKey{}).cause(), std::nullopt);
  EXPECT_EQ(VoshError::other("x").cause(), std::nullopt);
  EXPECT_EQ(VoshError::json("bad").cause(), "bad");
}

TEST(VoshError, DebugForms) {
  EXPECT_EQ(VoshError(VoshError::InvalidApiKey{}).debug(), "InvalidApiKey");
  EXPECT_EQ(VoshError::other("a\"b").debug(), "Other(\"a\\\"b\")");
  EXPECT_EQ(VoshError(VoshError::Drift{"/p", "x", "y"}).debug(),
            "Drift { path: \"/p\", observed: \"x\", expected: \"y\" }");
}

TEST(VoshError, PathsShownInDisplayFormWithReplacement) {
  // The byte 0xff cannot occur in UTF-8, so display shows U+FFFD, encoded as EF BF BD.
  auto e = VoshError::config_parse(std::string("/tmp/\xff.toml"), "m");
  EXPECT_EQ(e.display(), "config parse error in /tmp/\xEF\xBF\xBD.toml: m");
}

TEST(Utf8, LossyReplacesInvalidSequences) {
  EXPECT_EQ(vosh_core::utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  // A cut-off three-byte sequence counts as one fault and gives one replacement; the "z" after it
  // is kept.
  EXPECT_EQ(vosh_core::utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");
  // These bytes would encode a surrogate. ED may not be followed by A0, so each byte is replaced
  // on its own.
  EXPECT_EQ(vosh_core::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(vosh_core::is_valid_utf8("plain"));
  // C0 AF is an overlong form of "/", which UTF-8 forbids.
  EXPECT_FALSE(vosh_core::is_valid_utf8("\xC0\xAF"));
}
