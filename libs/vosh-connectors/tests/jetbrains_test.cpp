/*
 * Tests a connector that sets one option in an XML file for every JetBrains product directory it
 * discovers. The first group covers the text helpers: matching a name attribute, taking a version
 * from a directory name, and writing or reading the endpoint without an XML parser's view of the
 * file. The fixture tests then cover discovery and the cycle of install, status and uninstall over
 * several products. One receipt stands for all files but names only the first, so status has to
 * combine the files, and a failed install must undo the ones already written.
 */
#include "jetbrains.hpp"

#include <gtest/gtest.h>

#include "connector_support.hpp"
#include "formats/xml_text.hpp"
#include "vosh_core/fs.hpp"
#include "wiring_support.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using vosh_core::InstallReceipt;
using vosh_core::ToolStatus;
using vosh_core::VoshError;

namespace {

constexpr std::string_view kUrl = "http://127.0.0.1:7878/v1";

// The function gets the text of a tag, not a parsed element. `name` must stand at the start or
// after white space, which rules out `xname` and `data-name`; the value must be quoted and match
// in case and length.
TEST(JetBrainsXml, NameAttributeMatching) {
  struct Case {
    std::string_view tag;
    bool matches;
  };
  // The first `name=` found decides, and the search does not go on after a mismatch. In ` title="a
  // name='Other'" name="OpenAIClientService"` the match inside the title yields Other, so the
  // answer is false although the real attribute would fit.
  const Case cases[] = {
      {" name=\"OpenAIClientService\"", true},
      {" name='OpenAIClientService'", true},
      {" name = \"OpenAIClientService\"", true},
      {"\tname=\"OpenAIClientService\" other=\"1\"", true},
      {"name=\"OpenAIClientService\"", true},
      {" xname=\"OpenAIClientService\"", false},
      {" data-name=\"OpenAIClientService\"", false},
      {" name=\"openaiclientservice\"", false},
      {" name=\"OpenAIClientServiceX\"", false},
      {" name=OpenAIClientService", false},
      // The value runs to the end of the tag text when its quote never closes.
      {" name=\"OpenAIClientService", true},
      // A "name=" after white space inside an earlier value decides.
      {" title=\"a name='Other'\" name=\"OpenAIClientService\"", false},
      {" title=\"a name='OpenAIClientService'\" name=\"Other\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(xml_text::attr_value_equals(c.tag, "OpenAIClientService"), c.matches);
  }
}

// A directory counts when a known product name, in its exact case, is followed by text starting
// with a digit, and that text is the version. `PyCharmX1` fails on the X, while `Aqua2024.1x`
// passes because only the start is checked. The literal with \xff is split since a hex escape
// would otherwise take the following 1 as one more digit.
TEST(JetBrainsXml, ProductDirectoryNames) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"IntelliJIdea2024.1", "2024.1"},
      {"GoLand2023.3.2", "2023.3.2"},
      {"PyCharmCE2024.1", "2024.1"},
      {"PyCharm2024.1", "2024.1"},
      {"Aqua2024.1x", "2024.1x"},
      {"IntelliJIdea", std::nullopt},
      {"PyCharm", std::nullopt},
      {"PyCharmX1", std::nullopt},
      {"JetBrainsClient2024.1", std::nullopt},
      {"consentOptions", std::nullopt},
      {"goland2024.1", std::nullopt},
      {"GoLand\xff"
       "1",
       std::nullopt},
  };
  for (const auto& [name, version] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(JetBrainsConnector::product_version(name), version);
  }
}

TEST(JetBrainsXml, SpliceCases) {
  // The complete component, used when the file has no component with a body to edit. It closes
  // with a newline, so what follows it starts on a new line.
  const std::string block =
      "  <component name=\"OpenAIClientService\">\n"
      "    <option name=\"endpoint\" value=\"http://127.0.0.1:7878/v1\" />\n"
      "  </component>\n";
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  // An inserted option goes right before the closing tag, after the white space already there, and
  // adds the body's own indentation. In the second case the two spaces before `</component>` plus
  // the four of the body give six, and the closing tag moves to column 0. The CRLF case gives 2 +
  // 3 = 5 in the same way. The inserted line ends in LF even there.
  const Case cases[] = {
      {"value replaced, nothing else changes",
       "<application>\n  <component name=\"OpenAIClientService\">\n"
       "    <option name=\"endpoint\" value=\"old-value\" />\n  </component>\n</application>",
       "<application>\n  <component name=\"OpenAIClientService\">\n"
       "    <option name=\"endpoint\" value=\"http://127.0.0.1:7878/v1\" />\n  </component>\n"
       "</application>"},
      {"option inserted before the closing tag with the body's indentation",
       "<application>\n  <component name=\"OpenAIClientService\">\n"
       "    <option name=\"model\" value=\"gpt\" />\n  </component>\n</application>\n",
       "<application>\n  <component name=\"OpenAIClientService\">\n"
       "    <option name=\"model\" value=\"gpt\" />\n"
       "      <option name=\"endpoint\" value=\"http://127.0.0.1:7878/v1\" />\n"
       "</component>\n</application>\n"},
      {"empty body takes four spaces",
       "<application><component name=\"OpenAIClientService\"></component></application>",
       "<application><component name=\"OpenAIClientService\">"
       "    <option name=\"endpoint\" value=\"http://127.0.0.1:7878/v1\" />\n"
       "</component></application>"},
      {"single quotes",
       "<application><component name='OpenAIClientService'>"
       "<option name='endpoint' value='x'/></component></application>",
       "<application><component name='OpenAIClientService'>"
       "<option name='endpoint' value='http://127.0.0.1:7878/v1'/></component></application>"},
      {"option without a value gets a second option",
       "<component name=\"OpenAIClientService\">\n\t<option name=\"endpoint\" />\n</component>",
       "<component name=\"OpenAIClientService\">\n\t<option name=\"endpoint\" />\n"
       "\t<option name=\"endpoint\" value=\"http://127.0.0.1:7878/v1\" />\n</component>"},
      {"CRLF body: the indentation ignores the carriage returns",
       "<application>\r\n  <component name=\"OpenAIClientService\">\r\n"
       "   <option name=\"model\" />\r\n  </component>\r\n</application>\r\n",
       "<application>\r\n  <component name=\"OpenAIClientService\">\r\n"
       "   <option name=\"model\" />\r\n     <option name=\"endpoint\" "
       "value=\"http://127.0.0.1:7878/v1\" />\n</component>\r\n</application>\r\n"},
      {"self-closing component stays; a block goes before the last </application>",
       "<application>\n  <component name=\"OpenAIClientService\" />\n</application>\n",
       "<application>\n  <component name=\"OpenAIClientService\" />\n" + block +
           "</application>\n"},
      {"other components stay; the block goes before the last </application>",
       "<application>\n  <component name=\"Other\">\n    <option name=\"endpoint\" "
       "value=\"keep\" />\n  </component>\n</application>\n<!-- </application> -->\n",
       "<application>\n  <component name=\"Other\">\n    <option name=\"endpoint\" "
       "value=\"keep\" />\n  </component>\n</application>\n<!-- " +
           block + "</application> -->\n"},
      {"one-line application", "<application></application>",
       "<application>" + block + "</application>"},
      {"empty file", "", "<application>\n" + block + "</application>\n"},
      {"no </application>", "<settings/>\n", "<application>\n" + block + "</application>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(JetBrainsConnector::splice_endpoint(c.before, kUrl), c.after);
  }
}

// Reading stops at the first component and the first option of the right name. If that option has
// no value, or that component closes itself, a complete one further on is not used. A component
// without its closing tag gives nothing either.
TEST(JetBrainsXml, EndpointReading) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"<component name=\"OpenAIClientService\"><option name=\"endpoint\" value=\"v\"/>"
       "</component>",
       "v"},
      {"<component name=\"OpenAIClientService\"><option name=\"endpoint\"/><option "
       "name=\"endpoint\" value=\"v\"/></component>",
       std::nullopt},
      {"<component name=\"OpenAIClientService\"/><component name=\"OpenAIClientService\">"
       "<option name=\"endpoint\" value=\"v\"/></component>",
       std::nullopt},
      {"<component name=\"OpenAIClientService\"><option name=\"endpoint\" value=\"v\"/>",
       std::nullopt},
      {"<component name=\"Other\"><option name=\"endpoint\" value=\"v\"/></component>",
       std::nullopt},
      {"not xml at all", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(JetBrainsConnector::endpoint_of(text), value);
  }
}

// ---------------------------------------------------------------------------

class JetBrainsTest : public TempHome {
 protected:
  fs::path base() const { return home_ / ".config" / "JetBrains"; }
  // The product argument is the full directory name with its version, such as GoLand2024.1.
  fs::path xml(std::string_view product) const {
    return base() / product / "options" / "ai-assistant.xml";
  }
  JetBrainsConnector connector_;
};

// Two components have an option called `endpoint`. Only the one in OpenAIClientService may change,
// so a search for the option name alone would fail the comparisons made with this text.
const std::string kRealistic =
    "<application>\n"
    "  <component name=\"AIAssistantSettings\">\n"
    "    <option name=\"endpoint\" value=\"https://other.example\" />\n"
    "  </component>\n"
    "  <component name=\"OpenAIClientService\">\n"
    "    <option name=\"model\" value=\"gpt-4o\" />\n"
    "    <option name=\"endpoint\" value=\"https://api.openai.example/v1\" />\n"
    "  </component>\n"
    "</application>\n";

TEST_F(JetBrainsTest, DiscoveryAndDetect) {
  EXPECT_TRUE(connector_.config_paths().empty());
  EXPECT_EQ(connector_.detect().value(), std::nullopt);
  // Without a receipt the status tells whether an IDE was found: Orphaned here, and Unconfigured
  // at the end of the test.
  EXPECT_EQ(connector_.status(std::nullopt), ToolStatus::Orphaned);

  // The files are created out of order to show that the result is sorted by path.
  put(xml("PyCharm2023.3"), "");
  put(xml("GoLand2024.1"), "");
  put(xml("PyCharmCE2022.1"), "");
  // The next four lines must not count: a name without a version, a name with a letter in place of
  // it, a regular file where a directory is expected, and a product whose options directory lacks
  // the XML file.
  put(base() / "PyCharm" / "options" / "ai-assistant.xml", "");
  put(base() / "PyCharmX1" / "options" / "ai-assistant.xml", "");
  put(base() / "WebStorm2024.2", "a regular file");
  fs::create_directories(base() / "RustRover2024.1" / "options");
  // A linked product directory counts.
  fs::create_directories(home_ / "elsewhere" / "options");
  put(home_ / "elsewhere" / "options" / "ai-assistant.xml", "");
  fs::create_directory_symlink(home_ / "elsewhere", base() / "CLion2021.1");

  const std::vector<fs::path> want{xml("CLion2021.1"), xml("GoLand2024.1"), xml("PyCharm2023.3"),
                                   xml("PyCharmCE2022.1")};
  EXPECT_EQ(connector_.config_paths(), want);
  auto d = connector_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id.str(), "jetbrains");
  EXPECT_EQ(d->name, "JetBrains AI Assistant");
  // Version and path can come from different products. 2024.1 is GoLand's and the greatest of the
  // four, while the config path is CLion's because it sorts first.
  EXPECT_EQ(d->version, "2024.1");
  EXPECT_EQ(d->config_path, want[0]);
  EXPECT_EQ(d->extra_paths, std::vector<fs::path>(want.begin() + 1, want.end()));
  EXPECT_EQ(connector_.status(std::nullopt), ToolStatus::Unconfigured);
}

TEST_F(JetBrainsTest, EntriesThatCannotBeReadAreSkipped) {
  put(xml("GoLand2024.1"), "");
  put(xml("WebStorm2024.1"), "");
  fs::create_directories(base());
  // A link to itself and a dangling link cannot be examined; discovery goes
  // on past them whatever order the directory lists them in.
  fs::create_directory_symlink(base() / "CLion2024.1", base() / "CLion2024.1");
  fs::create_directory_symlink(home_ / "gone", base() / "PyCharm2024.1");
  EXPECT_EQ(connector_.config_paths(),
            (std::vector<fs::path>{xml("GoLand2024.1"), xml("WebStorm2024.1")}));
}

TEST_F(JetBrainsTest, VersionIsTheGreatestText) {
  put(xml("GoLand2024.9"), "");
  put(xml("PyCharm2024.10"), "");
  // Versions are compared as text, not as numbers: `2024.9` and `2024.10` first differ at the
  // sixth character, where 9 is greater than 1.
  EXPECT_EQ(connector_.detect().value()->version, "2024.9");
}

TEST_F(JetBrainsTest, InstallStatusUninstallOverTwoIdes) {
  const std::string empty_doc;
  put(xml("GoLand2024.1"), kRealistic);
  // An empty file is a valid starting point: install writes a whole document into it, and
  // uninstall has to make it empty again.
  put(xml("PyCharm2023.3"), empty_doc);
  auto store = store_in(home_);

  const InstallReceipt r = install_recorded(connector_, store);
  EXPECT_EQ(r.tool.str(), "jetbrains");
  // GoLand sorts before PyCharm, so the receipt carries its path; the second file is not named
  // there.
  EXPECT_EQ(r.config_path, xml("GoLand2024.1"));
  EXPECT_EQ(r.proxy_base, kUrl);
  EXPECT_EQ(r.managed_hash, vosh_core::sha256_hex("endpoint=http://127.0.0.1:7878/v1"));
  EXPECT_EQ(r.managed_hash, JetBrainsConnector::managed_block_hash(kUrl));
  EXPECT_EQ(r.backup_dir, home_ / ".vosh" / "backups" / "jetbrains");

  std::string wired = kRealistic;
  // 29 is the length of the old URL, so exactly the value is replaced and every other byte has to
  // match the user's text.
  wired.replace(wired.find("https://api.openai.example/v1"), 29, kUrl);
  EXPECT_EQ(slurp(xml("GoLand2024.1")), wired);
  EXPECT_EQ(slurp(xml("PyCharm2023.3")),
            "<application>\n"
            "  <component name=\"OpenAIClientService\">\n"
            "    <option name=\"endpoint\" value=\"http://127.0.0.1:7878/v1\" />\n"
            "  </component>\n"
            "</application>\n");
  EXPECT_EQ(status_of(connector_, r), ToolStatus::Routed);

  // One file's value changed beats another's missing option.
  put(xml("PyCharm2023.3"), "<application/>");
  EXPECT_EQ(status_of(connector_, r), ToolStatus::Disconnected);
  // Now PyCharm has no endpoint and GoLand has a foreign one. Drifted wins, so status cannot
  // return at the first file that lacks the option.
  put(xml("GoLand2024.1"), JetBrainsConnector::splice_endpoint(kRealistic, "http://x/v1"));
  EXPECT_EQ(status_of(connector_, r), ToolStatus::Drifted);
  // These bytes are not valid UTF-8. A file that cannot be read as text counts like one without
  // the option, and status gives a result instead of failing.
  put(xml("PyCharm2023.3"), "\xff\xfe");
  put(xml("GoLand2024.1"), wired);
  EXPECT_EQ(status_of(connector_, r), ToolStatus::Disconnected);
  put(xml("PyCharm2023.3"), wired);
  EXPECT_EQ(status_of(connector_, r), ToolStatus::Routed);

  // The receipt's own pair is checked first.
  InstallReceipt tampered = r;
  tampered.proxy_base = "http://127.0.0.1:1/v1";
  EXPECT_EQ(status_of(connector_, tampered), ToolStatus::Drifted);

  // A reconnect keeps the first snapshots.
  const InstallReceipt again = install_recorded(connector_, store);
  EXPECT_EQ(again.backup_dir, r.backup_dir);
  // PyCharm's file held the wired GoLand text before the reconnect. Getting the empty text back
  // proves that the snapshot dates from the first install.
  uninstall_recorded(connector_, store, again);
  EXPECT_EQ(slurp(xml("GoLand2024.1")), kRealistic);
  EXPECT_EQ(slurp(xml("PyCharm2023.3")), empty_doc);
}

TEST_F(JetBrainsTest, IdeAddedAfterTheFirstInstallIsRestoredOnUninstall) {
  put(xml("GoLand2024.1"), kRealistic);
  auto store = store_in(home_);
  const InstallReceipt r = install_recorded(connector_, store);

  // This product appears after the receipt was made. Status discovers the files anew on each call,
  // so the unwired newcomer turns Routed into Disconnected until the next install.
  put(xml("RubyMine2024.1"), "<application></application>");
  EXPECT_EQ(status_of(connector_, r), ToolStatus::Disconnected);
  const InstallReceipt again = install_recorded(connector_, store);
  EXPECT_EQ(status_of(connector_, again), ToolStatus::Routed);
  const std::string wired_new = slurp(xml("RubyMine2024.1"));
  EXPECT_EQ(JetBrainsConnector::endpoint_of(wired_new), std::string(kUrl));

  // Snapshotted before its first write although the tool had a receipt.
  uninstall_recorded(connector_, store, again);
  EXPECT_EQ(slurp(xml("GoLand2024.1")), kRealistic);
  EXPECT_EQ(slurp(xml("RubyMine2024.1")), "<application></application>");
}

TEST_F(JetBrainsTest, NothingDiscovered) {
  auto store = store_in(home_);
  // With no product directory there is no file to write, so install reports the tool as missing
  // instead of succeeding with nothing done.
  auto r = connector_.install(kConfig, store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VoshError::Kind::ToolNotFound);
  EXPECT_EQ(r.error().display(), "tool not found: jetbrains");

  // Status with a receipt is disconnected; uninstall restores the
  // receipt's file when it has a snapshot, and skips it otherwise.
  put(xml("GoLand2024.1"), kRealistic);
  const InstallReceipt done = install_recorded(connector_, store);
  // Takes away all product directories, so discovery finds nothing. Uninstall must still reach the
  // file through the receipt's path and create its directories again.
  fs::remove_all(base());
  EXPECT_EQ(status_of(connector_, done), ToolStatus::Disconnected);
  ASSERT_TRUE(connector_.uninstall(done, store));
  EXPECT_EQ(slurp(xml("GoLand2024.1")), kRealistic);

  InstallReceipt unknown = done;
  // No snapshot was ever taken for this path. Uninstall still reports success, so a receipt naming
  // such a file does not block the removal.
  unknown.config_path = home_ / "never" / "ai-assistant.xml";
  EXPECT_TRUE(connector_.uninstall(unknown, store));
}

TEST_F(JetBrainsTest, UnreadableFileFailsAndEarlierFilesAreRestored) {
  put(xml("GoLand2024.1"), kRealistic);
  // The byte 0xff makes the text invalid UTF-8. PyCharm sorts after GoLand, so the failure comes
  // when the first file has already been written, which is what gives the rollback something to
  // undo.
  put(xml("PyCharm2023.3"), "<application>\xff</application>");
  auto store = store_in(home_);
  auto r = connector_.install(kConfig, store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VoshError::Kind::Io);
  // The first file was written, then put back: a later install must not
  // snapshot a half-wired set.
  EXPECT_EQ(slurp(xml("GoLand2024.1")), kRealistic);
}

}  // namespace
