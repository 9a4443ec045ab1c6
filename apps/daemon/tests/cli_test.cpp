#include "cli.hpp"

#include <map>

#include <gtest/gtest.h>

namespace {

using namespace vosh_daemon;

std::variant<Cli, CliExit> parse(std::vector<std::string_view> args) {
  return parse_cli(args);
}

TEST(Cli, NoArgumentsGivesDefaults) {
  auto r = parse({});
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  const Cli& cli = std::get<Cli>(r);
  EXPECT_FALSE(cli.port);
  EXPECT_FALSE(cli.api_key);
  EXPECT_FALSE(cli.daemonize);
  EXPECT_EQ(cli.upstream, DEFAULT_UPSTREAM);
  EXPECT_TRUE(cli.upstream.starts_with("https://"));
  EXPECT_TRUE(cli.upstream.ends_with(".example"));
}

TEST(Cli, ValuesInBothFormsAndAnEmptyKey) {
  auto r = parse({"--port", "0", "--upstream=https://u.example/x/", "--api-key=", "--daemonize"});
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  const Cli& cli = std::get<Cli>(r);
  EXPECT_EQ(cli.port, 0);
  EXPECT_EQ(cli.upstream, "https://u.example/x/");
  ASSERT_TRUE(cli.api_key);
  EXPECT_EQ(*cli.api_key, "");
  EXPECT_TRUE(cli.daemonize);
  EXPECT_EQ(std::get<Cli>(parse({"--port=65535"})).port, 65535);
}

TEST(Cli, UsageErrorsExitWithTwoOnStandardError) {
  const std::vector<std::vector<std::string_view>> cases = {
      {"--port", "70000"}, {"--port", "abc"},
      {"--port", "-1"},    {"--port"},
      {"--daemonize=x"},   {"--daemonize=true"},
      {"--bogus"},         {"positional"},
      {"-p", "1"},         {"--port", "1", "--port", "2"},
  };
  for (const auto& args : cases) {
    auto r = parse(args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << args[0];
    const auto& exit = std::get<CliExit>(r);
    EXPECT_EQ(exit.status, 2) << args[0];
    EXPECT_TRUE(exit.to_stderr);
    EXPECT_TRUE(exit.text.starts_with("error: ")) << exit.text;
    EXPECT_NE(exit.text.find("Usage: vosh-daemon"), std::string::npos);
  }
}

TEST(Cli, HelpAndVersionGoToStandardOutputWithZero) {
  for (std::string_view flag : {"-V", "--version"}) {
    auto exit = std::get<CliExit>(parse({flag}));
    EXPECT_EQ(exit.status, 0);
    EXPECT_FALSE(exit.to_stderr);
    EXPECT_EQ(exit.text, "vosh-daemon 0.3.5\n");
  }
  for (std::string_view flag : {"-h", "--help"}) {
    auto exit = std::get<CliExit>(parse({"--port", "1", flag}));
    EXPECT_EQ(exit.status, 0);
    EXPECT_FALSE(exit.to_stderr);
    for (const char* part : {"Vosh local proxy daemon", "--port <PORT>", "--upstream <UPSTREAM>",
                             "--api-key <API_KEY>", "--daemonize", "[default: https://"}) {
      EXPECT_NE(exit.text.find(part), std::string::npos) << part;
    }
  }
}

TEST(PortFromEnv, OnlyPlainDecimalWithinRange) {
  const std::pair<std::optional<std::string_view>, std::uint16_t> cases[] = {
      {"+8080", 8080}, {"0080", 80},  {"0", 0},       {"65535", 65535},     {"", 7878},
      {"+", 7878},     {"-", 7878},   {"-1", 7878},   {" 80", 7878},        {"8a0", 7878},
      {"65536", 7878}, {"++1", 7878}, {"\xff", 7878}, {std::nullopt, 7878},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(port_from_env(value), expected) << value.value_or("<unset>");
  }
}

TEST(TrimTrailingSlashes, RemovesEverySlashAtTheEndOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://a.example/", "https://a.example"},
      {"https://a.example//v1//", "https://a.example//v1"},
      {"https://a.example///", "https://a.example"},
      {"/", ""},
      {"///", ""},
      {"https://a.example", "https://a.example"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_trailing_slashes(in), out) << in;
}

TEST(ResolveConfig, OptionsBeatTheEnvironment) {
  std::map<std::string, std::string> env = {{"VOSH_DAEMON_PORT", "9000"},
                                            {"VOSH_API_KEY", "vk-env"}};
  EnvLookup lookup = [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  Cli cli;
  auto from_env = resolve_config(cli, lookup);
  EXPECT_EQ(from_env.listen_port, 9000);
  EXPECT_EQ(from_env.api_key, "vk-env");
  EXPECT_EQ(from_env.upstream_base, DEFAULT_UPSTREAM);

  cli.port = 1234;
  cli.api_key = "";
  cli.upstream = "https://x.example//";
  auto from_cli = resolve_config(cli, lookup);
  EXPECT_EQ(from_cli.listen_port, 1234);
  EXPECT_EQ(from_cli.api_key, "") << "an empty --api-key must not fall back to the environment";
  EXPECT_EQ(from_cli.upstream_base, "https://x.example");

  env.clear();
  auto bare = resolve_config(Cli{}, lookup);
  EXPECT_EQ(bare.listen_port, 7878);
  EXPECT_EQ(bare.api_key, "");
}

}  // namespace
