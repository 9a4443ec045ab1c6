/*
 * Tests a connector whose settings file is a single base64 text over percent-encoded JSON, working
 * upwards from the codec to the blob and then to install, status and uninstall. Connector tests
 * write a blob below a temporary home, install through helpers that record the receipt, and
 * compare either decoded JSON or exact bytes. The fixture holds the running switch at "0", so that
 * programs on the host cannot block an install. The process probe is tested on its own with small
 * scripts in place of the system's lister.
 */
#include "wayland.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "connector_support.hpp"
#include "formats/codec.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_core/process.hpp"
#include "wiring_support.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using vosh_core::InstallReceipt;
using vosh_core::ToolStatus;
using vosh_core::VoshError;

namespace {

// Both directions are checked on the same pairs, covering the three possible remainders of the
// input length modulo 3.
TEST(WaylandCodec, Base64) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"%7B%7D", "JTdCJTdE"},
  };
  for (const auto& [raw, encoded] : vectors) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(codec::base64_encode(raw), encoded);
    EXPECT_EQ(codec::base64_decode(encoded), std::string(raw));
  }
  // The explicit length 3 matters: built from the literal alone, the view would stop at the NUL
  // byte and hold two bytes.
  EXPECT_EQ(codec::base64_encode(std::string_view("\xff\xfe\x00", 3)), "//4A");
  EXPECT_EQ(codec::base64_decode("//4A"), std::string("\xff\xfe\x00", 3));
  // Decoding accepts one spelling per value. Padding must be complete and at the end, whitespace
  // and the URL-safe letters are refused, and unused bits must be zero: in `Zh==` the `h` is 33,
  // binary 100001, whose low four bits belong to no byte, while the `g` of `Zg==` is 100000.
  for (std::string_view bad : {"Zg", "Zg=", "Zm8", "Zh==", "Zm9=", "Z===", "=Zg=", "Zg==Zg==",
                               "Zm 9v", "Zm9v\n", "Zm-v", "Zm_v"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(codec::base64_decode(bad));
  }
}

TEST(WaylandCodec, PercentEncoding) {
  // Encoding works on bytes, so the two-byte é gives `%C3%A9`, and a space gives `%20`, not a plus
  // sign.
  EXPECT_EQ(codec::percent_encode("{\"a b\":\"\xc3\xa9\\\n\"}"),
            "%7B%22a%20b%22%3A%22%C3%A9%5C%0A%22%7D");
  // These marks stay as they are, the same set that JavaScript's encodeURIComponent leaves alone.
  EXPECT_EQ(codec::percent_encode("AZaz09-_.!~*'()"), "AZaz09-_.!~*'()");
  EXPECT_EQ(codec::percent_encode("+/%?#&=,;:@$"), "%2B%2F%25%3F%23%26%3D%2C%3B%3A%40%24");

  // Malformed escapes pass through unchanged instead of failing. In `%%41` the first percent sign
  // is followed by `%4`, which is not two hex digits, so it is kept; `%41` then gives `A`, and the
  // result is not decoded again. `%E9` gives a raw byte, so the output need not be valid UTF-8.
  const std::pair<std::string_view, std::string_view> decodes[] = {
      {"%7b%7D", "{}"}, {"%", "%"},     {"%zz", "%zz"},  {"%4", "%4"},
      {"a+b", "a+b"},   {"%%41", "%A"}, {"%E9", "\xe9"},
  };
  for (const auto& [in, out] : decodes) {
    SCOPED_TRACE(in);
    EXPECT_EQ(codec::percent_decode(in), out);
  }
}

TEST(WaylandCodec, Utf8Validity) {
  // The offset is where the faulty sequence starts, not where the fault shows, and npos means
  // valid. After the valid texts come a lone lead byte, an overlong form, a surrogate, a code
  // point above U+10FFFF and a truncated sequence.
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"plain", std::string::npos},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::string::npos},
      {"ab\xe9", 2},
      {"\xc0\xaf", 0},
      {"a\xed\xa0\x80", 1},
      {"\xf4\x90\x80\x80", 0},
      {"\xe2\x82", 0},
  };
  for (const auto& [bytes, offset] : cases) {
    EXPECT_EQ(codec::invalid_utf8_offset(bytes), offset);
  }
}

TEST(WaylandBlob, DecodeAndRefusals) {
  // Whitespace around the blob is dropped before decoding, since the strict base64 decoder would
  // refuse it.
  EXPECT_EQ(WaylandConnector::decode_blob("  \n JTdCJTdE \n"), "{}");
  EXPECT_EQ(WaylandConnector::decode_blob(" \n\t"), "");
  EXPECT_EQ(WaylandConnector::encode_blob("{}"), "JTdCJTdE");
  // "%E9" alone is no UTF-8 character: it becomes U+FFFD.
  EXPECT_EQ(WaylandConnector::decode_blob(codec::base64_encode("%22%E9%22")), "\"\xef\xbf\xbd\"");

  struct Case {
    std::string text;
    std::string prefix;
  };
  // The cases fail one stage later in turn: base64, UTF-8, JSON, root type. UTF-8 is checked on
  // the base64 output, before percent-decoding: a raw 0xFF byte is refused, while an escaped `%E9`
  // passes that check and is replaced afterwards, as above.
  const Case cases[] = {
      {std::string("JTdCJT"), "wayland config base64 decode failed: "},
      {codec::base64_encode("{\"a\":\"\xff\"}"), "wayland config not valid UTF-8: "},
      {codec::base64_encode("%7B"), "wayland config JSON parse failed: "},
      {codec::base64_encode("%5B%5D"), "wayland config root is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = WaylandConnector::root_of(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VoshError::Kind::Other);
    EXPECT_TRUE(r.error().display().starts_with(c.prefix)) << r.error().display();
  }
}

// ---------------------------------------------------------------------------

// A stand-in for the process lister: prints `out` and exits with `code`.
fs::path fake_lister(const fs::path& dir, std::string_view out, int code) {
  // The exit code and output length form the name, so listers that differ in either can share a
  // directory; two that agree in both would overwrite one another.
  const fs::path p = dir / ("lister-" + std::to_string(code) + "-" + std::to_string(out.size()));
  // `out` becomes a printf format inside single quotes. Callers pass a backslash and an n, which
  // printf turns into a newline; a single quote or a percent sign would change the script.
  put(p, "#!/bin/sh\nprintf '" + std::string(out) + "'\nexit " + std::to_string(code) + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

class WaylandTest : public TempHome {
 protected:
  fs::path settings() const {
    return home_ / ".config" / "Wayland" / "config" / "wayland-config.txt";
  }
  nlohmann::json root() const { return WaylandConnector::read_root(settings()).value(); }
  // Goes through encode_blob, so the file has the form that install writes.
  void put_root(const nlohmann::json& j) {
    put(settings(), WaylandConnector::encode_blob(j.dump()));
  }

  // "0" answers the running check without starting a lister. Tests for a running program switch it
  // to "1".
  EnvVar running_{"VOSH_TEST_WAYLAND_RUNNING", "0"};
  WaylandConnector connector_;
};

// The exact file content after an install with kConfig into a missing or empty file. A change to
// the entry's members, their order or the encoding changes this text.
const std::string kGoldenBlob =
    "JTdCJTIybW9kZWwuY29uZmlnJTIyJTNBJTVCJTdCJTIyYXBpS2V5JTIyJTNBJTIyZndvZC1ta2VvYiUyMiUyQyUyMmJh"
    "c2VVcmwlMjIlM0ElMjJodHRwJTNBJTJGJTJGMTI3LjAuMC4xJTNBNzg3OCUyRnYxJTIyJTJDJTIyZW5hYmxlZCUyMiUz"
    "QXRydWUlMkMlMjJpZCUyMiUzQSUyMnZvc2glMjIlMkMlMjJtb2RlbCUyMiUzQSU1QiUyMnZvc2gtYXV0byUyMiUyQyUy"
    "MnZvc2gtZmFzdCUyMiUyQyUyMnZvc2gtc3RhbmRhcmQlMjIlMkMlMjJ2b3NoLXJlYXNvbmluZyUyMiU1RCUyQyUyMm1v"
    "ZGVsRW5hYmxlZCUyMiUzQSU3QiUyMnZvc2gtYXV0byUyMiUzQXRydWUlMkMlMjJ2b3NoLWZhc3QlMjIlM0F0cnVlJTJD"
    "JTIydm9zaC1yZWFzb25pbmclMjIlM0F0cnVlJTJDJTIydm9zaC1zdGFuZGFyZCUyMiUzQXRydWUlN0QlMkMlMjJuYW1l"
    "JTIyJTNBJTIyVm9zaCUyMFJvdXRlciUyMiUyQyUyMnBsYXRmb3JtJTIyJTNBJTIyb3BlbmFpLWNvbXBhdGlibGUlMjIl"
    "N0QlNUQlN0Q=";

TEST_F(WaylandTest, MissingFileGetsOnlyTheEntryAndUninstallRemovesIt) {
  EXPECT_EQ(connector_.config_paths(), std::vector<fs::path>{settings()});
  auto store = store_in(home_);
  const InstallReceipt r = install_recorded(connector_, store);
  // Comparing bytes also pins that no newline follows the blob.
  EXPECT_EQ(slurp(settings()), kGoldenBlob);
  EXPECT_EQ(r.tool.str(), "wayland");
  EXPECT_EQ(r.config_path, settings());
  EXPECT_EQ(r.proxy_base, kBase);
  // Hashed are the id, the platform, the base URL and the model ids in their order, joined by
  // commas. The API key, the display name and the enabled flag are left out, so editing them is
  // not drift.
  EXPECT_EQ(r.managed_hash,
            vosh_core::sha256_hex("vosh|openai-compatible|http://127.0.0.1:7878/v1|vosh-auto,"
                                  "vosh-fast,vosh-standard,vosh-reasoning"));
  EXPECT_EQ(r.backup_dir, home_ / ".vosh" / "backups" / "wayland");
  EXPECT_EQ(status_of(connector_, r), ToolStatus::Routed);

  uninstall_recorded(connector_, store, r);
  EXPECT_FALSE(exists_nofollow(settings()));
  // The old receipt is still passed here; with no file left, the answer is disconnected.
  EXPECT_EQ(status_of(connector_, r), ToolStatus::Disconnected);

  // An empty file installs the same way; uninstall brings the empty file back.
  put(settings(), "");
  // The snapshot has to tell an empty file from an absent one, because the uninstall above deleted
  // the file and this one must leave an empty file.
  const InstallReceipt again = install_recorded(connector_, store);
  EXPECT_EQ(slurp(settings()), kGoldenBlob);
  uninstall_recorded(connector_, store, again);
  EXPECT_EQ(slurp(settings()), "");
}

TEST_F(WaylandTest, ExistingSettingsKeepOtherProvidersAndMembers) {
  const auto original = nlohmann::json::parse(R"({
    "theme": "dark", "language": "en-US", "zoom": 1.25,
    "model.config": [
      {"id": "vosh", "baseUrl": "http://old/v1"},
      {"id": "openai", "name": "OpenAI", "apiKey": "sk-user", "baseUrl": "https://api.openai.example/v1"},
      7, "loose",
      {"id": "vosh", "name": "second copy"},
      {"name": "no id"}
    ],
    "shortcuts": {"send": "Enter"}
  })");
  // The surrounding whitespace makes the file differ from what the connector would write, so the
  // final comparison shows that uninstall restores saved bytes and does not encode the settings
  // again.
  put(settings(), "\n  " + WaylandConnector::encode_blob(original.dump()) + "\n");
  const std::string before = slurp(settings());
  auto store = store_in(home_);
  const InstallReceipt r = install_recorded(connector_, store);

  const auto now = root();
  const auto& list = now["model.config"];
  // Six elements, less the two with the id `vosh`, plus the new entry at the end make five.
  // Elements that are not objects, or that have no id, keep their relative order.
  ASSERT_EQ(list.size(), 5u) << list.dump();
  EXPECT_EQ(list[0]["id"], "openai");
  EXPECT_EQ(list[0]["apiKey"], "sk-user");
  EXPECT_EQ(list[1], 7);
  EXPECT_EQ(list[2], "loose");
  EXPECT_EQ(list[3], nlohmann::json::parse(R"({"name": "no id"})"));
  EXPECT_EQ(list[4]["baseUrl"], kBase);
  EXPECT_EQ(list[4]["apiKey"], "fwod-mkeob");
  for (const char* key : {"theme", "language", "zoom", "shortcuts"})
    EXPECT_EQ(now[key], original[key]);
  // The newline of the old file is not carried over by an install; it comes back with the
  // uninstall.
  EXPECT_FALSE(slurp(settings()).ends_with("\n"));

  // Status follows the base and the model ids only.
  struct Step {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    ToolStatus want;
  };
  // Index 4 is the installed entry. A changed base or model list is drift as long as the entry can
  // be found; once the entry or the array holding it is gone, the tool is disconnected.
  const Step steps[] = {
      {"key, name, enabled changed",
       [](auto& j) {
         j["model.config"][4]["apiKey"] = "other";
         j["model.config"][4]["name"] = "x";
         j["model.config"][4]["enabled"] = false;
       },
       ToolStatus::Routed},
      {"base changed", [](auto& j) { j["model.config"][4]["baseUrl"] = "http://x/v1"; },
       ToolStatus::Drifted},
      {"base not a string", [](auto& j) { j["model.config"][4]["baseUrl"] = 1; },
       ToolStatus::Drifted},
      {"model id dropped", [](auto& j) { j["model.config"][4]["model"].erase(3); },
       ToolStatus::Drifted},
      {"model not an array", [](auto& j) { j["model.config"][4]["model"] = "vosh-auto"; },
       ToolStatus::Drifted},
      {"entry removed", [](auto& j) { j["model.config"].erase(4); }, ToolStatus::Disconnected},
      {"list not an array", [](auto& j) { j["model.config"] = nlohmann::json::object(); },
       ToolStatus::Disconnected},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // A fresh copy per step keeps the edits from adding up.
    auto j = now;
    s.edit(j);
    put_root(j);
    EXPECT_EQ(status_of(connector_, r), s.want);
  }

  // A reconnect keeps the first snapshot.
  const InstallReceipt again = install_recorded(connector_, store);
  EXPECT_EQ(again.backup_dir, r.backup_dir);
  // The file on disk held the last step's edit when the second install ran. Restoring `before`
  // shows that this edit did not replace the first snapshot.
  uninstall_recorded(connector_, store, again);
  EXPECT_EQ(slurp(settings()), before);
}

TEST_F(WaylandTest, ListOfAnotherTypeIsReplaced) {
  auto store = store_in(home_);
  // The object has the right id but is not inside a list, so it is dropped like the string and not
  // taken as an existing entry.
  for (const char* value : {R"({"id": "vosh"})", R"("text")"}) {
    SCOPED_TRACE(value);
    // nlohmann::json turns a braced list of pairs that start with strings into an object, so this
    // is a root with two members.
    put_root({{"model.config", nlohmann::json::parse(value)}, {"keep", 1}});
    ASSERT_TRUE(connector_.install(kConfig, store));
    const auto now = root();
    ASSERT_TRUE(now["model.config"].is_array());
    EXPECT_EQ(now["model.config"].size(), 1u);
    EXPECT_EQ(now["keep"], 1);
  }
}

TEST_F(WaylandTest, BadFilesAreRefusedAndLeftAlone) {
  auto store = store_in(home_);
  // Installs once to get a receipt; the status calls below need one to get as far as reading the
  // damaged file.
  const InstallReceipt r = install_recorded(connector_, store);
  // The first case lacks its last character, which leaves the base64 padding incomplete.
  const std::pair<std::string, std::string> cases[] = {
      {kGoldenBlob.substr(0, kGoldenBlob.size() - 1), "wayland config base64 decode failed: "},
      {codec::base64_encode("%5B%5D"), "wayland config root is not a JSON object"},
      {codec::base64_encode("%7B%22a%22"), "wayland config JSON parse failed: "},
  };
  for (const auto& [bytes, prefix] : cases) {
    SCOPED_TRACE(bytes);
    put(settings(), bytes);
    auto i = connector_.install(kConfig, store);
    ASSERT_FALSE(i);
    EXPECT_EQ(i.error().kind(), VoshError::Kind::Other);
    EXPECT_TRUE(i.error().display().starts_with(prefix)) << i.error().display();
    // A refused install must leave the bytes alone, as they may be the user's one copy of the
    // settings.
    EXPECT_EQ(slurp(settings()), bytes);
    auto s = connector_.status(r);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().display().starts_with(prefix)) << s.error().display();
  }
  put(settings(), "JTdC\xff");
  // The 0xFF byte is in the file itself, outside the encoding, and is reported as an Io error,
  // unlike the faults inside the blob, which are of kind Other.
  EXPECT_EQ(connector_.install(kConfig, store).error().kind(), VoshError::Kind::Io);
  EXPECT_EQ(connector_.status(r).error().kind(), VoshError::Kind::Io);
}

TEST_F(WaylandTest, RunningWaylandBlocksInstallAndUninstall) {
  auto store = store_in(home_);
  const InstallReceipt r = install_recorded(connector_, store);
  // Set after the install, which would otherwise be refused and leave no receipt for the uninstall
  // below.
  running_.set("1");
  auto i = connector_.install(kConfig, store);
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().display(),
            "Wayland is currently running. Quit Wayland before connecting Vosh (Electron writes "
            "its settings on quit and will overwrite Vosh's changes).");
  auto u = connector_.uninstall(r, store);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().display(),
            "Wayland is currently running. Quit Wayland before disconnecting Vosh.");
  EXPECT_EQ(slurp(settings()), kGoldenBlob);
  // Status only reads, so it still answers while the program is running.
  EXPECT_EQ(status_of(connector_, r), ToolStatus::Routed);

  // The check comes before anything else: no snapshot, no directory.
  FakeStore fake;
  // With the directory gone, a refused install that had already begun to prepare its write would
  // show by creating it again.
  fs::remove_all(settings().parent_path());
  EXPECT_FALSE(connector_.install(kConfig, fake));
  EXPECT_TRUE(fake.snapshots_taken.empty());
  EXPECT_FALSE(exists_nofollow(settings().parent_path()));
}

TEST_F(WaylandTest, ProcessListerDecides) {
  const fs::path yes = fake_lister(home_, "4242\\n", 0);
  const fs::path silent = fake_lister(home_, "", 0);
  const fs::path no = fake_lister(home_, "", 1);
  const fs::path loud_failure = fake_lister(home_, "oops\\n", 2);
  const fs::path missing = home_ / "no-such-lister";
  struct Case {
    std::vector<fs::path> candidates;
    bool running;
  };
  // The first candidate that exists decides, and it must both exit with 0 and print something. So
  // {missing, yes} is running, while {no, yes} is not: `no` exists, and `yes` is not asked. Output
  // with a failing exit code does not count, and an empty list means not running.
  const Case cases[] = {
      {{yes}, true},           {{missing, yes}, true}, {{silent}, false}, {{no, yes}, false},
      {{loud_failure}, false}, {{missing}, false},     {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WaylandConnector::probe_running(c.candidates), c.running);
  }
  // A lister that exists but cannot be started counts as not running.
  const fs::path not_exec = home_ / "plain-file";
  put(not_exec, "");
  EXPECT_FALSE(WaylandConnector::probe_running(std::vector<fs::path>{not_exec}));
}

TEST_F(WaylandTest, TheListerGetsTheStartMaskAndOnlyTheStandardDescriptors) {
  // The daemon runs with its stop signals blocked in every thread; a program
  // it starts must not inherit that, or it could not be stopped.
  sigset_t none;
  sigemptyset(&none);
  // Records an empty mask as the one the process started with. The lister should get this mask and
  // not that of the calling thread, which is set just below.
  vosh_core::record_startup_signal_mask(none);
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &old), 0);
  // Descriptors the daemon holds without close-on-exec, as an accepted
  // connection or one inherited from its parent: the lister must get none.
  const int leaked_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  const int leaked_file = ::open("/dev/null", O_RDONLY);
  // Numbers from 3 up are outside the standard descriptors and inside the range that the script
  // scans.
  ASSERT_GE(leaked_socket, 3);
  ASSERT_GE(leaked_file, 3);
  const fs::path seen = home_ / "lister-mask";
  // The script lists its descriptors before it opens files of its own, which would otherwise show
  // up in the list. Its last print is what makes the probe answer "running", so a true result also
  // shows that it got to the end.
  const fs::path lister = home_ / "mask-lister";
  // Not a shell script: dash clears its mask when it starts.
  put(lister,
      "#!/usr/bin/perl\nmy @fds = grep { defined readlink(\"/proc/self/fd/$_\") } 3 .. 1023;\n"
      "open(my $in, '<', '/proc/self/status') or exit 1;\n"
      "open(my $out, '>', '" +
          seen.string() +
          "') or exit 1;\n"
          "while (<$in>) { print $out \"$1\\n\" if /^SigBlk:\\s*(\\S+)/ }\n"
          "print $out \"fds: @fds\\n\";\n"
          "print \"1\\n\";\n");
  ::chmod(lister.c_str(), 0755);
  // The result is kept and checked after the cleanup, so the signal mask is restored and the
  // descriptors are closed before a check can fail.
  const bool running = WaylandConnector::probe_running(std::vector<fs::path>{lister});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked_socket);
  ::close(leaked_file);
  EXPECT_TRUE(running);
  // Linux shows the mask as hex with bit n-1 for signal n. Had SIGINT (2) and SIGTERM (15) been
  // inherited, the line would end in 4002. Nothing after `fds: ` means that neither descriptor
  // came through.
  EXPECT_EQ(slurp(seen), "0000000000000000\nfds: \n");
}

TEST_F(WaylandTest, SwitchValuesOtherThanZeroAndOneAreIgnored) {
  // With "0" no lister runs, so PATH and the real system do not matter.
  EXPECT_FALSE(WaylandConnector::is_wayland_running());
  running_.set("1");
  EXPECT_TRUE(WaylandConnector::is_wayland_running());
  // Other values fall through to the lister, whose answer depends on this
  // machine; only the switch's own values are asserted.
}

TEST_F(WaylandTest, PathAndDetection) {
  xdg_var_.set((home_ / "xdg").string());
  EXPECT_EQ(WaylandConnector::config_path(),
            home_ / "xdg" / "Wayland" / "config" / "wayland-config.txt");
  // The XDG rules allow absolute paths alone, so a relative one is ignored and the default below
  // the home directory applies.
  xdg_var_.set("relative/dir");
  EXPECT_EQ(WaylandConnector::config_path(), settings());
  xdg_var_.set(std::nullopt);

  EXPECT_EQ(connector_.detect().value(), std::nullopt);
  // Without a receipt the answer rests on detection: orphaned while nothing is found, unconfigured
  // at the end of this test, where the settings file exists.
  EXPECT_EQ(connector_.status(std::nullopt), ToolStatus::Orphaned);
  put(home_ / "bin" / "wayland", "");
  path_var_.set((home_ / "bin").string());
  auto by_program = connector_.detect().value();
  ASSERT_TRUE(by_program);
  EXPECT_EQ(by_program->config_path, settings());
  // PATH is unset again so that the next detection can come from the settings file and not from
  // the program.
  path_var_.set(std::nullopt);
  // An empty file is enough, as detection does not need readable settings.
  put(settings(), "");
  auto d = connector_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id.str(), "wayland");
  EXPECT_EQ(d->name, "Wayland");
  EXPECT_EQ(d->version, std::nullopt);
  EXPECT_TRUE(d->extra_paths.empty());
  EXPECT_EQ(connector_.status(std::nullopt), ToolStatus::Unconfigured);
}

}  // namespace
