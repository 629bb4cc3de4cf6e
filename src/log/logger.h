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
//     entries carry the stack trace when stStatus is 1.
//   - defaultLogger() is the process-wide `default` logger used by logMsg,
//     created at first use from the `logger` section of the configuration.
//
// Thread-safety: write() may be called from any thread.
#pragma once

#include <memory>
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

class Logger {
 public:
  // `settings` is a table (or nullptr for the defaults).
  static std::shared_ptr<Logger> create(std::string name, const config::Value* settings);
  virtual ~Logger() = default;

  // Writes one entry. `location` is the calling statement (nullptr: no
  // source location); `skipFrames` frames are dropped from the top of the
  // stack trace in addition to the logger's own.
  virtual void write(Level level, std::string_view message,
                     const std::source_location* location = nullptr, int skipFrames = 0) = 0;
  virtual bool enabled(Level level) const = 0;
};

// The process-wide `default` logger; throws SetupError when the `logger`
// section cannot be applied (nothing is kept then; the next call tries again).
Logger& defaultLogger();
// Replaces the `default` logger (tests only; nullptr drops it).
void setDefaultLoggerForTesting(std::shared_ptr<Logger> logger);

}  // namespace snstock::log
