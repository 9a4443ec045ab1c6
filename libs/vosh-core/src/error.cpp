#include "vosh_core/error.hpp"
#include "vosh_core/utf8.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vosh_core {

namespace {

// Merges several lambdas into one callable, from which std::visit picks by alternative. There is
// no catch-all, so an alternative without a matching lambda stops the build.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

// Debug notation of a string: quoted, with quotes, backslashes and control
// characters escaped.
std::string debug_str(std::string_view s) {
  std::string out = "\"";
  // Bytes are read as unsigned, so those from 0x80 up are not mistaken for control characters and
  // multi-byte UTF-8 passes unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string os_error_text(int errno_value) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errno_value);
}

VoshError VoshError::io(int errno_value) {
  return Io{std::error_code(errno_value, std::generic_category()), os_error_text(errno_value)};
}

VoshError VoshError::io(std::error_code code) {
  // Both categories carry errno numbers on POSIX, so these codes are rebuilt as generic ones with
  // the "(os error N)" text. Other categories keep their own code and message.
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return io(code.value());
  }
  return Io{code, code.message()};
}

VoshError VoshError::io_custom(std::errc kind, std::string text) {
  return Io{std::make_error_code(kind), std::move(text)};
}

// Call this right after the failing call, since any later library call may overwrite errno.
VoshError VoshError::last_os_error() { return io(errno); }

std::string VoshError::display() const {
  return std::visit(
      Overload{
          [](const Io& e) { return "io: " + e.text; },
          [](const Json& e) { return "json: " + e.text; },
          [](const ToolNotFound& e) { return "tool not found: " + e.text; },
          [](const ConfigParse& e) {
            return fmt::format("config parse error in {}: {}", display_path(e.path), e.message);
          },
          [](const BackupMissing& e) { return "backup missing for " + e.tool; },
          [](const Drift& e) {
            return fmt::format("drift detected: managed section in {} hash {} != {}",
                               display_path(e.path), e.observed, e.expected);
          },
          [](const NotConfigured& e) { return "not configured: " + e.text; },
          [](const Upstream& e) { return "upstream error: " + e.text; },
          [](const InvalidApiKey&) { return std::string("invalid api key"); },
          [](const Busy& e) { return "resource busy: " + e.text; },
          [](const Other& e) { return e.text; },
      },
      data_);
}

// Gives the inner text without the "io: " or "json: " prefix that display() adds; the other
// alternatives have no cause.
std::optional<std::string> VoshError::cause() const {
  if (auto* e = get<Io>()) return e->text;
  if (auto* e = get<Json>()) return e->text;
  return std::nullopt;
}

std::string VoshError::debug() const {
  return std::visit(
      Overload{
          [](const Io& e) {
            return fmt::format("Io(Os {{ code: {}, message: {} }})", e.code.value(),
                               debug_str(e.text));
          },
          [](const Json& e) { return fmt::format("Json(Error({}))", debug_str(e.text)); },
          [](const ToolNotFound& e) { return fmt::format("ToolNotFound({})", debug_str(e.text)); },
          [](const ConfigParse& e) {
            return fmt::format("ConfigParse {{ path: {}, message: {} }}",
                               debug_str(display_path(e.path)), debug_str(e.message));
          },
          [](const BackupMissing& e) { return fmt::format("BackupMissing({})", debug_str(e.tool)); },
          [](const Drift& e) {
            return fmt::format("Drift {{ path: {}, observed: {}, expected: {} }}",
                               debug_str(display_path(e.path)), debug_str(e.observed),
                               debug_str(e.expected));
          },
          [](const NotConfigured& e) { return fmt::format("NotConfigured({})", debug_str(e.text)); },
          [](const Upstream& e) { return fmt::format("Upstream({})", debug_str(e.text)); },
          [](const InvalidApiKey&) { return std::string("InvalidApiKey"); },
          [](const Busy& e) { return fmt::format("Busy({})", debug_str(e.text)); },
          [](const Other& e) { return fmt::format("Other({})", debug_str(e.text)); },
      },
      data_);
}

// The repaired text is always valid, so it equals the input only if nothing needed repair. An
// input that already holds U+FFFD still counts as valid.
bool is_valid_utf8(std::string_view s) { return utf8_lossy(s) == s; }

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  static constexpr const char* kReplacement = "\xEF\xBF\xBD";
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const auto lead = utf8_lead(c);
    if (!lead) {
      out += kReplacement;
      ++i;
      continue;
    }
    const size_t len = lead->more + 1u;
    const unsigned char lo = lead->lo, hi = lead->hi;
    // Consume the longest valid prefix; replace it with one U+FFFD if cut short.
    size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      unsigned char b = p[i + j];
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (j == len) {
      out.append(reinterpret_cast<const char*>(p + i), len);
    } else {
      out += kReplacement;
    }
    i += j;
  }
  return out;
}

std::string display_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace vosh_core
