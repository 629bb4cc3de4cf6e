// The journal as an operator watches it: how many answers wait in pending/,
// how many were set aside in failed/, and how long the oldest pending one has
// waited. The figures count what the journal lists (Journal::listPending,
// listFailed), as --check, --report and recovery do, so all agree for the
// same folders.
//
// Reads the folders only (no marker is changed or removed). Safe from any
// thread.
#pragma once

#include <cstdint>

#include "journal/journal.h"
#include "platform/clock.h"

namespace snstock::metrics {

struct JournalFigures {
  int64_t pending = 0;
  int64_t failed = 0;
  double oldestPendingAgeSeconds = 0;  // 0 when nothing is pending
  double oldestFailedAgeSeconds = 0;   // 0 when nothing failed
};

// Missing folders count as empty.
JournalFigures journalFigures(const journal::Journal& journal, platform::WallTime now);

}  // namespace snstock::metrics
