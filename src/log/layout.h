// The line layout of a log entry: time stamp, level tag, prefix, source
// location, message, and the closing blank before the line feed; error
// entries continue with their stack trace. Pure functions.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "log/settings.h"
#include "platform/clock.h"

namespace snstock::log {

struct EntryParts {
  platform::LocalTime time;
  int level = 32;                                  // level number
  std::string_view message;
  const std::source_location* location = nullptr;  // nullptr: no location
  int flags = kDefaultFlags;
  std::string_view stack;  // formatStack() output, or empty
};

// The level tags of one logger's settings, looked up by level number
// without a search: a logger writes many entries with the same settings.
class LevelTags {
 public:
  explicit LevelTags(const Settings& settings);
  // The tag word of `level`, or nullptr when it has none (or an empty one).
  const std::string* find(int level) const;

 private:
  const std::string* standard_[8] = {};  // levels 16 .. 2048
  const Settings* settings_;
};

// The whole entry as it is written, ending in " \n", into `out`, which is
// cleared first (its memory is reused); `tags` are those of `settings`.
void formatEntryInto(std::string& out, const Settings& settings, const LevelTags& tags,
                     const EntryParts& parts, bool colour);

// The ANSI colour code of a level number (0 when it has none).
int levelColour(int level);

// The `file` pattern with each {...} replaced by the local time formatted by
// the letters inside (Y, m, d, H, i, s; other characters copied).
std::string expandFileName(std::string_view pattern, const platform::LocalTime& t);

// The base name of a source path ("src/replenish/apply.cpp" -> "apply.cpp").
std::string_view baseName(std::string_view path);

}  // namespace snstock::log
