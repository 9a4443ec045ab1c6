#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vosh_core/error.hpp"

namespace vosh_core {

// HOME when set and non-empty, else the user database's entry when non-empty.
std::optional<std::filesystem::path> home_dir();

// ~/.vosh, created, with its mode reset to 0700 on every call.
Result<std::filesystem::path> vosh_home();
Result<std::filesystem::path> backups_root();
Result<std::filesystem::path> manifest_path();
Result<std::filesystem::path> socket_token_path();
Result<std::filesystem::path> pid_path();
// The file a running daemon holds locked for its whole life.
Result<std::filesystem::path> daemon_lock_path();

// "http://127.0.0.1:{port}".
std::string proxy_base_url(std::uint16_t port);

// 64 lower-case hex digits from 32 random bytes.
std::string random_token_hex();
// Stores a fresh token through ".socket-token.{n}.tmp" beside the token
// file, which a failure removes again.
Result<std::string> generate_and_persist_socket_token();
// The name form of those temporary files: n an unsigned 32-bit number.
bool is_socket_token_temp_name(std::string_view name);

// The hosted service's key prefix (three characters ending in "-").
inline constexpr std::string_view API_KEY_PREFIX = "vk-";
bool is_well_formed_api_key(std::string_view key);

}  // namespace vosh_core
