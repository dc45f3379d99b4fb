#pragma once

// The logging facade: every subsystem logs through these calls; the installed sink (the log file) decides what
// is written. Targets are the names the subsystems log under ("app", "signal", "krv_core::logfile", ...).

#include <fmt/format.h>

#include <string_view>

namespace pontra::log {

// Ordered from least to most verbose; a record passes a filter when it is not more verbose than the filter.
enum class Level { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// Receives records that passed the facade's maximum level.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
  virtual void flush() = 0;
};

// Installs the process-wide sink once; a second call leaves the first in place and returns false.
bool install(Sink* sink);
// The error text for an attempt to install a second sink.
inline constexpr std::string_view kAlreadyInstalled = "a log sink is already installed";
void set_max_level(Level level);
Level max_level();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::trace, target, f, std::forward<Args>(args)...);
}

}  // namespace pontra::log
