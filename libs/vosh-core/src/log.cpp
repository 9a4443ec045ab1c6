/*
 * Filters log events by level and target and hands the accepted ones to a list of sinks, one kind
 * of which writes lines to standard output. The active filter and sinks live together in one
 * immutable snapshot behind a shared mutex: install swaps in a new one, uninstall clears it, and
 * emit and enabled copy the pointer and then work outside the lock. Before the first install and
 * after an uninstall, events are dropped. A filter can be parsed from a comma-separated spec such
 * as "warn,net=debug", where the longest matching target decides.
 */
#include "vosh_core/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include <chrono>

namespace vosh_core::log {

namespace {

struct Pipeline {
  LevelFilter filter;
  std::vector<std::shared_ptr<Sink>> sinks;
};

// Guards only the pointer held in pipeline_slot. A published Pipeline is const, so code that holds
// its own reference reads the filter and the sink list without a lock.
std::shared_mutex pipeline_mutex;
std::shared_ptr<const Pipeline>& pipeline_slot() {
  static std::shared_ptr<const Pipeline> slot;
  return slot;
}

// Copies the pointer under the shared lock, so an event in progress keeps its sinks alive even if
// install or uninstall replaces the pipeline meanwhile.
std::shared_ptr<const Pipeline> current() {
  std::shared_lock lock(pipeline_mutex);
  return pipeline_slot();
}

// The outer optional is empty when the text names no level; the inner one is empty for "off". So
// "WARN" gives Warn, "off" gives an engaged result holding no level, and "loud" gives nullopt.
std::optional<std::optional<Level>> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "trace") return std::optional<Level>(Level::Trace);
  if (lower == "debug") return std::optional<Level>(Level::Debug);
  if (lower == "info") return std::optional<Level>(Level::Info);
  if (lower == "warn") return std::optional<Level>(Level::Warn);
  if (lower == "error") return std::optional<Level>(Level::Error);
  // The inner type has to be spelled out: a bare std::nullopt would empty the outer optional and
  // read as a parse failure.
  if (lower == "off") return std::optional<Level>(std::nullopt);
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Matches whole "::" segments, so "net" covers "net" and "net::http" but not "network".
bool target_matches(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

class StdoutSink final : public Sink {
 public:
  explicit StdoutSink(bool color) : color_(color) {}

  void on_event(const Event& event) override {
    // The time stamp is taken before the lock, so lines from two threads can come out slightly out
    // of time order.
    std::string line = format_line(event, format_rfc3339_micros(), color_);
    line += '\n';
    // One write per line under a lock keeps lines from different threads whole.
    std::lock_guard lock(mutex_);
    std::string_view rest = line;
    // write may take only part of the line, so the loop goes on with what is left. An interrupted
    // call is retried; on any other error the rest of the line is dropped without a report.
    while (!rest.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  static std::string format_rfc3339_micros() {
    // Flooring to microseconds first makes subseconds() count microseconds, which fits the
    // six-digit field: 1.5 ms past the second prints as ".001500".
    auto t = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    auto day = std::chrono::floor<std::chrono::days>(t);
    std::chrono::hh_mm_ss hms(t - day);
    std::chrono::year_month_day ymd(day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       hms.subseconds().count());
  }

  bool color_;
  std::mutex mutex_;
};

}  // namespace

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

std::string debug_text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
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

Field::Field(std::string n, double v) : name(std::move(n)), value(fmt::format("{}", v)) {}

// One bad part rejects the whole spec, while empty parts are skipped; a spec with nothing but
// empty parts gives nullopt. With "info,net=off" the default becomes Info and "net" is silenced.
// If no bare level is given, the default stays at Error.
std::optional<LevelFilter> LevelFilter::parse(std::string_view spec) {
  LevelFilter filter(Level::Error);
  bool any = false;
  while (true) {
    auto comma = spec.find(',');
    std::string_view part = trim(spec.substr(0, comma));
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(part);
        if (!level) return std::nullopt;
        filter.default_ = *level;
      } else {
        std::string_view target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        filter.set(std::string(target), *level);
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return filter;
}

// Replaces the level of a known target instead of adding a second entry, so in a spec the last
// setting for a target wins.
void LevelFilter::set(std::string target, std::optional<Level> level) {
  for (auto& [t, l] : targets_) {
    if (t == target) {
      l = level;
      return;
    }
  }
  targets_.emplace_back(std::move(target), level);
}

// The longest matching target wins whatever the order of entries: with "a=debug,a::b=warn", target
// "a::b::c" needs Warn, and "a::x" needs Debug. A chosen entry without a level refuses everything.
// The comparison relies on Level values rising with severity.
bool LevelFilter::enabled(Level level, std::string_view target) const {
  const std::optional<Level>* chosen = &default_;
  std::size_t best = 0;
  bool found = false;
  for (const auto& [t, l] : targets_) {
    if (target_matches(t, target) && (!found || t.size() > best)) {
      chosen = &l;
      best = t.size();
      found = true;
    }
  }
  return chosen->has_value() && level >= **chosen;
}

std::string format_line(const Event& event, std::string_view ts, bool color) {
  std::string line;
  std::string_view level = level_text(event.level);
  // Padding comes before the colour codes are added, since the escape bytes would otherwise count
  // towards the width of five.
  std::string padded = fmt::format("{:>5}", level);
  if (color) {
    line = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}", ts,
                       level_color(event.level), padded, event.target, event.message);
  } else {
    line = fmt::format("{} {} {}: {}", ts, padded, event.target, event.message);
  }
  for (const auto& f : event.fields) {
    line += ' ';
    if (color) {
      line += fmt::format("\x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m{}", f.name, f.value);
    } else {
      line += fmt::format("{}={}", f.name, f.value);
    }
  }
  return line;
}

std::shared_ptr<Sink> make_stdout_sink(bool color) {
  return std::make_shared<StdoutSink>(color);
}

// Builds the snapshot before taking the exclusive lock, so readers see either the old filter and
// sinks or the new ones, not a mix of both.
void install(LevelFilter filter, std::vector<std::shared_ptr<Sink>> sinks) {
  auto next = std::make_shared<const Pipeline>(Pipeline{std::move(filter), std::move(sinks)});
  std::unique_lock lock(pipeline_mutex);
  pipeline_slot() = std::move(next);
}

void uninstall() {
  std::unique_lock lock(pipeline_mutex);
  pipeline_slot().reset();
}

bool enabled(Level level, std::string_view target) {
  auto p = current();
  return p && p->filter.enabled(level, target);
}

// Sinks run one after another on the calling thread with no pipeline lock held. A call that
// already took its copy may still deliver an event after uninstall has returned.
void emit(Event event) {
  auto p = current();
  if (!p || !p->filter.enabled(event.level, event.target)) return;
  for (const auto& sink : p->sinks) sink->on_event(event);
}

}  // namespace vosh_core::log
