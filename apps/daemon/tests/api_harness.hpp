#pragma once

// The daemon's whole router served in-process over loopback, with the real
// connector registry and manifest store under a temporary HOME, a bearer
// token, and the log pipeline feeding the state's ring.

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "http_client.hpp"
#include "log_buffer.hpp"
#include "router.hpp"
#include "state.hpp"
#include "test_support.hpp"
#include "vosh_connectors/registry.hpp"
#include "vosh_core/log.hpp"
#include "vosh_core/paths.hpp"
#include "vosh_manifest/store.hpp"

namespace vosh_test {

inline constexpr std::string_view TEST_TOKEN =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct ApiResponse {
  int status = 0;
  std::string content_type;
  std::string body;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The files of HOME outside the data directory, with their bytes; a
// directory is an entry without bytes.
using HomeTree = std::map<std::filesystem::path, std::optional<std::string>>;
inline HomeTree home_tree() {
  namespace fs = std::filesystem;
  const fs::path home = *vosh_core::home_dir();
  HomeTree out;
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path rel = fs::relative(it->path(), home);
    if (*rel.begin() == ".vosh") {
      it.disable_recursion_pending();
      continue;
    }
    out[rel] = it->is_directory() ? std::nullopt : std::optional(read_file(it->path()));
  }
  return out;
}

class ApiDaemon {
 public:
  // `connectors` replaces the registry when given.
  explicit ApiDaemon(std::string upstream = "http://127.0.0.1:9", std::string key = "",
                     std::optional<std::vector<std::unique_ptr<vosh_core::ToolConnector>>>
                         connectors = std::nullopt)
      : work_(boost::asio::make_work_guard(client_io_)) {
    auto store = vosh_manifest::FileManifestStore::default_paths();
    auto ring = vosh_daemon::LogBuffer::create();
    vosh_core::log::install(vosh_core::log::LevelFilter(vosh_core::log::Level::Info),
                            {std::make_shared<vosh_daemon::LogBufferLayer>(ring)});
    state_ = vosh_daemon::ControlState::create(
        vosh_core::ProxyConfig{std::move(upstream), std::move(key), 7878},
        connectors ? std::move(*connectors) : vosh_connectors::all_connectors(),
        std::make_unique<vosh_manifest::FileManifestStore>(std::move(*store)), ring,
        std::string(TEST_TOKEN));
    client_thread_ = std::thread([this] { client_io_.run(); });
    vosh_daemon::HttpClientOptions options;
    options.use_env_proxy = false;
    vosh_daemon::AppState app{*vosh_daemon::HttpClient::create(client_io_.get_executor(), options),
                              state_};
    server_.emplace(vosh_daemon::build_router(app));
  }
  ~ApiDaemon() {
    // Jobs finish while the server's io_context still exists: a pool thread
    // that has just handed its result back still holds that context's
    // executor for a moment.
    server_->drain();
    server_->wait_drained();
    state_.blocking_pool->join();
    server_.reset();
    work_.reset();
    client_io_.stop();
    client_thread_.join();
    vosh_core::log::uninstall();
  }

  const vosh_daemon::ControlState& state() const { return state_; }
  std::uint16_t port() const { return server_->port(); }

  // One request with the bearer token; a body is sent as JSON.
  ApiResponse call(std::string_view method, std::string_view target,
                   std::optional<std::string> json = std::nullopt,
                   std::string extra_headers = "") const {
    std::string req = std::string(method) + " " + std::string(target) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                      std::string(TEST_TOKEN) + "\r\n" + extra_headers;
    if (json) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(json->size()) +
             "\r\n";
    } else if (method == "POST") {
      req += "Content-Length: 0\r\n";
    }
    req += "Connection: close\r\n\r\n" + json.value_or("");
    Client c(port());
    c.send(req);
    return parse(c.read_to_eof());
  }
  ApiResponse get(std::string_view target) const { return call("GET", target); }
  ApiResponse post(std::string_view target, std::optional<std::string> json = std::nullopt) const {
    return call("POST", target, std::move(json));
  }

  // Every log line of the ring as one text.
  std::string log_text() const {
    std::string out;
    for (const auto& l : state_.log_buffer->tail(2000).lines)
      out += l.level + " " + l.message + "\n";
    return out;
  }

  static ApiResponse parse(const std::string& raw) {
    ApiResponse r;
    auto end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || end == std::string::npos) return r;
    r.status = std::stoi(raw.substr(9, 3));
    std::istringstream head(raw.substr(0, end));
    std::string line;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name == "content-type")
        r.content_type = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    r.body = raw.substr(end + 4);
    return r;
  }

 private:
  ScopedHome home_;
  boost::asio::io_context client_io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread client_thread_;
  vosh_daemon::ControlState state_;
  std::optional<RunningServer> server_;
};

}  // namespace vosh_test
