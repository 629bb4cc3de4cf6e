// Levelled logger. A logger is a name, a level mask and its destinations
// (standard output and/or a daily file under `path`), configured from the
// built-in defaults overlaid with a settings table (the `logger` section, or
// the statement-trace settings of the database section).
//
// CONTRACT (other modules rely on these declarations; the implementation may
// add to them):
//   - Logger::create(name, settings) builds a logger or throws SetupError with
//     the texts "invalid level string: %v", "invalid rotate size: %v",
//     "Mkdir \"<path>\" failed in PWD \"<cwd>\"".
//   - Logger::write(level, message, location, skip) writes one entry; error
//     and critical entries carry the stack trace when stStatus is 1. The
//     trace starts below the last frame of namespace snstock::log (the
//     logger's own), then drops `skip` + stSkip frames; frames of logMsg,
//     the run time and the standard library never show.
//   - defaultLogger() is the process-wide `default` logger used by logMsg,
//     created at first use from the `logger` section of the configuration.
//
// Thread-safety: write() may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/value.h"

namespace snstock::log {

enum class Level : int {
  Debug = 16,
  Info = 32,
  Notice = 64,
  Warning = 128,
  Error = 256,
  Critical = 512,
};

// A logger section that cannot be applied.
class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where standard-output lines go, for tests and for loggers whose lines
// another part collects. The defaults write to the process's standard output
// and decide colour from NO_COLOR, TERM and whether it is a terminal.
struct Sinks {
  // Receives each standard-output line whole; empty: the process's stdout.
  std::function<void(std::string_view)> out;
  // Colour of the level tag on standard output; unset: decided from the
  // environment (always off when `out` is given).
  std::optional<bool> colour;
};

class Logger {
 public:
  // `settings` is a table (or nullptr for the defaults).
  static std::shared_ptr<Logger> create(std::string name, const config::Value* settings);
  static std::shared_ptr<Logger> create(std::string name, const config::Value* settings,
                                        Sinks sinks);
  virtual ~Logger() = default;

  // Writes one entry. `location` is the calling statement (nullptr: no
  // source location); `skipFrames` frames are dropped from the top of the
  // stack trace in addition to the logger's own.
  virtual void write(Level level, std::string_view message,
                     const std::source_location* location = nullptr, int skipFrames = 0) = 0;
  virtual bool enabled(Level level) const = 0;

  // Writes one catalogue entry: the file name of `location` is always
  // shown (flag 4 added) and exactly one frame, logMsg's own, is skipped
  // whatever `stSkip` says.
  virtual void writeCatalogueEntry(Level level, std::string_view message,
                                   const std::source_location& location) {
    write(level, message, &location, 1);
  }
  // Whether catalogue entries are to be written in English (`language`).
  virtual bool english() const { return false; }
};

// The process-wide `default` logger; throws SetupError when the `logger`
// section cannot be applied (nothing is kept then; the next call tries again).
Logger& defaultLogger();
// The same, shared, so that a caller keeps it alive while writing.
std::shared_ptr<Logger> defaultLoggerShared();
// Replaces the `default` logger (tests only; nullptr drops it).
void setDefaultLoggerForTesting(std::shared_ptr<Logger> logger);

}  // namespace snstock::log
