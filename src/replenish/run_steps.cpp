/*
 * Turns configured time-outs and statement counts into upper bounds for a run's steps, and hands a
 * step's bound to the process-wide watch.
 */
#include "replenish/run_steps.h"

#include "soap/http_post.h"
#include "replenish/run_watch.h"

namespace snstock::steps {

std::chrono::seconds request() {
  const soap::PostSettings s = soap::settingsFromConfig();
  return std::chrono::seconds(s.connectTimeoutSeconds + s.timeoutSeconds);
}

std::chrono::seconds statements(const db::Database& database, int64_t count) {
  return database.statementLimit() * count;
}

// Rounds up to whole statements: one number gives 6 + 1 = 7, rows + 1 numbers give 8.
std::chrono::seconds store(const db::Database& database, int64_t serialNumbers) {
  const auto rows = static_cast<int64_t>(db::kRowsPerStatement);
  return statements(database, 6 + (serialNumbers + rows - 1) / rows);
}

void enter(std::chrono::milliseconds limit) { runWatch().step(limit + kMargin); }

}  // namespace snstock::steps
