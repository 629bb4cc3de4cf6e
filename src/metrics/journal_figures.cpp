#include "metrics/journal_figures.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

namespace snstock::metrics {

namespace {

namespace fs = std::filesystem;

// Markers as the journal names them; its temporaries start with a dot.
bool isMarker(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  std::error_code ec;
  return !name.starts_with(".") && name.ends_with(".json") && entry.is_regular_file(ec);
}

// When the answer was journaled: the marker's own time, or the file's when
// the marker cannot be read.
platform::WallTime journaledAt(const fs::directory_entry& entry) {
  const journal::Marker m = journal::Journal::read(entry.path());
  if (!m.error && m.journaledNs > 0)
    return platform::WallTime(std::chrono::duration_cast<platform::WallTime::duration>(
        std::chrono::nanoseconds(m.journaledNs)));
  std::error_code ec;
  const fs::file_time_type written = entry.last_write_time(ec);
  if (ec) return platform::WallTime::max();
  return std::chrono::time_point_cast<platform::WallTime::duration>(fs::file_time_type::clock::to_sys(written));
}

}  // namespace

JournalFigures journalFigures(const journal::Journal& journal, platform::WallTime now) {
  JournalFigures f;
  std::error_code ec;
  platform::WallTime oldest = platform::WallTime::max();
  for (fs::directory_iterator it(journal.pendingDir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!isMarker(*it)) continue;
    ++f.pending;
    oldest = std::min(oldest, journaledAt(*it));
  }
  ec.clear();
  for (fs::directory_iterator it(journal.failedDir(), ec), end; !ec && it != end; it.increment(ec))
    if (isMarker(*it)) ++f.failed;
  if (f.pending > 0 && oldest != platform::WallTime::max())
    f.oldestPendingAgeSeconds =
        std::max(0.0, std::chrono::duration<double>(now - oldest).count());
  return f;
}

}  // namespace snstock::metrics
