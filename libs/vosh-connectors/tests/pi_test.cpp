/*
 * Checks how the Pi connector writes a `vosh` provider into models.json under a temporary home,
 * reads it back as a status, and finds the tool. The shared rewrite checker runs the lifecycle, in
 * which an earlier `vosh` entry is replaced and not merged. The other tests call install and
 * detect themselves, for a wrongly typed `providers` and for the directory and PATH probes.
 */
#include "pi.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "json_settings_support.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using vosh_core::ToolStatus;

namespace {

class PiTest : public TempHome {
 protected:
  fs::path config() const { return home_ / ".pi" / "agent" / "models.json"; }
  PiConnector connector_;
};

// `inner` must be a complete JSON value, as it is pasted in unchecked: `{}` gives {"providers":
// {"vosh": {}}}.
std::string with_vosh(const std::string& inner) {
  return R"({"providers": {"vosh": )" + inner + "}}";
}

TEST_F(PiTest, Lifecycle) {
  RewriteSpec spec;
  spec.settings = config();
  // Names the API and model besides the base URL, yet the first status case changes both and stays
  // Routed. Status there goes by the base URL.
  spec.canonical =
      "providers.vosh.baseUrl=http://127.0.0.1:7878/v1;api=openai-completions;"
      "model=vosh-auto";
  // The key is written as a reference to an environment variable, so the key itself does not land
  // in the file.
  spec.written_new =
      "{\n"
      "  \"providers\": {\n"
      "    \"vosh\": {\n"
      "      \"api\": \"openai-completions\",\n"
      "      \"apiKey\": \"$VOSH_API_KEY\",\n"
      "      \"baseUrl\": \"http://127.0.0.1:7878/v1\",\n"
      "      \"models\": [\n"
      "        {\n"
      "          \"id\": \"vosh-auto\"\n"
      "        }\n"
      "      ]\n"
      "    }\n"
      "  }\n"
      "}\n";
  // Another provider stays; an earlier "vosh" is replaced whole.
  spec.existing = R"({
 "providers": {
  "ollama": {
   "baseUrl": "http://localhost:11434/v1",
   "api": "openai-completions",
   "apiKey": "ollama",
   "models": [
    {
     "id": "llama3.1:8b"
    }
   ]
  },
  "vosh": {
   "baseUrl": "http://127.0.0.1:1/v1",
   "headers": {
    "X-A": "b"
   },
   "models": [
    {
     "id": "old"
    }
   ]
  }
 }
})";
  // The old entry's `headers` and its "old" model are gone, while `ollama` keeps its values and
  // only has its keys sorted.
  spec.written_over =
      "{\n"
      "  \"providers\": {\n"
      "    \"ollama\": {\n"
      "      \"api\": \"openai-completions\",\n"
      "      \"apiKey\": \"ollama\",\n"
      "      \"baseUrl\": \"http://localhost:11434/v1\",\n"
      "      \"models\": [\n"
      "        {\n"
      "          \"id\": \"llama3.1:8b\"\n"
      "        }\n"
      "      ]\n"
      "    },\n"
      "    \"vosh\": {\n"
      "      \"api\": \"openai-completions\",\n"
      "      \"apiKey\": \"$VOSH_API_KEY\",\n"
      "      \"baseUrl\": \"http://127.0.0.1:7878/v1\",\n"
      "      \"models\": [\n"
      "        {\n"
      "          \"id\": \"vosh-auto\"\n"
      "        }\n"
      "      ]\n"
      "    }\n"
      "  }\n"
      "}\n";
  // The installed base URL is Routed whatever stands beside it, and another string is Drifted. A
  // missing or numeric base is Disconnected, and so is an array under `providers`, which status
  // accepts without an error although install refuses it.
  spec.status_cases = {
      {"api, key and models edited",
       with_vosh(R"({"baseUrl": "http://127.0.0.1:7878/v1", "api": "x", "apiKey": "k",
                     "models": []})"),
       ToolStatus::Routed},
      {"base changed", with_vosh(R"({"baseUrl": "http://127.0.0.1:1/v1"})"), ToolStatus::Drifted},
      {"base removed", with_vosh("{}"), ToolStatus::Disconnected},
      {"base a number", with_vosh(R"({"baseUrl": 1})"), ToolStatus::Disconnected},
      {"providers an array", R"({"providers": []})", ToolStatus::Disconnected},
  };
  spec.root_error = "models.json root must be an object";
  spec.on_blank = ToolStatus::Disconnected;
  check_rewrite_lifecycle(connector_, spec, home_);
  // Stored receipts hold this digest: it must not move.
  EXPECT_EQ(PiConnector::managed_block_hash(kLocalBase),
            "9ae215871d287c7992439bc8cc4225a91e5ef99f2f95049047646db7d2152802");
}

// Pins the order of steps: the snapshot is taken before the type of `providers` is checked. A
// refused install therefore leaves one recorded snapshot although the file is unchanged.
TEST_F(PiTest, ProvidersOfAnotherTypeAreRefusedAfterTheSnapshot) {
  FakeStore store;
  put(config(), R"({"providers": ["x"]})");
  auto r = connector_.install(kSettingsConfig, store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "config parse error in " + vosh_core::display_path(config()) +
                                     ": `providers` must be an object");
  EXPECT_EQ(slurp(config()), R"({"providers": ["x"]})");
  EXPECT_EQ(store.snapshots_taken, std::vector<fs::path>{config()});
}

TEST_F(PiTest, DetectionProbes) {
  EXPECT_EQ(connector_.detect().value(), std::nullopt);
  EXPECT_EQ(connector_.status(std::nullopt).value(), ToolStatus::Orphaned);

  // The bare `.pi` directory is enough to be found; neither `agent` nor models.json exists yet.
  fs::create_directories(home_ / ".pi");
  auto d = connector_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id.str(), "pi");
  EXPECT_EQ(d->name, "Pi");
  EXPECT_EQ(d->config_path, config());
  // This removes only an empty directory and throws otherwise, so it also shows that detect()
  // created nothing inside.
  fs::remove(home_ / ".pi");

  // Pi's own PATH lookup: an empty entry is the working directory.
  const fs::path work = home_ / "work";
  put(work / "pi", "");
  // The working directory belongs to the whole process, so it is saved here and put back below
  // before the results are checked. That is why they are held in two booleans.
  const fs::path old = fs::current_path();
  fs::current_path(work);
  // The trailing colon adds an empty second entry. The next value drops just that colon, so a
  // different result can come only from the empty entry.
  path_var_.set("/nonexistent-dir:");
  const bool found_in_cwd = connector_.detect().value().has_value();
  path_var_.set("/nonexistent-dir");
  const bool found_elsewhere = connector_.detect().value().has_value();
  fs::current_path(old);
  EXPECT_TRUE(found_in_cwd);
  EXPECT_FALSE(found_elsewhere);

  // A directory named "pi" is no program.
  fs::create_directories(home_ / "bin" / "pi");
  path_var_.set((home_ / "bin").string());
  EXPECT_EQ(connector_.detect().value(), std::nullopt);
}

}  // namespace
