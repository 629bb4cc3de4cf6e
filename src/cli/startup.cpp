/*
 * Builds the service's start-up line from the configuration reader's findings and the clock,
 * without starting anything itself.
 */
#include "cli/startup.h"

#include <fmt/format.h>

#include <chrono>

#include "operator/inspect.h"
#include "common/path.h"

namespace snstock::cli {

std::string startupLine(const config::Reader& reader, platform::WallTime now, const platform::Clock& clock) {
  const auto second = std::chrono::floor<std::chrono::seconds>(now);
  // Seconds since the last half minute: at second 47 this is 17, so the first run comes 13 seconds
  // later, at second 0. At exactly second 30 it is 0 and the full 30 seconds are added, so the
  // current second is never named.
  const int32_t into = clock.local(second).second % 30;
  const platform::LocalTime first = clock.local(second + std::chrono::seconds(30 - into));
  std::string configuration;
  if (auto path = reader.filePath()) {
    configuration = "configuration " + pathText(*path);
  } else {
    inspect::ConfigFile file;
    file.fileName = reader.fileName();
    for (const auto& dir : reader.searchList()) {
      file.searched.push_back(dir);
      file.searched.push_back(dir / "config");
    }
    configuration = fmt::format("configuration file {} not found (searched: {})", file.fileName,
                                inspect::searchedText(file));
  }
  return fmt::format("snstock {} started; {}; first run at {:04}-{:02}-{:02} {:02}:{:02}:{:02}\n",
                     SNSTOCK_VERSION, configuration, first.year, first.month, first.day, first.hour,
                     first.minute, first.second);
}

}  // namespace snstock::cli
