#pragma once

// The lifecycle every single-file JSON-rewrite connector must show, driven
// by a table of the tool's own paths, texts and status cases: install into
// a missing file and into a realistic one, status after edits, reconnect
// and uninstall, the refused files and the blank-file rule. Also the
// comment placements that the JSONC text editors must step over.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "connector_support.hpp"
#include "formats/json5.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_manifest/store.hpp"

namespace vosh_connectors_test {

inline const vosh_core::ProxyConfig kSettingsConfig{"https://up.example.test", "vk-secret_1", 7878};
inline const std::string kLocalBase = "http://127.0.0.1:7878/v1";

struct StatusCase {
  const char* name;
  std::string file;
  vosh_core::ToolStatus want;
};

struct RewriteSpec {
  std::filesystem::path settings;
  std::string canonical;     // canonical text for kLocalBase
  std::string written_new;   // the file an install makes where there was none
  std::string existing;      // a realistic file of the tool
  std::string written_over;  // what an install makes of it
  std::vector<StatusCase> status_cases;
  std::string root_error;                         // message for a root "[]"
  std::optional<vosh_core::ToolStatus> on_blank;  // none: status refuses a blank file
};

inline vosh_core::ToolStatus status_ok(const vosh_core::ToolConnector& c,
                                       const vosh_core::InstallReceipt& r) {
  auto s = c.status(r);
  EXPECT_TRUE(s) << s.error().display();
  return s.value_or(vosh_core::ToolStatus::Orphaned);
}

inline void record(vosh_core::ManifestStore& store, const vosh_core::InstallReceipt& r) {
  auto m = store.read().value();
  m.tools[r.tool.str()] = r;
  ASSERT_TRUE(store.write(m));
}

inline void check_rewrite_lifecycle(const vosh_core::ToolConnector& c, const RewriteSpec& spec,
                                    const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  using vosh_core::ToolStatus;
  using vosh_core::VoshError;
  auto store = vosh_manifest::FileManifestStore::default_paths().value();
  const fs::path& file = spec.settings;

  // Missing file: created with its directories, routed, removed again.
  {
    SCOPED_TRACE("missing file");
    auto r = c.install(kSettingsConfig, store);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(slurp(file), spec.written_new);
    EXPECT_EQ(r->tool, c.id());
    EXPECT_EQ(r->config_path, file);
    EXPECT_EQ(r->proxy_base, kLocalBase);
    EXPECT_EQ(r->managed_hash, vosh_core::sha256_hex(spec.canonical));
    EXPECT_EQ(r->backup_dir, home / ".vosh" / "backups" / c.id().str());
    EXPECT_EQ(status_ok(c, *r), ToolStatus::Routed);
    ASSERT_TRUE(c.uninstall(*r, store));
    EXPECT_FALSE(exists_nofollow(file));
    EXPECT_EQ(status_ok(c, *r), ToolStatus::Disconnected);
  }

  // A realistic file keeps every other member; status follows the proving value.
  put(file, spec.existing);
  auto first = c.install(kSettingsConfig, store);
  ASSERT_TRUE(first) << first.error().display();
  record(store, *first);
  EXPECT_EQ(slurp(file), spec.written_over);
  EXPECT_EQ(status_ok(c, *first), ToolStatus::Routed);
  for (const StatusCase& s : spec.status_cases) {
    SCOPED_TRACE(s.name);
    put(file, s.file);
    EXPECT_EQ(status_ok(c, *first), s.want);
  }
  put(file, "[]");
  EXPECT_EQ(status_ok(c, *first), ToolStatus::Disconnected);

  // Blank files install as "{}"; status applies the tool's own rule.
  put(file, " \n\t\n");
  {
    auto again = c.install(kSettingsConfig, store);
    ASSERT_TRUE(again) << again.error().display();
    // A reconnect takes no new snapshot.
    EXPECT_EQ(again->backup_dir, first->backup_dir);
    EXPECT_EQ(slurp(file), spec.written_new);
  }
  put(file, "  \n");
  auto blank = c.status(*first);
  if (spec.on_blank) {
    ASSERT_TRUE(blank) << blank.error().display();
    EXPECT_EQ(*blank, *spec.on_blank);
  } else {
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().kind(), VoshError::Kind::ConfigParse);
  }

  // Refused files stay as they were; the status of a commented file fails too.
  const std::string shown = vosh_core::display_path(file);
  const std::pair<std::string, std::string> refused[] = {
      {"{\n  // a note\n  \"x\": 1\n}\n", ""},
      {"{\"x\": 1,}", ""},
      {"[]", "config parse error in " + shown + ": " + spec.root_error},
  };
  for (const auto& [bytes, display] : refused) {
    SCOPED_TRACE(bytes);
    put(file, bytes);
    auto r = c.install(kSettingsConfig, store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VoshError::Kind::ConfigParse) << r.error().debug();
    if (!display.empty()) {
      EXPECT_EQ(r.error().display(), display);
    } else {
      EXPECT_EQ(r.error().get<VoshError::ConfigParse>()->path, file);
      auto s = c.status(*first);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind(), VoshError::Kind::ConfigParse);
    }
    EXPECT_EQ(slurp(file), bytes);
  }
  put(file, "{\"x\": \"\xff\"}");
  auto bad = c.install(kSettingsConfig, store);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), VoshError::Kind::Io);
  auto bad_status = c.status(*first);
  ASSERT_FALSE(bad_status);
  EXPECT_EQ(bad_status.error().kind(), VoshError::Kind::Io);

  // Uninstall brings back the bytes from before the first install.
  ASSERT_TRUE(c.uninstall(*first, store));
  EXPECT_EQ(slurp(file), spec.existing);
}

// One comment in one slot of a JSONC settings template. JSONC allows a
// comment between any two tokens, and the tools' readers take it there.
struct CommentPlacement {
  std::string name;  // the slot and the kind of comment, fit for a test name
  std::string text;  // the template with that comment in its slot, the other slots empty
};

inline void PrintTo(const CommentPlacement& p, std::ostream* os) {
  *os << p.name;
}

// Every slot of `tmpl` (written "<Name>") with each kind of comment: a line
// comment ended by a line feed, one ended by a lone carriage return, and a
// block comment.
inline std::vector<CommentPlacement> comment_placements(std::string_view tmpl) {
  const std::pair<const char*, const char*> comments[] = {
      {"LineComment", " // c\n  "},
      {"LoneCrLineComment", " // c\r  "},
      {"BlockComment", " /* c */ "},
  };
  std::vector<std::pair<std::size_t, std::size_t>> slots;  // '<' and '>'
  for (std::size_t at = tmpl.find('<'); at != std::string_view::npos; at = tmpl.find('<', at)) {
    slots.emplace_back(at, tmpl.find('>', at));
    at = slots.back().second;
  }
  std::vector<CommentPlacement> out;
  for (std::size_t filled = 0; filled < slots.size(); ++filled) {
    const auto [open, close] = slots[filled];
    for (const auto& [kind, comment] : comments) {
      CommentPlacement p{std::string(tmpl.substr(open + 1, close - open - 1)) + kind, ""};
      std::size_t from = 0;
      for (std::size_t k = 0; k < slots.size(); ++k) {
        p.text.append(tmpl.substr(from, slots[k].first - from));
        if (k == filled) p.text += comment;
        from = slots[k].second + 1;
      }
      p.text.append(tmpl.substr(from));
      out.push_back(std::move(p));
    }
  }
  return out;
}

// The value each placement template holds where an install writes the base.
inline constexpr std::string_view kOldUrl = "https://old.example/v1";

// A template as an install wired it: the old URL replaced in place, the
// `inserted` text after the first '{', nothing else changed; and, read as the
// editors read it (the last member of a name wins, so a member inserted above
// the user's would leave the old value in force), the original with `patch`.
inline void expect_wired_in_place(const std::string& original, const std::string& wired,
                                  std::string_view inserted, const nlohmann::json& patch) {
  std::string want = original;
  want.replace(want.find(kOldUrl), kOldUrl.size(), kLocalBase);
  want.insert(want.find('{') + 1, inserted);
  EXPECT_EQ(wired, want);
  auto read = vosh_connectors::json5::parse(wired);
  ASSERT_TRUE(read) << read.error().display();
  nlohmann::json expected = vosh_connectors::json5::parse(original).value();
  expected.merge_patch(patch);
  EXPECT_EQ(*read, expected);
}

}  // namespace vosh_connectors_test
