/*
 * Lists the pending answers, then the failed ones, and derives a count and an oldest age from
 * each; both ages are measured against the same `now`.
 */
#include "metrics/journal_figures.h"

namespace snstock::metrics {

JournalFigures journalFigures(const journal::Journal& journal, platform::WallTime now) {
  const journal::Listing pending = journal.listPending();
  JournalFigures f;
  f.pending = static_cast<int64_t>(pending.entries.size());
  const journal::Listing failed = journal.listFailed();
  f.failed = static_cast<int64_t>(failed.entries.size());
  f.oldestPendingAgeSeconds = pending.oldestAgeSeconds(now);
  f.oldestFailedAgeSeconds = failed.oldestAgeSeconds(now);
  return f;
}

}  // namespace snstock::metrics
