#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

namespace vosh_core {

// The one error of every fallible operation. Each variant's display text is
// fixed and reaches users unchanged.
class VoshError {
 public:
  // An operating-system I/O failure. `text` is the OS's own wording,
  // e.g. "Permission denied (os error 13)".
  struct Io {
    std::error_code code;
    std::string text;
  };
  // A JSON reading or writing failure; the reader's own text, position included.
  struct Json {
    std::string text;
  };
  struct ToolNotFound {
    std::string text;
  };
  struct ConfigParse {
    std::filesystem::path path;
    std::string message;
  };
  struct BackupMissing {
    std::string tool;
  };
  struct Drift {
    std::filesystem::path path;
    std::string observed;
    std::string expected;
  };
  struct NotConfigured {
    std::string text;
  };
  struct Upstream {
    std::string text;
  };
  struct InvalidApiKey {};
  struct Busy {
    std::string text;
  };
  struct Other {
    std::string text;
  };

  // Variant order is part of the contract: the control API maps by index.
  using Data = std::variant<Io, Json, ToolNotFound, ConfigParse, BackupMissing, Drift,
                            NotConfigured, Upstream, InvalidApiKey, Busy, Other>;
  enum class Kind {
    Io,
    Json,
    ToolNotFound,
    ConfigParse,
    BackupMissing,
    Drift,
    NotConfigured,
    Upstream,
    InvalidApiKey,
    Busy,
    Other
  };

  // Implicit from any variant's data, so `return VoshError::Busy{...};` reads well.
  template <class T>
    requires std::is_constructible_v<Data, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, VoshError>)
  VoshError(T&& data) : data_(std::forward<T>(data)) {}  // NOLINT(google-explicit-constructor)

  // Io from an errno value, with the OS's text and "(os error N)".
  static VoshError io(int errno_value);
  static VoshError io(std::error_code code);
  // Io with a custom text (e.g. an invalid-input condition found by us).
  static VoshError io_custom(std::errc kind, std::string text);
  // Io from the current errno.
  static VoshError last_os_error();
  static VoshError json(std::string text) { return Json{std::move(text)}; }
  static VoshError other(std::string text) { return Other{std::move(text)}; }
  static VoshError config_parse(std::filesystem::path path, std::string message) {
    return ConfigParse{std::move(path), std::move(message)};
  }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  const Data& data() const { return data_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&data_);
  }

  // The fixed display text of the variant.
  std::string display() const;
  // The wrapped error's own text, for Io and Json only.
  std::optional<std::string> cause() const;
  // Variant name and data in debug notation.
  std::string debug() const;

 private:
  Data data_;
};

template <class T>
using Result = std::expected<T, VoshError>;

inline std::unexpected<VoshError> fail(VoshError e) { return std::unexpected<VoshError>(std::move(e)); }

// The OS's text for an errno value in the form "Permission denied (os error 13)".
std::string os_error_text(int errno_value);

// A path's display form: its bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// Replaces invalid UTF-8 sequences of `bytes` with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace vosh_core

// Propagates the error of a Result-returning expression; yields its value.
#define VOSH_TRY(var, expr)                                  \
  auto var##_result_ = (expr);                               \
  if (!var##_result_) return ::std::unexpected(std::move(var##_result_).error()); \
  auto var = std::move(*var##_result_)

#define VOSH_TRY_VOID(expr)                                   \
  do {                                                        \
    auto vosh_try_result_ = (expr);                           \
    if (!vosh_try_result_) return ::std::unexpected(std::move(vosh_try_result_).error()); \
  } while (0)
