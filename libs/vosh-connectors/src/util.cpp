#include "vosh_connectors/util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "vosh_core/paths.hpp"

namespace vosh_connectors {

namespace fs = std::filesystem;
using vosh_core::VoshError;

bool which_binary(std::string_view program) {
  const char* raw = std::getenv("PATH");
  if (raw == nullptr) return false;
  std::string_view rest(raw);
  while (true) {
    auto colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    // An empty entry does not stand for the current directory here.
    if (!entry.empty()) {
      fs::path candidate = fs::path(std::string(entry)) / fs::path(std::string(program));
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

Result<std::string> read_or_empty(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return vosh_core::fail(VoshError::last_os_error());
  }
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return vosh_core::fail(VoshError::io(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!vosh_core::is_valid_utf8(out))
    return vosh_core::fail(VoshError::io_custom(std::errc::illegal_byte_sequence,
                                                "stream did not contain valid UTF-8"));
  return out;
}

std::optional<fs::path> xdg_config_base() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return fs::path(xdg);
  auto home = vosh_core::home_dir();
  if (!home) return std::nullopt;
  return *home / ".config";
}

std::string openai_compat_base(const vosh_core::ProxyConfig& cfg) {
  return vosh_core::proxy_base_url(cfg.listen_port) + "/v1";
}

std::string anthropic_ingress_base(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += "/anthropic";
  return out;
}

std::string anthropic_ingress_base(const vosh_core::ProxyConfig& cfg) {
  return anthropic_ingress_base(std::string_view(cfg.upstream_base));
}

namespace {

// Lines split at "\n", each without its "\n" or "\r\n"; a non-empty tail
// after the last "\n" is a last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Removes trailing white space, ASCII and the multi-byte Unicode spaces.
std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    // Find the start of the last UTF-8 sequence (at most 4 bytes back).
    std::size_t start = s.size() - 1;
    std::size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
    while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto lead = static_cast<unsigned char>(s[start]);
    std::size_t len = s.size() - start;
    char32_t c = 0;
    if (lead < 0x80 && len == 1) {
      c = lead;
    } else if ((lead & 0xE0) == 0xC0 && len == 2) {
      c = static_cast<char32_t>(((lead & 0x1F) << 6) | (s[start + 1] & 0x3F));
    } else if ((lead & 0xF0) == 0xE0 && len == 3) {
      c = static_cast<char32_t>(((lead & 0x0F) << 12) | ((s[start + 1] & 0x3F) << 6) |
                                (s[start + 2] & 0x3F));
    } else {
      break;  // four-byte sequences hold no white space; invalid bytes stop trimming
    }
    if (!is_unicode_space(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

bool is_marker(std::string_view line, std::string_view marker) {
  return trim_end(line) == marker;
}

std::optional<BlockLocation> locate(const std::vector<std::string_view>& lines) {
  std::optional<std::size_t> start;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_marker(lines[i], MANAGED_BLOCK_START)) {
      start = i;
    } else if (is_marker(lines[i], MANAGED_BLOCK_END)) {
      // An end marker above any start marker is stray text, not the end of
      // a block; stopping there would hide the real block below it.
      if (start) return BlockLocation{*start, i + 1};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  s = trim_end(s);
  while (!s.empty()) {
    auto lead = static_cast<unsigned char>(s[0]);
    std::size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 0;
    if (len == 0 || len > s.size()) break;
    char32_t c =
        len == 1 ? lead
        : len == 2
            ? static_cast<char32_t>(((lead & 0x1F) << 6) | (s[1] & 0x3F))
            : static_cast<char32_t>(((lead & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F));
    if (!is_unicode_space(c)) break;
    s.remove_prefix(len);
  }
  return s;
}

std::optional<BlockLocation> find_managed_block(std::string_view text) {
  return locate(split_lines(text));
}

std::optional<std::string> managed_block_text(std::string_view text) {
  auto lines = split_lines(text);
  auto loc = locate(lines);
  if (!loc) return std::nullopt;
  std::string out;
  for (std::size_t i = loc->first; i < loc->second; ++i) {
    if (i != loc->first) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string upsert_block(std::string_view text, std::string_view block) {
  auto lines = split_lines(text);
  auto loc = locate(lines);
  std::string out;
  if (loc) {
    for (std::size_t i = 0; i < loc->first; ++i) {
      out += lines[i];
      out += '\n';
    }
    out += block;
    if (out.empty() || out.back() != '\n') out += '\n';
    for (std::size_t i = loc->second; i < lines.size(); ++i) {
      out += lines[i];
      out += '\n';
    }
    return out;
  }
  if (text.empty()) {
    out += block;
    out += '\n';
    return out;
  }
  out += text;
  if (out.back() != '\n') out += '\n';
  out += '\n';
  out += block;
  out += '\n';
  return out;
}

}  // namespace vosh_connectors
