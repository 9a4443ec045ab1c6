#pragma once

// Structured logging: an event is {level, target, message, fields}. Libraries
// only emit; the daemon installs the pipeline (a level filter, then sinks such
// as the standard-output writer and the log ring). Until a pipeline is
// installed every event is dropped.
//
//   namespace log = vosh_core::log;
//   log::warn("vosh_manifest::backup", "sidecar missing", {{"path", p.string()}});
//   log::info("vosh_daemon", "ipc bearer token written", {{"path", path}});
//   log::error("vosh_daemon", "accept error", {{"error", log::debug_text(s)}});
//
// Targets are module paths ("vosh_daemon", "vosh_connectors::codex").

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vosh_core::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_text(Level level);

// Debug notation of a text: double quotes, with quotes, backslashes and
// control characters escaped.
std::string debug_text(std::string_view text);

// One named field; the value is already text. A plain text keeps no quotes;
// wrap it in debug_text() to show it in debug notation.
struct Field {
  std::string name;
  std::string value;

  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, std::string_view v) : name(std::move(n)), value(v) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(v) {}
  Field(std::string n, bool v) : name(std::move(n)), value(v ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Field(std::string n, T v)
      : name(std::move(n)), value(std::to_string(v)) {}
  Field(std::string n, double v);
};

struct Event {
  Level level = Level::Info;
  std::string_view target;
  std::string message;
  std::vector<Field> fields;
};

// Which events pass: "level[,target=level...]" where level is one of trace,
// debug, info, warn, error, off (any case). A directive's target matches the
// event's target exactly or as a "::"-separated prefix; the longest matching
// directive wins, else the bare level (error when none is given).
class LevelFilter {
 public:
  // Everything at `level` and above.
  explicit LevelFilter(std::optional<Level> level = Level::Info) : default_(level) {}

  // nullopt when `spec` is not a valid filter.
  static std::optional<LevelFilter> parse(std::string_view spec);

  // Adds or replaces a target's level (nullopt = off).
  void set(std::string target, std::optional<Level> level);

  bool enabled(Level level, std::string_view target) const;

 private:
  std::optional<Level> default_;
  std::vector<std::pair<std::string, std::optional<Level>>> targets_;
};

// A consumer of events that passed the filter. on_event runs on the emitting
// thread, concurrently from many threads; it must not log.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void on_event(const Event& event) = 0;
};

// Human-readable lines on standard output: UTC time, level, target, message
// and fields as name=value; ANSI colours when `color`.
std::shared_ptr<Sink> make_stdout_sink(bool color);

// The line the standard-output sink writes for `event` at time `ts`
// (RFC 3339 text), without the final line feed.
std::string format_line(const Event& event, std::string_view ts, bool color);

// Replaces the process-wide pipeline. Safe to call at any time; events being
// emitted concurrently go to the old or the new pipeline.
void install(LevelFilter filter, std::vector<std::shared_ptr<Sink>> sinks);
// Drops the pipeline: events go nowhere again.
void uninstall();

// Whether an event of this level and target would reach the sinks; lets a
// caller skip costly field values.
bool enabled(Level level, std::string_view target);

void emit(Event event);

inline void log(Level level, std::string_view target, std::string message,
                std::vector<Field> fields = {}) {
  if (enabled(level, target)) emit(Event{level, target, std::move(message), std::move(fields)});
}
inline void trace(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  log(Level::Trace, target, std::move(message), std::move(fields));
}
inline void debug(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  log(Level::Debug, target, std::move(message), std::move(fields));
}
inline void info(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  log(Level::Info, target, std::move(message), std::move(fields));
}
inline void warn(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  log(Level::Warn, target, std::move(message), std::move(fields));
}
inline void error(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  log(Level::Error, target, std::move(message), std::move(fields));
}

}  // namespace vosh_core::log
